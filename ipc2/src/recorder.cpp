/*
 * Records the calls and connections of a named server and hands them to its watchers as events. A
 * call passes through Delivered, which notes its request, and Completed, which adds it to the
 * per-method counters and, while someone watches, publishes an event. Publish puts each event into
 * the bounded buffers of the attached watchers, and Take empties a buffer into one reply. Client
 * connections go through Opened, Show and Closed, and watchers through AdmitWatcher and Closed.
 * The recorder's lock guards the peer table and the watcher list and is let go before a watcher's
 * own buffer lock is taken.
 */
#include "recorder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ipc2/marshallers.h"
#include "report.h"

namespace trevik::proglibs::ipc2 {

namespace {

std::atomic<int> watchersAllowed{-1};  // -1: as the environment says
std::atomic<RequestIdsReader> requestIdsReader{nullptr};

detail::Mutex versionMutex;
// Never destroyed: read until the end.
std::string* const serverVersion GUARDED_BY(versionMutex) = new std::string;

// Asked for every call: the environment is read once.
bool WatchersAllowed() {
    // Zero and one are settled answers; a negative value sends this call to the environment. An
    // unset variable allows watchers, and so does a value other than exactly "off" or "0".
    int allowed = watchersAllowed.load(std::memory_order_relaxed);
    if (allowed < 0) {
        const char* value = std::getenv("IPC2_WATCHERS");
        const int said =
            value && (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) ? 0 : 1;
        // Unless SetWatchersAllowed said otherwise meanwhile.
        watchersAllowed.compare_exchange_strong(allowed, said);
        // Read again instead of using `said`: if the exchange failed, another thread's answer
        // stands and must be returned.
        allowed = watchersAllowed.load(std::memory_order_relaxed);
    }
    return allowed == 1;
}

// Wall-clock time, for the timestamps a watcher is shown. Durations and idleness are measured on
// the steady clock instead, so that setting the system clock does not distort them.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A watcher's reply of events stays below this (beside a single larger
// event), so that it fits in the socket's buffer: a watcher stopped before
// it read the reply is not dropped as a client that takes no reply.
constexpr std::size_t kWatchReplyBytes = 64 * 1024;
// Once an event is there, a watcher's reply waits this long for this many
// more: calls close together reach it in one reply, not a round trip each.
constexpr std::size_t kWatchBatch = 256;
// Counted from the moment the first wait ends, so a reply can take this much longer than the wait
// the watcher asked for.
constexpr std::chrono::milliseconds kWatchBatchWait{2};

// An estimate of an event's share of a reply: a flat 64 plus its texts and payloads. With 1,236
// bytes of those an event counts 1,300, so Take puts 50 of them (65,000) into one reply and leaves
// the 51st, which would pass 65,536. The buffer's own limit counts requests and replies alone.
std::size_t EventBytes(const WatchEvent& e) {
    return 64 + e.peer.size() + e.program.size() + e.client.size() + e.request.size() +
           e.reply.size();
}

constexpr const char* kServe = "trevik::proglibs::ipc2::Connection::Serve";

std::int64_t SteadyNs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// Durations below 16 us have a bucket each; above that every power of two is split into eight
// equal parts, so a bucket's width stays within an eighth of its lowest value. For 100 us, e is 6
// and the three bits after the leading one give m = 4, hence bucket 16 + 2 * 8 + 4 = 36. Longer
// durations are cut to 2^40 - 1, which lands in bucket 303.
std::size_t LatencyBucketOf(std::uint64_t us) {
    us = std::min<std::uint64_t>(us, (std::uint64_t{1} << 40) - 1);
    if (us < 16) {
        return static_cast<std::size_t>(us);
    }
    const int e = std::bit_width(us) - 1;
    const std::uint64_t m = (us >> (e - 3)) & 7;
    return 16 + static_cast<std::size_t>(e - 4) * 8 + static_cast<std::size_t>(m);
}

// The inverse of LatencyBucketOf, both ends included; the two must change together. An index past
// the end is taken as the last bucket. Bucket 36 gives e = 6 and m = 4, so its top is (13 << 3) -
// 1 = 103, and the top of bucket 35 is 95: the bounds are 96 to 103.
LatencyBounds LatencyBucketBounds(std::size_t index) {
    index = std::min(index, kLatencyBuckets - 1);
    const auto top = [](std::size_t i) -> std::uint64_t {
        if (i < 16) {
            return i;
        }
        const std::size_t e = (i - 16) / 8 + 4;
        const std::uint64_t m = (i - 16) % 8;
        return ((9 + m) << (e - 3)) - 1;
    };
    // A bucket begins one past the top of the one before it, which leaves no gap or overlap
    // between them.
    return {index == 0 ? 0 : top(index - 1) + 1, top(index)};
}

// Takes precedence over the environment, whether it is called before or after the first look at
// it. Watchers already attached stay attached; AdmitWatcher is what turns new ones away.
void SetWatchersAllowed(bool allowed) {
    watchersAllowed.store(allowed ? 1 : 0);
}

// The release pairs with the acquire in IdsOf: whatever was written before this call is visible to
// the thread that runs the reader. With a null reader, IdsOf returns default ids.
void SetRequestIdsReader(RequestIdsReader reader) {
    requestIdsReader.store(reader, std::memory_order_release);
}

void SetServerVersion(const std::string& version) {
    detail::MutexLock lock(versionMutex);
    *serverVersion = version;
}

namespace detail {

// The name is cut to its limit before the lock is taken. It has a lock of its own because Client
// copies it while calls are being recorded on other threads.
void WatchPeer::SetClient(std::string name) {
    if (name.size() > kMaxWatchedName) {
        name.resize(kMaxWatchedName);
    }
    MutexLock lock(nameMutex);
    client = std::move(name);
}

std::string WatchPeer::Client() const {
    MutexLock lock(nameMutex);
    return client;
}

// A count and not a flag, so that overlapping requests of one watcher keep it from being idle
// until the last has ended. Each call needs its EndAsking, or the watcher would hold its place for
// good.
void WatchPeer::BeginAsking() {
    asking.fetch_add(1);
}

void WatchPeer::EndAsking() {
    // The time is stored before the count goes down. Idle reads them the other way round, so once
    // it sees no request under way it also sees the fresh time; swapped, a watcher just answered
    // could be judged by its previous request and dropped.
    askedNs.store(SteadyNs(std::chrono::steady_clock::now()));
    asking.fetch_sub(1);
}

bool WatchPeer::Idle(std::chrono::steady_clock::time_point now) const {
    return asking.load() == 0 &&
           SteadyNs(now) - askedNs.load() >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(kWatcherIdle).count();
}

Recorder::Recorder(std::string name) : name_(std::move(name)), startedUs_(NowUs()) {}

// The record holds the recorder strongly while peers_ holds the record weakly, so the caller's
// pointer decides how long a client's record lives. It needs a matching Closed: an entry stays in
// peers_, and in Counts, until it is unlisted. Nothing is published here, so that this can run
// under a caller's lock.
std::shared_ptr<WatchPeer> Recorder::Opened(const std::string& peer, const std::string& program) {
    auto record = std::make_shared<WatchPeer>();
    record->recorder = shared_from_this();
    record->id = nextId_.fetch_add(1);
    record->peer = peer;
    record->program = program;
    record->sinceUs = NowUs();
    total_.fetch_add(1);
    MutexLock lock(mutex_);
    peers_[record->id] = record;
    record->listed = true;
    return record;
}

void Recorder::Show(WatchPeer& peer) {
    WatchEvent event;
    event.kind = WatchEvent::Kind::kOpened;
    event.timeUs = peer.sinceUs;
    event.connection = peer.id;
    event.peer = peer.peer;
    event.program = peer.program;
    event.client = peer.Client();
    Publish(std::move(event));
    // Set after the opening is published, so that no closing can come before it in a watcher's
    // buffer. The connection may have closed before this point, and then ShowClosed was held back;
    // the call below makes up for it.
    peer.shown.store(true);
    ShowClosed(peer);
}

// Once it is closed, shown opened and has no call in flight; the last of
// these, whichever it is, shows it (the three are set, then the others read).
void Recorder::ShowClosed(WatchPeer& peer) {
    // The exchange comes last on purpose: it claims the closing only when the other conditions
    // hold, and just one of the threads arriving together gets past it.
    if (!peer.closed.load() || !peer.shown.load() || peer.inFlight.load() != 0 ||
        peer.closeShown.exchange(true)) {
        return;
    }
    WatchEvent event;
    event.kind = WatchEvent::Kind::kClosed;
    event.timeUs = NowUs();
    event.connection = peer.id;
    event.peer = peer.peer;
    event.program = peer.program;
    event.client = peer.Client();
    Publish(std::move(event));
}

// Builds a new list instead of changing the old one, because Publish may still be walking the old
// one without the lock. The list holds its watchers strongly, and they hold the recorder, so a
// watcher that leaves must be unlisted and the list rebuilt to let both go.
void Recorder::ListWatchers() {
    auto list = std::make_shared<Watchers>();
    for (const auto& [id, weak] : peers_) {
        if (auto peer = weak.lock(); peer && peer->watcher) {
            list->push_back(std::move(peer));
        }
    }
    watcherList_ = std::move(list);
}

// Does nothing the second time: a watcher dropped by AdmitWatcher comes here again through Closed,
// and its place must not be given back twice. The watcher list is left as it was, so the caller
// has to run ListWatchers after removing a watcher.
void Recorder::Unlist(WatchPeer& peer) {
    if (!peer.listed) {
        return;
    }
    peer.listed = false;
    peers_.erase(peer.id);
    if (peer.watcher) {
        watchers_.fetch_sub(1);
    }
}

// Makes the record first, then under the lock frees idle places, checks the total and the source's
// share, and lists the watcher. Watchers in `dropped` have lost their places even when the
// newcomer is then refused, so the caller must pass them to Drop in either case. A refused attempt
// still uses up an id.
std::shared_ptr<WatchPeer> Recorder::AdmitWatcher(
    const std::string& peer, const std::string& program, const std::string& source,
    std::function<void()> drop, std::string& refusal,
    std::vector<std::shared_ptr<WatchPeer>>& dropped) {
    if (!WatchersAllowed()) {
        refusal = "the server refuses watchers";
        return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    auto record = std::make_shared<WatchPeer>();
    record->recorder = shared_from_this();
    record->id = nextId_.fetch_add(1);
    record->peer = peer;
    record->program = program;
    record->source = source;
    record->drop = std::move(drop);
    // Starts the idle time now; left at zero, the newcomer could count as idle before its first
    // request.
    record->askedNs = SteadyNs(now);
    record->sinceUs = NowUs();
    record->watcher = true;
    MutexLock lock(mutex_);
    // Watchers that ask for nothing hold no place against one that comes.
    std::size_t ofSource = 0;
    if (watcherList_) {
        for (const auto& watcher : *watcherList_) {
            if (watcher->Idle(now)) {
                // Erases from peers_ and not from the list being walked, so the loop's iterators
                // stay valid; the list is rebuilt after the loop.
                Unlist(*watcher);
                dropped.push_back(watcher);
            } else if (watcher->source == source) {
                ++ofSource;
            }
        }
        if (!dropped.empty()) {
            ListWatchers();
        }
    }
    if (static_cast<std::size_t>(watchers_.load()) >= kMaxWatchers) {
        refusal = "the server has " + std::to_string(kMaxWatchers) + " watchers attached already";
        return nullptr;
    }
    if (ofSource >= kWatcherShare) {
        refusal = "the server has " + std::to_string(kWatcherShare) + " watchers of " + source +
                  " attached already";
        return nullptr;
    }
    watchers_.fetch_add(1);
    peers_[record->id] = record;
    record->listed = true;
    ListWatchers();
    return record;
}

// Does not take the recorder's lock, and must be called without it, since a `drop` that leads to
// Closed needs that lock.
void Recorder::Drop(const std::vector<std::shared_ptr<WatchPeer>>& dropped) {
    for (const auto& watcher : dropped) {
        WarnRuntime(__LINE__, kServe,
                    "Dropped the watcher %s of \"%s\": it asked for nothing for %lld ms, and "
                    "another watcher attached",
                    watcher->peer.c_str(), name_.c_str(),
                    static_cast<long long>(kWatcherIdle.count()));
        if (watcher->drop) {
            watcher->drop();
        }
    }
}

void Recorder::Closed(WatchPeer& peer) {
    {
        MutexLock lock(mutex_);
        // Read before Unlist clears it. A watcher that was already dropped is out of the list, and
        // nothing needs rebuilding.
        const bool listed = peer.listed;
        Unlist(peer);
        if (peer.watcher && listed) {
            ListWatchers();
        }
    }
    if (peer.watcher) {
        MutexLock lock(peer.mutex);
        peer.added.notify_all();
        return;
    }
    // Set before ShowClosed looks at the other conditions. If calls are still in flight, the
    // Completed that brings their number to zero shows the closing.
    peer.closed.store(true);
    ShowClosed(peer);
}

bool Recorder::Recording() const {
    // The second half covers watchers that attached before watchers were refused: they go on
    // receiving events.
    return WatchersAllowed() || Watched();
}

RequestIds IdsOf(const ByteStream& request) {
    const RequestIdsReader reader = requestIdsReader.load(std::memory_order_acquire);
    return reader ? reader(request.Bytes()) : RequestIds{};
}

// Notes what Completed will need. The request's size is kept for the statistics in any case, its
// bytes just while someone watches, to spare the copy. `peer` is a bare pointer and must outlive
// the call. The peer's inFlight is not raised here, though Completed lowers it, so the caller must
// have counted the call.
void Recorder::Delivered(CallRecord& call, WatchPeer* peer, const ByteStream& request,
                         std::chrono::steady_clock::time_point start, RequestIds ids) {
    call.peer = peer;
    call.start = start;
    call.objectId = ids.objectId;
    call.methodId = ids.methodId;
    const auto in = request.Bytes();
    call.requestBytes = in.size();
    if (Watched()) {
        call.request.assign(in.begin(), in.end());
    }
}

void Recorder::Completed(CallRecord& call, const ByteStream* reply, WatchEvent::Outcome outcome) {
    call.pending = false;
    const auto us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - call.start)
                                       .count());
    // The reference is used without a lock: entries are not erased, and their counters are atomic.
    // Each counter is updated on its own, so Operations may see a call in some of them and not yet
    // in others.
    Method& method = MethodOf(call.methodId);
    method.count.fetch_add(1, std::memory_order_relaxed);
    if (outcome != WatchEvent::Outcome::kAnswered) {
        method.failures.fetch_add(1, std::memory_order_relaxed);
    }
    method.bytesIn.fetch_add(call.requestBytes, std::memory_order_relaxed);
    method.bytesOut.fetch_add(reply ? reply->Bytes().size() : 0, std::memory_order_relaxed);
    method.buckets[LatencyBucketOf(us)].fetch_add(1, std::memory_order_relaxed);
    // Raises the maximum unless another thread has stored a larger one. A failed exchange reloads
    // `seen`, and the loop ends once `us` is no longer above it.
    for (auto seen = method.maxUs.load(std::memory_order_relaxed);
         us > seen && !method.maxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed);) {
    }
    WatchPeer* const peer = call.peer;
    if (peer) {
        peer->calls.fetch_add(1, std::memory_order_relaxed);
    }
    // With its request's bytes only when watched since it was delivered.
    if (Watched() && call.request.size() == call.requestBytes) {
        WatchEvent event;
        event.timeUs = NowUs();
        event.connection = peer ? peer->id : 0;
        if (peer) {
            event.peer = peer->peer;
            event.program = peer->program;
            event.client = peer->Client();
        }
        event.objectId = call.objectId;
        event.methodId = call.methodId;
        event.request = std::move(call.request);
        if (reply) {
            const auto out = reply->Bytes();
            event.reply.assign(out.begin(), out.end());
        }
        event.outcome = outcome;
        // Held at the largest 32-bit value, about 71 minutes, instead of wrapping round; the
        // statistics above keep the full duration.
        event.durationUs = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
        Publish(std::move(event));
    }
    if (peer) {
        // Comes after the call's event is published, so that the connection's closing follows its
        // last call in the buffers.
        peer->inFlight.fetch_sub(1);
        ShowClosed(*peer);
    }
}

// Low ids index an array without a lock; the others, negative ones included, go through the map.
// The limit counts the whole array, called or not, and keeps a peer that sends ever new ids from
// growing the map without end. Ids that already have an entry keep it after the limit is reached.
Recorder::Method& Recorder::MethodOf(std::int32_t methodId) {
    if (methodId >= 0 && static_cast<std::size_t>(methodId) < kDirectMethods) {
        return methods_[static_cast<std::size_t>(methodId)];
    }
    MutexLock lock(methodsMutex_);
    // The entry of the other ids does not count against the ids' own.
    const std::size_t own = moreMethods_.size() - (moreMethods_.count(kOtherMethodIds) ? 1 : 0);
    if (methodId != kOtherMethodIds && !moreMethods_.count(methodId) &&
        kDirectMethods + own >= kWatchedMethodIds) {
        methodId = kOtherMethodIds;
    }
    auto& entry = moreMethods_[methodId];
    if (!entry) {
        entry = std::make_unique<Method>();
    }
    return *entry;
}

// Completed has already counted this call and taken it as answered, so the failure alone is added;
// counting it again would make one call look like two.
void Recorder::Unwritten(const CallRecord& call) {
    MethodOf(call.methodId).failures.fetch_add(1, std::memory_order_relaxed);
}

// Into every watcher's buffer; one that is full counts the event instead, so
// that a watcher that reads nothing costs the server no more memory or time.
// The buffers' locks are held for the move into them only.
void Recorder::Publish(WatchEvent event) {
    if (!Watched()) {
        return;
    }
    std::shared_ptr<const Watchers> watchers;
    {
        // The lock is held just to copy the pointer. The copy keeps the list and its watchers
        // alive while their buffers are filled, even if one of them leaves meanwhile.
        MutexLock lock(mutex_);
        watchers = watcherList_;
    }
    if (!watchers) {
        return;
    }
    // Taken before the loop, as the last watcher receives the event by move and leaves nothing to
    // measure.
    const std::size_t bytes = event.request.size() + event.reply.size();
    for (std::size_t i = 0; i < watchers->size(); ++i) {
        WatchPeer& watcher = *(*watchers)[i];
        // Copied before the watcher's lock is taken, so that a large payload does not hold up its
        // Take. With three watchers there are two copies and one move.
        WatchEvent copy = i + 1 < watchers->size() ? event : std::move(event);
        MutexLock lock(watcher.mutex);
        if (watcher.events.size() >= kWatchBufferEvents || bytes > kWatchEventBytes ||
            watcher.bytes + bytes > kWatchBufferBytes) {
            ++watcher.missed;
            continue;
        }
        watcher.events.push_back(std::move(copy));
        watcher.bytes += bytes;
        // Its reply waits for the first event, then for a batch.
        if (watcher.events.size() == 1 || watcher.events.size() == kWatchBatch) {
            watcher.added.notify_one();
        }
    }
}

std::vector<std::shared_ptr<WatchPeer>> Recorder::Clients() {
    std::vector<std::shared_ptr<WatchPeer>> clients;
    MutexLock lock(mutex_);
    for (const auto& [id, weak] : peers_) {
        // A record whose last owner has let go gives an empty pointer and is left out.
        if (auto peer = weak.lock(); peer && !peer->watcher) {
            clients.push_back(std::move(peer));
        }
    }
    return clients;
}

std::vector<std::shared_ptr<WatchPeer>> Recorder::AttachedWatchers() {
    std::vector<std::shared_ptr<WatchPeer>> watchers;
    MutexLock lock(mutex_);
    for (const auto& [id, weak] : peers_) {
        if (auto peer = weak.lock(); peer && peer->watcher) {
            watchers.push_back(std::move(peer));
        }
    }
    return watchers;
}

// The subtraction cannot go below zero: the number of watchers changes under this same lock,
// together with their entries in peers_.
void Recorder::Counts(std::uint64_t& clients, std::uint64_t& watchers) {
    MutexLock lock(mutex_);
    watchers = static_cast<std::uint64_t>(watchers_.load());
    clients = static_cast<std::uint64_t>(peers_.size()) - watchers;
}

namespace {

// Walks the buckets upwards and takes as a percentile the top of the bucket where the running sum
// reaches that share of `count`. With nine calls in bucket 5 and one in bucket 36, the sum of 9
// reaches half of 10, so the median is 5 us; 99 percent needs the tenth call, which gives 103 us.
WatchOperationStats StatsOf(
    std::int32_t methodId, std::uint64_t count,
    const std::array<std::atomic<std::uint64_t>, Recorder::kBuckets>& buckets) {
    WatchOperationStats op;
    op.methodId = methodId;
    op.count = count;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < Recorder::kBuckets; ++b) {
        const std::uint64_t calls = buckets[b].load();
        if (calls == 0) {
            continue;
        }
        op.latency.push_back({static_cast<std::uint16_t>(b), calls});
        const std::uint64_t before = seen;
        seen += calls;
        // Compared in whole numbers, multiplied out instead of divided, so that small counts are
        // not rounded.
        if (before * 2 < count && seen * 2 >= count) {
            op.p50Us = LatencyBucketBounds(b).highestUs;
        }
        if (before * 100 < count * 99 && seen * 100 >= count * 99) {
            op.p99Us = LatencyBucketBounds(b).highestUs;
        }
    }
    return op;
}

}  // namespace

