/*
 * Keeps a recorder for each server name, with its open connections and the figures of its calls,
 * and answers the watchers that ask for them. Opened and AdmitWatcher enter a peer in peers_ and
 * Closed takes it out. Call updates the atomic figures of a method and, while Watched() holds,
 * builds an event; Publish offers that to the buffer of every attached watcher, from which Answer
 * drains it. mutex_ guards the map of peers, and a watcher's own mutex guards its buffer; Publish
 * lets go of the first before it takes the second.
 */
#include "watch.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ipc2/marshallers.h"
#include "watch_wire.h"

namespace trevik::proglibs::ipc2 {

namespace {

using namespace detail::watch_wire;

std::atomic<int> watchersAllowed{-1};  // -1: as the environment says

// Answer takes this while it holds a recorder's mutex_, so code that holds versionMutex must not
// go on to lock a recorder.
detail::Mutex versionMutex;
// Never destroyed: read until the end.
std::string* const serverVersion GUARDED_BY(versionMutex) = new std::string;

// A value set by SetWatchersAllowed wins over the environment. Until one is set, the variable is
// read anew on each call; unset, or anything but exactly "off" or "0", it allows watchers.
bool WatchersAllowed() {
    int allowed = watchersAllowed.load();
    if (allowed < 0) {
        const char* value = std::getenv("IPC2_WATCHERS");
        allowed = value && (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) ? 0 : 1;
    }
    return allowed == 1;
}

// Wall-clock time, for the timestamps that watchers are shown. It can jump when the clock is set,
// so Call measures durations with steady_clock instead.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Maps a duration to a histogram bucket: below 16 us each value has its own, above that each power
// of two is split into eight. For 100 us, e is 6 and m is (100 >> 3) & 7 = 4, so the index is 16 +
// 2 * 8 + 4 = 36. The cap at 2^40 - 1 makes 303 the highest index.
std::size_t Bucket(std::uint64_t us) {
    us = std::min<std::uint64_t>(us, (std::uint64_t{1} << 40) - 1);
    if (us < 16) {
        return static_cast<std::size_t>(us);
    }
    const int e = std::bit_width(us) - 1;
    const std::uint64_t m = (us >> (e - 3)) & 7;
    return 16 + static_cast<std::size_t>(e - 4) * 8 + static_cast<std::size_t>(m);
}

// The inverse of Bucket: the largest duration that falls into the bucket. Index 36 gives e = 6 and
// m = 4, hence (13 << 3) - 1 = 103, as the bucket holds 96 to 103 us. Both functions must change
// together.
std::uint64_t BucketTop(std::size_t index) {
    if (index < 16) {
        return index;
    }
    const std::size_t e = (index - 16) / 8 + 4;
    const std::uint64_t m = (index - 16) % 8;
    return ((9 + m) << (e - 3)) - 1;
}

// A watcher's reply of events stays below this (beside a single larger event).
constexpr std::size_t kWatchReplyBytes = 4 * 1024 * 1024;

// An estimate for limiting a reply, with a flat 64 bytes for each event so that events without any
// content count too. A peer name of 10 bytes, a request of 100 and a reply of 200 make 374.
std::size_t EventBytes(const WatchEvent& e) {
    return 64 + e.peer.size() + e.request.size() + e.reply.size();
}

}  // namespace

void SetWatchersAllowed(bool allowed) {
    watchersAllowed.store(allowed ? 1 : 0);
}

void SetServerVersion(const std::string& version) {
    detail::MutexLock lock(versionMutex);
    *serverVersion = version;
}

namespace detail {

Recorder::Recorder(std::string name) : name_(std::move(name)), startedUs_(NowUs()) {}

std::shared_ptr<WatchPeer> Recorder::Opened(const std::string& peer) {
    auto record = std::make_shared<WatchPeer>();
    record->recorder = shared_from_this();
    record->id = nextId_.fetch_add(1);
    record->peer = peer;
    record->sinceUs = NowUs();
    total_.fetch_add(1);
    {
        // The lock ends with this block, since Publish below takes mutex_ itself.
        MutexLock lock(mutex_);
        peers_[record->id] = record;
    }
    WatchEvent event;
    event.kind = WatchEvent::Kind::kOpened;
    event.timeUs = record->sinceUs;
    event.connection = record->id;
    event.peer = peer;
    Publish(event);
    return record;
}

// Returns null and fills in refusal when watchers are not allowed or their places are taken.
// Unlike Opened, it neither adds to total_ nor publishes an event, so watchers do not show up as
// client connections.
std::shared_ptr<WatchPeer> Recorder::AdmitWatcher(const std::string& peer, std::string& refusal) {
    if (!WatchersAllowed()) {
        refusal = "the server refuses watchers";
        return nullptr;
    }
    auto record = std::make_shared<WatchPeer>();
    record->recorder = shared_from_this();
    record->id = nextId_.fetch_add(1);
    record->peer = peer;
    record->sinceUs = NowUs();
    record->watcher = true;
    // The test of the limit and the increment happen under one lock; otherwise two watchers
    // arriving together could both take the last place.
    MutexLock lock(mutex_);
    if (static_cast<std::size_t>(watchers_.load()) >= kMaxWatchers) {
        refusal = "the server has " + std::to_string(kMaxWatchers) + " watchers attached already";
        return nullptr;
    }
    watchers_.fetch_add(1);
    peers_[record->id] = record;
    return record;
}

// Undoes Opened or AdmitWatcher. The count of watchers falls under the same lock as the map entry
// goes, so that Answer can subtract one from the other. Only a client's end is published as an
// event.
void Recorder::Closed(WatchPeer& peer) {
    {
        MutexLock lock(mutex_);
        peers_.erase(peer.id);
        if (peer.watcher) {
            watchers_.fetch_sub(1);
        }
    }
    if (peer.watcher) {
        MutexLock lock(peer.mutex);
        peer.added.notify_all();
        return;
    }
    WatchEvent event;
    event.kind = WatchEvent::Kind::kClosed;
    event.timeUs = NowUs();
    event.connection = peer.id;
    event.peer = peer.peer;
    Publish(event);
}

// The object id is read from bytes 0 to 3 and the method id from bytes 5 to 8; byte 4 is skipped.
// A request shorter than 9 bytes leaves both at -1.
void RequestIds(const ByteStream& request, std::int32_t& objectId, std::int32_t& methodId) {
    const auto in = request.Bytes();
    objectId = methodId = -1;
    if (in.size() >= 9) {
        std::memcpy(&objectId, in.data(), 4);
        std::memcpy(&methodId, in.data() + 5, 4);
    }
}

// Runs for every call, so the figures are relaxed atomics and no lock is taken unless an event is
// published. Both peer and reply may be null: the event then carries connection 0 or an empty
// reply.
void Recorder::Call(WatchPeer* peer, const ByteStream& request, const ByteStream* reply,
                    bool failed, std::chrono::steady_clock::time_point start) {
    const auto us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    const auto in = request.Bytes();
    std::int32_t objectId = 0;
    std::int32_t methodId = 0;
    RequestIds(request, objectId, methodId);
    // The unsigned cast turns a negative id into a huge one: -1 becomes 4294967295 and is cut to
    // kMethods - 1. The last slot thus gathers the calls of every id that is negative or too
    // large, and the index stays in range.
    Method& method =
        methods_[std::min<std::size_t>(static_cast<std::uint32_t>(methodId), kMethods - 1)];
    method.count.fetch_add(1, std::memory_order_relaxed);
    if (failed) {
        method.failures.fetch_add(1, std::memory_order_relaxed);
    }
    method.bytesIn.fetch_add(in.size(), std::memory_order_relaxed);
    method.bytesOut.fetch_add(reply ? reply->Bytes().size() : 0, std::memory_order_relaxed);
    method.buckets[Bucket(us)].fetch_add(1, std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop ends once this duration is stored or another thread has stored one at least as
    // large.
    for (auto seen = method.maxUs.load(std::memory_order_relaxed);
         us > seen && !method.maxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed);) {
    }
    if (peer) {
        peer->calls.fetch_add(1, std::memory_order_relaxed);
    }
    // Copying the request and the reply is the costly part, so it is left out when nobody would
    // receive the event.
    if (!Watched()) {
        return;
    }
    WatchEvent event;
    event.timeUs = NowUs();
    event.connection = peer ? peer->id : 0;
    if (peer) {
        event.peer = peer->peer;
    }
    event.objectId = objectId;
    event.methodId = methodId;
    event.request.assign(in.begin(), in.end());
    if (reply) {
        const auto out = reply->Bytes();
        event.reply.assign(out.begin(), out.end());
    }
    if (failed) {
        event.outcome = WatchEvent::Outcome::kNoReply;
    }
    // Durations beyond 32 bits, about 71 minutes, are held at the maximum rather than wrapping
    // round to a small number.
    event.durationUs = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
    Publish(event);
}

// Into every watcher's buffer; one that is full counts the event instead, so
// that a watcher that reads nothing costs the server no more memory or time.
void Recorder::Publish(const WatchEvent& event) {
    if (!Watched()) {
        return;
    }
    // The shared pointers keep the watchers alive after mutex_ is released. Copying the event into
    // their buffers then holds up neither new connections nor closing ones.
    std::vector<std::shared_ptr<WatchPeer>> watchers;
    {
        MutexLock lock(mutex_);
        for (const auto& [id, weak] : peers_) {
            if (auto peer = weak.lock(); peer && peer->watcher) {
                watchers.push_back(std::move(peer));
            }
        }
    }
    // Only the payloads are counted here. Answer must subtract the same sum when it takes an event
    // out, or the watcher's total drifts.
    const std::size_t bytes = event.request.size() + event.reply.size();
    for (const auto& watcher : watchers) {
        MutexLock lock(watcher->mutex);
        // Three limits apply: the number of buffered events, the payload of a single event and the
        // payloads together. An event over the second is counted as missed even when the buffer is
        // empty; it is never cut short.
        if (watcher->events.size() >= kWatchBufferEvents || bytes > kWatchEventBytes ||
            watcher->bytes + bytes > kWatchBufferBytes) {
            ++watcher->missed;
            continue;
        }
        watcher->events.push_back(event);
        watcher->bytes += bytes;
        watcher->added.notify_one();
    }
}

// Handles one request, whose first byte selects the question. An empty request or an unknown first
// byte gives null. The order of the writes in each case is the reply's format, so a change here
// needs the same change in whatever reads it.
std::shared_ptr<ByteStream> Recorder::Answer(WatchPeer& watcher, const ByteStream& request,
                                             const std::string& checksum,
                                             const std::vector<std::string>& moduleNames,
                                             const std::function<std::string()>& tlsAddress) {
    const auto bytes = request.Bytes();
    if (bytes.empty()) {
        return nullptr;
    }
    Out out;
    switch (static_cast<Ask>(bytes[0])) {
        case Ask::kInfo: {
            out.Int(static_cast<std::uint32_t>(::getpid()));
            out.Int(static_cast<std::uint32_t>(::getuid()));
            out.Text(checksum);
            out.Int(static_cast<std::uint32_t>(moduleNames.size()));
            for (const std::string& name : moduleNames) {
                out.Text(name);
            }
            // The callback runs before mutex_ is taken, so that code from outside the recorder
            // does not run under its lock.
            out.Text(tlsAddress ? tlsAddress() : std::string());
            out.Int(startedUs_);
            // peers_ holds clients and watchers alike, so the clients are the difference of the
            // two numbers. Both are read under one lock: with 7 entries and 2 watchers, 5
            // connections are reported.
            MutexLock lock(mutex_);
            const auto watchers = static_cast<std::uint64_t>(watchers_.load());
            out.Int(static_cast<std::uint64_t>(peers_.size()) - watchers);
            out.Int(watchers);
            MutexLock versionLock(versionMutex);
            out.Text(*serverVersion);
            break;
        }
        case Ask::kEvents: {
            // A request without the four bytes of waiting time is answered at once with whatever
            // is buffered.
            std::uint32_t waitMs = 0;
            if (bytes.size() >= 5) {
                std::memcpy(&waitMs, bytes.data() + 1, 4);
            }
            std::deque<WatchEvent> events;
            std::uint64_t missed = 0;
            {
                UniqueLock lock(watcher.mutex);
                // The deadline is fixed before the loop, so wakeups that bring nothing do not
                // lengthen the wait. Whatever the watcher asks for, it waits one second at most.
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(std::min<std::uint32_t>(waitMs, 1000));
                while (watcher.events.empty() && watcher.missed == 0 &&
                       watcher.added.wait_until(lock.Native(), until) != std::cv_status::timeout) {
                }
                // One reply holds at most a few MiB, well within a frame.
                std::size_t taken = 0;
                // The first event is taken whatever its size; without that exception, one above
                // the limit would stay at the front for good and block those behind it.
                while (!watcher.events.empty() &&
                       (events.empty() ||
                        taken + EventBytes(watcher.events.front()) <= kWatchReplyBytes)) {
                    taken += EventBytes(watcher.events.front());
                    // The sizes must be read before the event is moved from, as the move may leave
                    // its contents empty.
                    watcher.bytes -=
                        watcher.events.front().request.size() + watcher.events.front().reply.size();
                    events.push_back(std::move(watcher.events.front()));
                    watcher.events.pop_front();
                }
                // The number of missed events is reported, and reset, only by the reply that
                // empties the buffer. Until then it stays for a later request.
                if (watcher.events.empty()) {
                    missed = std::exchange(watcher.missed, 0);
                }
            }
            // The count includes the extra kMissed entry written after the events: three events
            // and a gap give 4.
            out.Int(static_cast<std::uint32_t>(events.size() + (missed > 0 ? 1 : 0)));
            for (const WatchEvent& event : events) {
                WriteEvent(out, event);
            }
            if (missed > 0) {
                WatchEvent gap;
                gap.kind = WatchEvent::Kind::kMissed;
                gap.timeUs = NowUs();
                gap.missed = missed;
                WriteEvent(out, gap);
            }
            break;
        }
        case Ask::kStats: {
            out.Int(startedUs_);
            // The clients are collected under the lock and written after it is released; the
            // shared pointers keep them valid until then.
            std::vector<std::shared_ptr<WatchPeer>> clients;
            {
                MutexLock lock(mutex_);
                for (const auto& [id, weak] : peers_) {
                    if (auto peer = weak.lock(); peer && !peer->watcher) {
                        clients.push_back(std::move(peer));
                    }
                }
            }
            out.Int(static_cast<std::uint64_t>(clients.size()));
            out.Int(total_.load());
            std::uint32_t called = 0;
            for (const Method& m : methods_) {
                called += m.count.load() > 0 ? 1 : 0;
            }
            out.Int(called);
            for (std::size_t id = 0; id < kMethods; ++id) {
                const Method& m = methods_[id];
                const std::uint64_t count = m.count.load();
                if (count == 0) {
                    continue;
                }
                // Finds the bucket in which the running sum first reaches half, or 99 percent, of
                // the calls. With 10 calls, p50 is the bucket of the 5th and p99 that of the 10th.
                // Multiplying instead of dividing keeps the comparison exact.
                std::uint64_t p50 = 0;
                std::uint64_t p99 = 0;
                std::uint64_t seen = 0;
                for (std::size_t b = 0; b < kBuckets; ++b) {
                    const std::uint64_t before = seen;
                    seen += m.buckets[b].load();
                    if (before * 2 < count && seen * 2 >= count) {
                        p50 = BucketTop(b);
                    }
                    if (before * 100 < count * 99 && seen * 100 >= count * 99) {
                        p99 = BucketTop(b);
                    }
                }
                const std::uint64_t max = m.maxUs.load();
                // A bucket's top can lie above every duration measured: a single call of 100 us
                // falls into the bucket that ends at 103, and the maximum brings the result back
                // to 100.
                p50 = std::min(p50, max);
                p99 = std::min(p99, max);
                out.Int(static_cast<std::int32_t>(id));
                out.Int(count);
                out.Int(m.failures.load());
                out.Int(m.bytesIn.load());
                out.Int(m.bytesOut.load());
                out.Int(p50);
                out.Int(p99);
                out.Int(max);
            }
            out.Int(static_cast<std::uint32_t>(clients.size()));
            for (const auto& peer : clients) {
                out.Int(peer->id);
                out.Text(peer->peer);
                out.Int(peer->sinceUs);
                out.Int(peer->calls.load());
                out.Int(peer->inFlight.load());
            }
            break;
        }
        default:
            return nullptr;
    }
    (void)watcher;
    auto reply = std::make_shared<ByteStream>(out.bytes.size());
    reply->Write(out.bytes.data(), out.bytes.size());
    return reply;
}

// Returns the one recorder of the name in this process, made on first use. The map keeps it from
// then on, so a name that is registered again continues with the same figures and start time.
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
