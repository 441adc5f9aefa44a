// The live calls of the web console: `specdbi monitor --json` runs as a
// child, and its lines are kept here in a bounded ring, with per operation
// and second the calls and their p50 and p99. (The latency histogram is the
// server's own, from `stats`.) Browsers read from the ring at their own pace: a
// slow one misses the calls the ring let go (and is told how many), and
// never holds up the monitor, which never holds up the server (its watcher
// has a bounded buffer of its own there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // The pictures' figures: per operation the calls seen and per second
    // calls, p50 and p99; and the monitor's state.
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

// The server's statistics (`stats --json`), whose latency histograms the
// pictures draw: asked again only once the last answer is `fresh` old, and
// one asking at a time, the others taking its answer. However many pages
// poll, the console holds at most one watcher place for them, briefly.
class StatsPoll {
  public:
    StatsPoll(std::function<sdb::Json()> ask, std::chrono::steady_clock::duration fresh);

    sdb::Json Get();

  private:
    const std::function<sdb::Json()> ask_;
    const std::chrono::steady_clock::duration fresh_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> askedAt_;
    sdb::Json answer_;
};

}  // namespace specdbi_cli::web
