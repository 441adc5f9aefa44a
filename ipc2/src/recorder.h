// The server side of watching (ipc2/watch.h): what a registration records of
// its calls and connections (events and statistics), and the fan-out of the
// events into the bounded buffers of its watchers. The answers to a
// watcher's requests are watch_answers.h's. The transports only call the
// hooks below.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/byte_stream.h"
#include "ipc2/watch.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

class Recorder;

// One serving connection as the recorder sees it: a client, or a watcher.
struct WatchPeer {
    std::shared_ptr<Recorder> recorder;
    std::uint64_t id = 0;
    std::string peer;
    std::string program;  // as the transport saw it at accept (watch.h)
    std::int64_t sinceUs = 0;
    bool watcher = false;
    bool listed = false;  // among the recorder's peers; under its lock

    // The client's name (SetClientName), which may change while calls of
    // the connection are recorded.
    void SetClient(std::string name) EXCLUDES(nameMutex);
    std::string Client() const EXCLUDES(nameMutex);

    // A watcher's source (its share of the places) and what drops it; when
    // it last asked, and how many of its requests are under way.
    std::string source;
    std::function<void()> drop;
    std::atomic<std::int64_t> askedNs{0};  // steady clock
    std::atomic<int> asking{0};
    bool Idle(std::chrono::steady_clock::time_point now) const;
    // A request of the watcher under way, then answered: not idle meanwhile.
    void BeginAsking();
    void EndAsking();
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> inFlight{0};
    // A client's closing is shown after its opening and after every call in
    // flight when it closed (such a call completes as "connection lost").
    std::atomic<bool> shown{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closeShown{false};

    // A watcher's buffer. Taken after the recorder's lock is let go.
    Mutex mutex;
    std::condition_variable added;
    std::deque<WatchEvent> events GUARDED_BY(mutex);
    std::size_t bytes GUARDED_BY(mutex) = 0;  // of the requests and replies in `events`
    std::uint64_t missed GUARDED_BY(mutex) = 0;

  private:
    mutable Mutex nameMutex;
    std::string client GUARDED_BY(nameMutex);
};

// A call from its delivery until its reply is written: what the recorder
// keeps of it meanwhile.
struct CallRecord {
    WatchPeer* peer = nullptr;
    std::chrono::steady_clock::time_point start;
    std::int32_t objectId = -1;
    std::int32_t methodId = -1;
    std::size_t requestBytes = 0;
    std::vector<std::uint8_t> request;  // kept only while someone watches
    bool pending = false;               // recorded as answered, its reply still to write
};

// The statistics and watchers of one server name, kept across its
// registrations for as long as the process lives.
class Recorder : public std::enable_shared_from_this<Recorder> {
  public:
    // Method ids below this are counted without a lock; the others (up to
    // kWatchedMethodIds in all, watch.h) in entries made on their first call.
    static constexpr std::size_t kDirectMethods = 64;
    static constexpr std::size_t kBuckets = kLatencyBuckets;

    explicit Recorder(std::string name);

    const std::string& Name() const { return name_; }

    // A client connection through its handshake: its record, shown to the
    // watchers by Show, which may run after the lock its caller holds is let go.
    std::shared_ptr<WatchPeer> Opened(const std::string& peer, const std::string& program);
    void Show(WatchPeer& peer);
    // A watcher of `source` (its program as for Opened) asking to attach,
    // closed by `drop` should it be dropped later: its record, or empty with
    // the reason. Watchers idle for kWatcherIdle lose their places first:
    // they are in `dropped`, to be handed to Drop once the caller's locks
    // are let go.
    std::shared_ptr<WatchPeer> AdmitWatcher(const std::string& peer, const std::string& program,
                                            const std::string& source, std::function<void()> drop,
                                            std::string& refusal,
                                            std::vector<std::shared_ptr<WatchPeer>>& dropped);
    void Drop(const std::vector<std::shared_ptr<WatchPeer>>& dropped);
    void Closed(WatchPeer& peer);

    bool Watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }
    // Whether calls are recorded: not while watchers are refused and none is
    // attached, as nobody could see them.
    bool Recording() const;
    // A call delivered (its request as received), then completed with its
    // reply (empty without one) and outcome.
    void Delivered(CallRecord& call, WatchPeer* peer, const ByteStream& request,
                   std::chrono::steady_clock::time_point start, RequestIds ids);
    void Completed(CallRecord& call, const ByteStream* reply, WatchEvent::Outcome outcome);
    // A call recorded as answered whose reply could not be written: a
    // failure in the statistics.
    void Unwritten(const CallRecord& call);

    // What the answers to a watcher read (watch_answers.h).
    std::int64_t StartedUs() const { return startedUs_; }
    std::uint64_t TotalConnections() const { return total_.load(); }
    // The open connections other than watchers', and how many watchers.
    std::vector<std::shared_ptr<WatchPeer>> Clients() EXCLUDES(mutex_);
    // The watchers attached.
    std::vector<std::shared_ptr<WatchPeer>> AttachedWatchers() EXCLUDES(mutex_);
    void Counts(std::uint64_t& clients, std::uint64_t& watchers) EXCLUDES(mutex_);
    // The statistics of each method id called at least once, by id.
    std::vector<WatchOperationStats> Operations() const;
    // The events of the watcher's buffer for one reply, after waiting up to
    // `waitMs` (at most a second) for one, then briefly for a batch; with a
    // kMissed event last for those it did not keep, once the buffer is empty.
    std::vector<WatchEvent> Take(WatchPeer& watcher, std::uint32_t waitMs);

  private:
    struct Method {
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> failures{0};
        std::atomic<std::uint64_t> bytesIn{0};
        std::atomic<std::uint64_t> bytesOut{0};
        std::atomic<std::uint64_t> maxUs{0};
        std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
    };

    using Watchers = std::vector<std::shared_ptr<WatchPeer>>;

    // The statistics of `methodId`, or those of kOtherMethodIds once
    // kWatchedMethodIds ids have entries.
    Method& MethodOf(std::int32_t methodId) EXCLUDES(methodsMutex_);
    void Publish(WatchEvent event);
    void ShowClosed(WatchPeer& peer);
    void ListWatchers() REQUIRES(mutex_);
    void Unlist(WatchPeer& peer) REQUIRES(mutex_);

    const std::string name_;
    const std::int64_t startedUs_;
    std::atomic<int> watchers_{0};
    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<std::uint64_t> total_{0};
    std::array<Method, kDirectMethods> methods_{};
    // Never erased: a call keeps its entry without the lock.
    mutable Mutex methodsMutex_;
    std::map<std::int32_t, std::unique_ptr<Method>> moreMethods_ GUARDED_BY(methodsMutex_);

    Mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<WatchPeer>> peers_ GUARDED_BY(mutex_);
    // The watchers of peers_, replaced as they come and go: a call takes the
    // list under the lock and fills their buffers after it.
    std::shared_ptr<const Watchers> watcherList_ GUARDED_BY(mutex_);
};

// The ids of a request, as SetRequestIdsReader's reader tells them.
RequestIds IdsOf(const ByteStream& request);

// What SetServerVersion said last.
std::string ServerVersion();

// The recorder of `serverName`, made on first use.
std::shared_ptr<Recorder> RecorderFor(const std::string& serverName);

}  // namespace trevik::proglibs::ipc2::detail
