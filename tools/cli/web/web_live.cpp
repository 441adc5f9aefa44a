/*
 * Turns the monitor's output lines into two views under one mutex: a ring of numbered raw lines
 * and per-operation counters by second. Keep starts the child, whose callbacks feed Add and record
 * why it ended; Since and Figures read what Add stored. A monitor that may still be running is
 * moved out under the lock but destroyed after it, because its reader needs that lock to finish.
 * StatsPoll stands apart, with a mutex and a cached answer of its own.
 */
#include "web_live.h"

#include <algorithm>

#include "web_children.h"

namespace specdbi_cli::web {

namespace {

// Durations kept per operation and second for its p50 and p99.
constexpr std::size_t kSampleOfSecond = 4096;
// A monitor that ended is started again no sooner than this.
constexpr std::chrono::seconds kRestartPause{1};

// Works on a copy, since nth_element reorders its input. The index is cut to a whole number: for 4
// durations, 0.99 * 3 = 2.97 gives index 2, the third smallest.
std::uint64_t Percentile(std::vector<std::uint32_t> durations, double fraction) {
    if (durations.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(durations.size() - 1));
    std::nth_element(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(at),
                     durations.end());
    return durations[at];
}

}  // namespace

// The emptied durations also mark the second as finished, which makes Figures take the stored
// p50Us and p99Us. A second call would compute from nothing and overwrite both with 0.
void LiveCalls::Second::Finish() {
    p50Us = Percentile(durations, 0.5);
    p99Us = Percentile(durations, 0.99);
    durations = {};
}

LiveCalls::LiveCalls(std::vector<std::string> monitorArgs) : monitorArgs_(std::move(monitorArgs)) {}

LiveCalls::~LiveCalls() {
    std::unique_ptr<ToolStream> monitor;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        monitor = std::move(monitor_);
    }
    monitor.reset();  // joins its reader, which takes the lock
}

void LiveCalls::Keep() {
    // Declared before the lock, so it is destroyed after the lock is released.
    std::unique_ptr<ToolStream> ended;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Set even when the monitor already runs, because EndIfUnused measures idleness from here.
    lastKept_ = now;
    if (monitor_ && monitor_->Running()) {
        return;
    }
    if (now - lastStart_ < kRestartPause) {
        return;
    }
    // Set before the attempt, so a start that throws also has to wait out kRestartPause.
    lastStart_ = now;
    ended = std::move(monitor_);
    try {
        monitor_ = std::make_unique<ToolStream>(
            monitorArgs_, [this](std::string line) { Add(line); },
            [this](int, std::string lastError) {
                const std::lock_guard<std::mutex> relock(mutex_);
                state_ = lastError.empty() ? "the monitor ended" : lastError;
            });
        // The lock is still held, so an end reported by the reader thread is written after this
        // and not lost under it.
        state_ = "watching";
    } catch (const std::exception& e) {
        state_ = e.what();
    }
    // `ended` has ended: its reader thread is done but for its join, which
    // does not need the lock.
}

void LiveCalls::EndIfUnused(std::chrono::steady_clock::duration idle) {
    std::unique_ptr<ToolStream> ended;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!monitor_ || std::chrono::steady_clock::now() - lastKept_ < idle) {
            return;
        }
        // With monitor_ null, a Keep on another thread may start a new monitor while the old one
        // is still being joined.
        ended = std::move(monitor_);
        state_ = "not watching: no page asked for a while";
    }
    ended.reset();  // joins its reader, which takes the lock
}

