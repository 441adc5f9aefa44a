// Keeps a flood of like reports from flooding the log: per reason and source
// (a peer's address, a uid), the first few reports of a window are written and
// the rest only counted; once the window is over, one summary says how many
// were left out. Any transport may use it; every call is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// Runs at exit (SummariseAtExit).
void SummariseLimitersAtExit();

class ReportLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t burst = 5;  // reports written per window
        Clock::duration window = std::chrono::seconds(10);
        std::size_t sources = 256;  // kept apart; the rest share one count
    };

    // What a window held back for one reason and source.
    struct Suppressed {
        std::string reason;
        std::string source;
        std::size_t count = 0;
    };

    // The source under which reports beyond `Limits::sources` are counted.
    static constexpr const char* kOtherSources = "other sources";

    ReportLimiter() : ReportLimiter(Limits{}) {}
    explicit ReportLimiter(Limits limits) : limits_(limits) {}
    ~ReportLimiter();
    ReportLimiter(const ReportLimiter&) = delete;
    ReportLimiter& operator=(const ReportLimiter&) = delete;

    const Limits& GetLimits() const { return limits_; }

    // Runs, outside the limiter's lock, when a window first holds a report
    // back, so that whoever writes the summaries can wake for its end even
    // when the report came from another thread. It must not block.
    void SetHeldBackNotice(std::function<void()> notice);

    // True when this report may be written; false when it only counts.
    bool Admit(const std::string& reason, const std::string& source, Clock::time_point now);
    bool Admit(const std::string& reason, const std::string& source) {
        return Admit(reason, source, Clock::now());
    }

    // The counts of the windows over by `now` that held reports back; those
    // windows are forgotten. With `all`, every window counts as over.
    std::vector<Suppressed> TakeSuppressed(Clock::time_point now, bool all = false);
    // When the next window that held reports back is over; none when none did.
    std::optional<Clock::time_point> NextSummary() const;

    // One report for each reason and source whose reports were held back in
    // a window over by now (with `all`, in every window): "Left out N more
    // reports of PEERS of "NAME" from SOURCE (REASON) within W s".
    void ReportHeldBack(bool all, const char* function, const char* peers, const std::string& name);
    // At a normal exit of this process, while the limiter lives, what it
    // still holds back is summarised as ReportHeldBack(true, ...) does: a
    // process that exits without withdrawing its listeners (or while a
    // connection keeps one alive) still says what it left out.
    void SummariseAtExit(const char* function, const char* peers, std::string name);

  private:
    struct Window {
        Clock::time_point start;
        std::size_t written = 0;
        std::size_t suppressed = 0;
    };
    using Key = std::pair<std::string, std::string>;  // reason, source

    // Admit under the lock; `notice` is set to the notice to run once the
    // lock is let go.
    bool AdmitLocked(const std::string& reason, const std::string& source, Clock::time_point now,
                     std::function<void()>& notice) EXCLUDES(mutex_);
    // Moves the windows over by `now` out of windows_.
    void CloseWindows(Clock::time_point now, bool all) REQUIRES(mutex_);

    const Limits limits_;
    mutable Mutex mutex_;
    std::map<Key, Window> windows_ GUARDED_BY(mutex_);
    // Windows over, their counts not yet taken.
    std::vector<Suppressed> closed_ GUARDED_BY(mutex_);
    std::function<void()> notice_ GUARDED_BY(mutex_);
    // What SummariseAtExit was given.
    const char* exitFunction_ GUARDED_BY(mutex_) = nullptr;
    const char* exitPeers_ GUARDED_BY(mutex_) = nullptr;
    std::string exitName_ GUARDED_BY(mutex_);

    friend void SummariseLimitersAtExit();
};

}  // namespace trevik::proglibs::ipc2::detail