std::vector<WatchOperationStats> Recorder::Operations() const {
    std::vector<std::pair<std::int32_t, const Method*>> called;
    for (std::size_t id = 0; id < kDirectMethods; ++id) {
        called.emplace_back(static_cast<std::int32_t>(id), &methods_[id]);
    }
    {
        // Guards the walk over the map. The pointers collected here are read after the lock is let
        // go, which holds because entries stay where they are.
        MutexLock lock(methodsMutex_);
        for (const auto& [id, method] : moreMethods_) {
            called.emplace_back(id, method.get());
        }
    }
    // By id, the other ids' entry last.
    std::sort(called.begin(), called.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first == kOtherMethodIds, a.first) <
               std::pair(b.first == kOtherMethodIds, b.first);
    });
    std::vector<WatchOperationStats> operations;
    for (const auto& [id, m] : called) {
        const std::uint64_t count = m->count.load();
        if (count == 0) {
            continue;
        }
        WatchOperationStats op = StatsOf(id, count, m->buckets);
        op.failures = m->failures.load();
        op.bytesIn = m->bytesIn.load();
        op.bytesOut = m->bytesOut.load();
        op.maxUs = m->maxUs.load();
        // A bucket's top can lie above every duration in it: a single call of 100 us gives 103.
        // Limiting it to the maximum keeps a percentile from exceeding the slowest call.
        op.p50Us = std::min(op.p50Us, op.maxUs);
        op.p99Us = std::min(op.p99Us, op.maxUs);
        operations.push_back(op);
    }
    return operations;
}

