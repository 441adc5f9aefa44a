/*
 * Counts reports per reason and source in time windows, lets the first few of each window through
 * and turns the rest into one summary. Admit opens and fills the windows; those that are over and
 * held something back move to closed_, which TakeSuppressed empties and ReportHeldBack writes out
 * as warnings. A process-wide list lets an exit handler do the same for limiters still alive.
 * Where both locks are held, the list's is taken before a limiter's.
 */
#include "report_limiter.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "report.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

// The limiters to summarise at exit, of the process that registered them.
struct ExitList {
    Mutex mutex;
    std::set<ReportLimiter*> limiters GUARDED_BY(mutex);
    pid_t owner GUARDED_BY(mutex) = 0;
};

ExitList& LimitersAtExit() {
    static ExitList* list = new ExitList;  // never destroyed: used at exit
    return *list;
}

}  // namespace

void SummariseLimitersAtExit() {
    ExitList& list = LimitersAtExit();
    // Held for the whole loop: a limiter's destructor needs this lock too, so none in the list can
    // go away while it is being summarised.
    MutexLock lock(list.mutex);
    if (list.owner != ::getpid()) {
        return;  // a forked child's exit: the parent's reports are not its own
    }
    for (ReportLimiter* limiter : list.limiters) {
        const char* function = nullptr;
        const char* peers = nullptr;
        std::string name;
        {
            // Let go before ReportHeldBack, which takes the same mutex through TakeSuppressed.
            MutexLock own(limiter->mutex_);
            function = limiter->exitFunction_;
            peers = limiter->exitPeers_;
            name = limiter->exitName_;
        }
        limiter->ReportHeldBack(true, function, peers, name);
    }
}

ReportLimiter::~ReportLimiter() {
    ExitList& list = LimitersAtExit();
    MutexLock lock(list.mutex);
    // Does nothing for a limiter that never asked for an exit summary.
    list.limiters.erase(this);
}

// A later call replaces the texts, and the set still holds the limiter once. The two pointers are
// kept as given, so their strings must last as long as the limiter.
void ReportLimiter::SummariseAtExit(const char* function, const char* peers, std::string name) {
    {
        MutexLock lock(mutex_);
        exitFunction_ = function;
        exitPeers_ = peers;
        exitName_ = std::move(name);
    }
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(SummariseLimitersAtExit); });
    ExitList& list = LimitersAtExit();
    MutexLock lock(list.mutex);
    list.owner = ::getpid();
    list.limiters.insert(this);
}

void ReportLimiter::SetHeldBackNotice(std::function<void()> notice) {
    MutexLock lock(mutex_);
    notice_ = std::move(notice);
}

bool ReportLimiter::Admit(const std::string& reason, const std::string& source,
                          Clock::time_point now) {
    std::function<void()> notice;
    if (!AdmitLocked(reason, source, now, notice)) {
        // AdmitLocked has released the mutex by now, so the notice may call back into the limiter,
        // for instance NextSummary.
        if (notice) {
            notice();
        }
        return false;
    }
    return true;
}

bool ReportLimiter::AdmitLocked(const std::string& reason, const std::string& source,
                                Clock::time_point now, std::function<void()>& notice) {
    MutexLock lock(mutex_);
    Key key{reason, source};
    auto it = windows_.find(key);
    // Windows are not ended by a timer but when next looked at. With a 10 s window begun at 0 s, a
    // report at 10 s closes it and starts another.
    if (it != windows_.end() && now - it->second.start >= limits_.window) {
        if (it->second.suppressed > 0) {
            closed_.push_back({reason, source, it->second.suppressed});
        }
        windows_.erase(it);
        it = windows_.end();
    }
    if (it == windows_.end()) {
        // Only a full table is swept for windows that are over, which spares the usual call the
        // scan.
        if (windows_.size() >= limits_.sources) {
            CloseWindows(now, false);
        }
        if (windows_.size() >= limits_.sources) {
            // Many sources at once: beyond the bound they share one count,
            // so that the table stays small whoever floods.
            key.second = kOtherSources;
            it = windows_.find(key);
        }
        if (it == windows_.end()) {
            it = windows_.emplace(std::move(key), Window{now, 0, 0}).first;
        }
    }
    Window& window = it->second;
    if (window.written < limits_.burst) {
        ++window.written;
        return true;
    }
    // With a burst of 5, the sixth report gets here first and hands out the notice; the seventh
    // only adds to the count.
    if (window.suppressed++ == 0) {
        notice = notice_;
    }
    return false;
}

void ReportLimiter::CloseWindows(Clock::time_point now, bool all) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (all || now - it->second.start >= limits_.window) {
            if (it->second.suppressed > 0) {
                closed_.push_back({it->first.first, it->first.second, it->second.suppressed});
            }
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<ReportLimiter::Suppressed> ReportLimiter::TakeSuppressed(Clock::time_point now,
                                                                     bool all) {
    MutexLock lock(mutex_);
    CloseWindows(now, all);
    // Leaves closed_ empty, so that each count is handed out once.
    return std::exchange(closed_, {});
}

std::optional<ReportLimiter::Clock::time_point> ReportLimiter::NextSummary() const {
    MutexLock lock(mutex_);
    if (!closed_.empty()) {
        // Counts already waiting are due at once, hence the earliest possible time.
        return Clock::time_point::min();
    }
    std::optional<Clock::time_point> next;
    for (const auto& [key, window] : windows_) {
        if (window.suppressed > 0 && (!next || window.start + limits_.window < *next)) {
            next = window.start + limits_.window;
        }
    }
    return next;
}

void ReportLimiter::ReportHeldBack(bool all, const char* function, const char* peers,
                                   const std::string& name) {
    // Whole seconds, rounded down: a window of 1500 ms is reported as 1 s.
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count();
    for (const auto& held : TakeSuppressed(Clock::now(), all)) {
        WarnRuntime(__LINE__, function,
                    "Left out %zu more reports of %s of \"%s\" from %s (%s) within %lld s",
                    held.count, peers, name.c_str(), held.source.c_str(), held.reason.c_str(),
                    static_cast<long long>(window));
    }
}

}  // namespace trevik::proglibs::ipc2::detail
