// The live calls of the web console: `specdbi monitor --json` runs as a
// child, and its lines are kept here in a bounded ring, with per operation
// a latency histogram in the recorder's buckets and, per second, the calls
// and their p50 and p99. Browsers read from the ring at their own pace: a
// slow one misses the calls the ring let go (and is told how many), and
// never holds up the monitor, which never holds up the server (its watcher
// has a bounded buffer of its own there).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <specdbi/json.h>

namespace specdbi_cli::web {

namespace sdb = trevik::iface::specdbi;

class ToolStream;

// The calls the ring keeps for browsers; the page keeps fewer rows.
inline constexpr std::size_t kLiveRing = 2000;
// Seconds of history of the per-second pictures.
inline constexpr std::size_t kLiveSeconds = 300;

// The recorder's buckets of durations: 16 of one microsecond each, then 8
// per power of two (each within 1/8 of its top).
inline constexpr std::size_t kLatencyBuckets = 320;
std::size_t LatencyBucket(std::uint64_t us);
std::uint64_t LatencyBucketTop(std::size_t index);

class LiveCalls {
  public:
    // `monitorArgs`: the tool's arguments that watch the server.
    explicit LiveCalls(std::vector<std::string> monitorArgs);
    ~LiveCalls();
    LiveCalls(const LiveCalls&) = delete;
    LiveCalls& operator=(const LiveCalls&) = delete;

    // Starts the monitor (again, if it ended) unless it runs.
    void Keep();
    // Ends the monitor, giving its watcher place back, when nobody asked
    // for the live calls (Keep) for `idle`.
    void EndIfUnused(std::chrono::steady_clock::duration idle);

    // One line of `monitor --json`: kept in the ring, counted in the pictures.
    void Add(const std::string& line);

    // The events after `after` (a sequence number; 0: from the oldest kept),
    // up to `max` of them, after waiting up to `wait` for one; `skipped`:
    // those the ring let go before this reader took them.
    std::vector<std::pair<std::uint64_t, std::string>> Since(std::uint64_t after, std::size_t max,
                                                             std::chrono::milliseconds wait,
                                                             std::uint64_t& skipped);
    // Wakes every reader waiting in Since.
    void WakeAll();

    // The pictures' figures: per operation its histogram (non-empty buckets)
    // and per second calls, p50 and p99; and the monitor's state.
    sdb::Json Figures();

  private:
    struct Second {
        std::int64_t second = -1;
        std::uint64_t calls = 0;
        std::uint64_t failures = 0;
        // A sample of the second's durations while it lasts, then its p50 and p99.
        std::vector<std::uint32_t> durations;
        std::uint64_t p50Us = 0;
        std::uint64_t p99Us = 0;
        void Finish();
    };
    struct PerOperation {
        std::array<std::uint64_t, kLatencyBuckets> buckets{};
        std::uint64_t count = 0;
        std::deque<Second> seconds;
    };

    std::vector<std::string> monitorArgs_;
    std::mutex mutex_;
    std::condition_variable added_;
    std::deque<std::pair<std::uint64_t, std::string>> ring_;
    std::uint64_t next_ = 1;
    std::uint64_t missedByMonitor_ = 0;
    std::map<std::string, PerOperation> operations_;
    std::string state_ = "starting";
    std::unique_ptr<ToolStream> monitor_;
    std::chrono::steady_clock::time_point lastStart_{};
    std::chrono::steady_clock::time_point lastKept_{};
};

}  // namespace specdbi_cli::web