// Waits for a first event, then briefly for more, and moves out as many as one reply holds. What
// does not fit stays in the buffer, in order, for the next call.
std::vector<WatchEvent> Recorder::Take(WatchPeer& watcher, std::uint32_t waitMs) {
    std::vector<WatchEvent> events;
    std::uint64_t missed = 0;
    {
        UniqueLock lock(watcher.mutex);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::min<std::uint32_t>(waitMs, 1000));
        // The loop guards against waking without cause. Events already counted as missed end the
        // wait too, so that the gap is reported at once.
        while (watcher.events.empty() && watcher.missed == 0 &&
               watcher.added.wait_until(lock.Native(), until) != std::cv_status::timeout) {
        }
        const auto batched = std::chrono::steady_clock::now() + kWatchBatchWait;
        // Skipped when the buffer is still empty or already holds a full batch; otherwise it lasts
        // until the batch is full or its time is up.
        while (!watcher.events.empty() && watcher.events.size() < kWatchBatch &&
               watcher.added.wait_until(lock.Native(), batched) != std::cv_status::timeout) {
        }
        // One reply holds kWatchReplyBytes (or one larger event), well
        // within a frame.
        std::size_t taken = 0;
        while (!watcher.events.empty() &&
               (events.empty() || taken + EventBytes(watcher.events.front()) <= kWatchReplyBytes)) {
            taken += EventBytes(watcher.events.front());
            // Takes off exactly what Publish added for this event, the request and reply alone;
            // any difference would build up and shift the buffer's limit.
            watcher.bytes -=
                watcher.events.front().request.size() + watcher.events.front().reply.size();
            events.push_back(std::move(watcher.events.front()));
            watcher.events.pop_front();
        }
        // While events are left over, the missed count is kept for a later reply, so that the gap
        // is told after the events that were kept.
        if (watcher.events.empty()) {
            missed = std::exchange(watcher.missed, 0);
        }
    }
    if (missed > 0) {
        WatchEvent gap;
        gap.kind = WatchEvent::Kind::kMissed;
        gap.timeUs = NowUs();
        gap.missed = missed;
        events.push_back(std::move(gap));
    }
    return events;
}

std::string ServerVersion() {
    MutexLock lock(versionMutex);
    return *serverVersion;
}

// A server registered again under the same name gets the same recorder, so its statistics and
// connection ids carry on. It must be made as a shared pointer, because Opened and AdmitWatcher
// call shared_from_this.
std::shared_ptr<Recorder> RecorderFor(const std::string& serverName) {
    static Mutex mutex;
    // Never destroyed: connections held in statics may close during exit.
    static auto* recorders = new std::map<std::string, std::shared_ptr<Recorder>>;
    MutexLock lock(mutex);
    auto& recorder = (*recorders)[serverName];
    if (!recorder) {
        recorder = std::make_shared<Recorder>(serverName);
    }
    return recorder;
}

}  // namespace detail

}  // namespace trevik::proglibs::ipc2