void LiveCalls::Add(const std::string& line) {
    sdb::Json event;
    try {
        // Parsed before taking the lock, so readers do not wait for it. A line that does not parse
        // gets no number and is not counted.
        event = sdb::ParseJson(line);
    } catch (const std::exception&) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (event.value("event", "") == "missed") {
        missedByMonitor_ += event.value("calls", std::uint64_t{0});
    } else if (event.value("event", "") == "call") {
        const std::string name = event.value("operation", "");
        const std::uint64_t us = event.value("duration_us", std::uint64_t{0});
        PerOperation& op = operations_[name];
        ++op.count;
        const std::int64_t second = event.value("time_ms", std::int64_t{0}) / 1000;
        // Seconds only move forward: with 101 as the newest, a late call with time_ms 100900
        // (second 100) is counted in 101, since 100 may already be finished.
        if (op.seconds.empty() || op.seconds.back().second < second) {
            if (!op.seconds.empty()) {
                op.seconds.back().Finish();
            }
            op.seconds.push_back(Second{second, 0, 0, {}, 0, 0});
            // Bounds the entries, not the time span: seconds without calls have no entry, so a
            // quiet operation's history can reach back further.
            while (op.seconds.size() > kLiveSeconds) {
                op.seconds.pop_front();
            }
        }
        Second& slot = op.seconds.back();
        ++slot.calls;
        slot.failures += event.value("outcome", "") == "answered" ? 0 : 1;
        // Calls beyond the sample still count in calls and failures; only the percentiles rest on
        // the first kSampleOfSecond durations.
        if (slot.durations.size() < kSampleOfSecond) {
            slot.durations.push_back(static_cast<std::uint32_t>(us));
        }
    }
    // Numbers are consecutive and the ring loses only its front, so Since can turn a number into
    // an index by subtraction.
    ring_.emplace_back(next_++, line);
    while (ring_.size() > kLiveRing) {
        ring_.pop_front();
    }
    added_.notify_all();
}

std::vector<std::pair<std::uint64_t, std::string>> LiveCalls::Since(std::uint64_t after,
                                                                    std::size_t max,
                                                                    std::chrono::milliseconds wait,
                                                                    std::uint64_t& skipped) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (after >= next_) {
        after = 0;  // a number from before the console started: from the oldest kept
    }
    added_.wait_for(lock, wait, [&] { return !ring_.empty() && ring_.back().first > after; });
    skipped = 0;
    std::vector<std::pair<std::uint64_t, std::string>> events;
    if (ring_.empty()) {
        return events;
    }
    const std::uint64_t oldest = ring_.front().first;
    // With 501 to 2500 kept and after = 400, 100 events are gone. A reader starting from 0 has
    // lost nothing, so its count stays 0.
    if (after + 1 < oldest && after != 0) {
        skipped = oldest - after - 1;
    }
    const std::uint64_t from = std::max(after + 1, oldest);
    // A reader that fell further behind than `max` skips to the newest.
    std::uint64_t first = from;
    // Continuing that example with max = 500: 2000 are available, so first becomes 2001 and
    // skipped grows by 1500 to 1600. The subtraction cannot wrap, as after is at most the newest
    // number here.
    if (ring_.back().first + 1 - from > max) {
        first = ring_.back().first + 1 - max;
        skipped += after != 0 ? first - from : 0;
    }
    // After a wait that brought nothing, first is one past the newest, the index equals the ring's
    // size and the result is empty.
    for (std::size_t i = static_cast<std::size_t>(first - oldest); i < ring_.size(); ++i) {
        events.push_back(ring_[i]);
    }
    return events;
}

void LiveCalls::WakeAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    added_.notify_all();
}

sdb::Json LiveCalls::Figures() {
    const std::lock_guard<std::mutex> lock(mutex_);
    sdb::Json operations = sdb::Json::object();
    for (const auto& [name, op] : operations_) {
        sdb::Json seconds = sdb::Json::array();
        for (const Second& s : op.seconds) {
            // Only an operation's newest second still has durations; it stays open until a call in
            // a later second arrives, and its percentiles are computed anew for each request.
            const bool open = !s.durations.empty();
            seconds.push_back({{"second", s.second},
                               {"calls", s.calls},
                               {"failures", s.failures},
                               {"p50_us", open ? Percentile(s.durations, 0.5) : s.p50Us},
                               {"p99_us", open ? Percentile(s.durations, 0.99) : s.p99Us}});
        }
        operations[name] = {{"count", op.count}, {"seconds", seconds}};
    }
    return {
        {"operations", operations}, {"missed_by_monitor", missedByMonitor_}, {"monitor", state_}};
}

StatsPoll::StatsPoll(std::function<sdb::Json()> ask, std::chrono::steady_clock::duration fresh)
    : ask_(std::move(ask)), fresh_(fresh) {}

sdb::Json StatsPoll::Get() {
    // Held while asking: who comes meanwhile waits for this answer.
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!askedAt_ || now - *askedAt_ >= fresh_) {
        // If ask_ throws, askedAt_ and answer_ keep their old values, so the next caller asks
        // again.
        answer_ = ask_();
        // Read anew, so the answer's age counts from its arrival and a slow ask does not use up
        // its freshness.
        askedAt_ = std::chrono::steady_clock::now();
    }
    return answer_;
}

}  // namespace specdbi_cli::web
