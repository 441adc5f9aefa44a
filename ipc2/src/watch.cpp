#include "watch.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <vemtrace/vemtrace.h>

#include "ipc2/marshallers.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2 {

namespace {

std::atomic<int> watchersAllowed{-1};  // -1: as the environment says

std::mutex versionMutex;
std::string& ServerVersion() {
    static auto* version = new std::string;  // never destroyed: read until the end
    return *version;
}

bool WatchersAllowed() {
    int allowed = watchersAllowed.load();
    if (allowed < 0) {
        const char* value = std::getenv("IPC2_WATCHERS");
        allowed = value && (std::strcmp(value, "off") == 0 || std::strcmp(value, "0") == 0) ? 0 : 1;
    }
    return allowed == 1;
}

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A watcher's requests and the server's replies: a kind byte, then
// fixed-size integers least significant byte first and texts and byte
// strings after a 4-byte length.
enum class Ask : std::uint8_t { kInfo = 1, kEvents = 2, kStats = 3 };

class Out {
  public:
    template <class T>
    void Int(T value) {
        const auto v = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void Text(const std::string& text) { Blob(text.data(), text.size()); }
    void Blob(const void* data, std::size_t n) {
        Int(static_cast<std::uint32_t>(n));
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<std::uint8_t> bytes;
};

// Reads what Out wrote; StreamUnderflow when the bytes end early, so a
// length is never trusted beyond the bytes that are there.
class In {
  public:
    explicit In(ByteStream& stream) : stream_(stream) {}
    template <class T>
    T Int() {
        const std::uint8_t* p = stream_.Read(sizeof(T));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        }
        return static_cast<T>(v);
    }
    std::string Text() {
        const auto n = Int<std::uint32_t>();
        const auto* p = stream_.Read(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::uint8_t> Blob() {
        const auto n = Int<std::uint32_t>();
        const auto* p = stream_.Read(n);
        return std::vector<std::uint8_t>(p, p + n);
    }

  private:
    ByteStream& stream_;
};

std::size_t Bucket(std::uint64_t us) {
    us = std::min<std::uint64_t>(us, (std::uint64_t{1} << 40) - 1);
    if (us < 16) {
        return static_cast<std::size_t>(us);
    }
    const int e = std::bit_width(us) - 1;
    const std::uint64_t m = (us >> (e - 3)) & 7;
    return 16 + static_cast<std::size_t>(e - 4) * 8 + static_cast<std::size_t>(m);
}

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

std::size_t EventBytes(const WatchEvent& e) {
    return 64 + e.peer.size() + e.request.size() + e.reply.size();
}

void WriteEvent(Out& out, const WatchEvent& e) {
    out.Int(static_cast<std::uint8_t>(e.kind));
    out.Int(e.timeUs);
    out.Int(e.connection);
    out.Text(e.peer);
    out.Int(e.objectId);
    out.Int(e.methodId);
    out.Blob(e.request.data(), e.request.size());
    out.Blob(e.reply.data(), e.reply.size());
    out.Int(e.durationUs);
    out.Int(static_cast<std::uint8_t>(e.outcome));
    out.Int(e.missed);
}

WatchEvent ReadEvent(In& in) {
    WatchEvent e;
    e.kind = static_cast<WatchEvent::Kind>(in.Int<std::uint8_t>());
    e.timeUs = in.Int<std::int64_t>();
    e.connection = in.Int<std::uint64_t>();
    e.peer = in.Text();
    e.objectId = in.Int<std::int32_t>();
    e.methodId = in.Int<std::int32_t>();
    e.request = in.Blob();
    e.reply = in.Blob();
    e.durationUs = in.Int<std::uint32_t>();
    e.outcome = static_cast<WatchEvent::Outcome>(in.Int<std::uint8_t>());
    e.missed = in.Int<std::uint64_t>();
    return e;
}

}  // namespace

void SetWatchersAllowed(bool allowed) {
    watchersAllowed.store(allowed ? 1 : 0);
}

void SetServerVersion(const std::string& version) {
    std::lock_guard lock(versionMutex);
    ServerVersion() = version;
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
        std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(watchers_.load()) >= kMaxWatchers) {
        refusal = "the server has " + std::to_string(kMaxWatchers) + " watchers attached already";
        return nullptr;
    }
    watchers_.fetch_add(1);
    peers_[record->id] = record;
    return record;
}

void Recorder::Closed(WatchPeer& peer) {
    {
        std::lock_guard lock(mutex_);
        peers_.erase(peer.id);
        if (peer.watcher) {
            watchers_.fetch_sub(1);
        }
    }
    if (peer.watcher) {
        std::lock_guard lock(peer.mutex);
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

void RequestIds(const ByteStream& request, std::int32_t& objectId, std::int32_t& methodId) {
    const auto in = request.Bytes();
    objectId = methodId = -1;
    if (in.size() >= 9) {
        std::memcpy(&objectId, in.data(), 4);
        std::memcpy(&methodId, in.data() + 5, 4);
    }
}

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
    Method& method =
        methods_[std::min<std::size_t>(static_cast<std::uint32_t>(methodId), kMethods - 1)];
    method.count.fetch_add(1, std::memory_order_relaxed);
    if (failed) {
        method.failures.fetch_add(1, std::memory_order_relaxed);
    }
    method.bytesIn.fetch_add(in.size(), std::memory_order_relaxed);
    method.bytesOut.fetch_add(reply ? reply->Bytes().size() : 0, std::memory_order_relaxed);
    method.buckets[Bucket(us)].fetch_add(1, std::memory_order_relaxed);
    for (auto seen = method.maxUs.load(std::memory_order_relaxed);
         us > seen && !method.maxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed);) {
    }
    if (peer) {
        peer->calls.fetch_add(1, std::memory_order_relaxed);
    }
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
    event.durationUs = static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX));
    Publish(event);
}

// Into every watcher's buffer; one that is full counts the event instead, so
// that a watcher that reads nothing costs the server no more memory or time.
void Recorder::Publish(const WatchEvent& event) {
    if (!Watched()) {
        return;
    }
    std::vector<std::shared_ptr<WatchPeer>> watchers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, weak] : peers_) {
            if (auto peer = weak.lock(); peer && peer->watcher) {
                watchers.push_back(std::move(peer));
            }
        }
    }
    const std::size_t bytes = event.request.size() + event.reply.size();
    for (const auto& watcher : watchers) {
        std::lock_guard lock(watcher->mutex);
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

std::shared_ptr<ByteStream> Recorder::Answer(WatchPeer& watcher, const ByteStream& request,
                                             const std::string& checksum,
                                             const std::vector<std::string>& moduleNames) {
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
            out.Text(Connector::TlsListenAddress(name_));
            out.Int(startedUs_);
            std::lock_guard lock(mutex_);
            const auto watchers = static_cast<std::uint64_t>(watchers_.load());
            out.Int(static_cast<std::uint64_t>(peers_.size()) - watchers);
            out.Int(watchers);
            std::lock_guard versionLock(versionMutex);
            out.Text(ServerVersion());
            break;
        }
        case Ask::kEvents: {
            std::uint32_t waitMs = 0;
            if (bytes.size() >= 5) {
                std::memcpy(&waitMs, bytes.data() + 1, 4);
            }
            std::deque<WatchEvent> events;
            std::uint64_t missed = 0;
            {
                std::unique_lock lock(watcher.mutex);
                watcher.added.wait_for(
                    lock, std::chrono::milliseconds(std::min<std::uint32_t>(waitMs, 1000)),
                    [&] { return !watcher.events.empty() || watcher.missed > 0; });
                // One reply holds at most a few MiB, well within a frame.
                std::size_t taken = 0;
                while (!watcher.events.empty() &&
                       (events.empty() ||
                        taken + EventBytes(watcher.events.front()) <= kWatchReplyBytes)) {
                    taken += EventBytes(watcher.events.front());
                    watcher.bytes -=
                        watcher.events.front().request.size() + watcher.events.front().reply.size();
                    events.push_back(std::move(watcher.events.front()));
                    watcher.events.pop_front();
                }
                if (watcher.events.empty()) {
                    missed = std::exchange(watcher.missed, 0);
                }
            }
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
            std::vector<std::shared_ptr<WatchPeer>> clients;
            {
                std::lock_guard lock(mutex_);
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

void TraceRuntimeAt(int level, int line, const char* function, const std::string& text) {
    if (trace_enabled(level) != 0) {
        vem_trc_log("ipc2", line, function, "IPC2", vem_trc_msg("%s", text.c_str()));
    }
}

std::shared_ptr<Recorder> RecorderFor(const std::string& serverName) {
    static std::mutex mutex;
    // Never destroyed: connections held in statics may close during exit.
    static auto* recorders = new std::map<std::string, std::shared_ptr<Recorder>>;
    std::lock_guard lock(mutex);
    auto& recorder = (*recorders)[serverName];
    if (!recorder) {
        recorder = std::make_shared<Recorder>(serverName);
    }
    return recorder;
}

}  // namespace detail

// ---------------------------------------------------------------- watcher

namespace {

class WatchConnector final : public Connector {
  public:
    std::shared_ptr<ConnectionHandler> Open(const std::string& serverName) {
        return ConnectImpl(serverName, detail::kWatcherHello, {});
    }
};

}  // namespace

struct Watcher::State {
    std::shared_ptr<WatchConnector> connector;
    std::shared_ptr<ConnectionHandler> connection;

    // The server's reply to `ask`, or empty when the connection is lost.
    std::shared_ptr<ByteStream> Ask(const Out& ask) {
        auto request = std::make_shared<ByteStream>(ask.bytes.size());
        request->Write(ask.bytes.data(), ask.bytes.size());
        return connection->Send(std::move(request), true);
    }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
    if (state_ && state_->connection) {
        state_->connection->Close();
    }
}

std::unique_ptr<Watcher> Watcher::Attach(const std::string& serverName,
                                         const TransportOptions& options) {
    auto state = std::make_unique<State>();
    state->connector = std::make_shared<WatchConnector>();
    state->connector->SetTransportOptions(options);
    state->connection = state->connector->Open(serverName);
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

bool Watcher::Info(WatchServerInfo& info) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kInfo));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    try {
        In in(*reply);
        info.pid = in.Int<std::uint32_t>();
        info.uid = in.Int<std::uint32_t>();
        info.checksum = in.Text();
        const auto modules = in.Int<std::uint32_t>();
        info.moduleNames.clear();
        for (std::uint32_t i = 0; i < modules && reply->Remaining() > 0; ++i) {
            info.moduleNames.push_back(in.Text());
        }
        info.tlsAddress = in.Text();
        info.startedUs = in.Int<std::int64_t>();
        info.connectionsNow = in.Int<std::uint64_t>();
        info.watchers = in.Int<std::uint64_t>();
        info.version = in.Text();
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

bool Watcher::Stats(WatchStats& stats) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kStats));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    try {
        In in(*reply);
        stats = {};
        stats.startedUs = in.Int<std::int64_t>();
        stats.connectionsNow = in.Int<std::uint64_t>();
        stats.connectionsTotal = in.Int<std::uint64_t>();
        const auto operations = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < operations && reply->Remaining() > 0; ++i) {
            WatchOperationStats op;
            op.methodId = in.Int<std::int32_t>();
            op.count = in.Int<std::uint64_t>();
            op.failures = in.Int<std::uint64_t>();
            op.bytesIn = in.Int<std::uint64_t>();
            op.bytesOut = in.Int<std::uint64_t>();
            op.p50Us = in.Int<std::uint64_t>();
            op.p99Us = in.Int<std::uint64_t>();
            op.maxUs = in.Int<std::uint64_t>();
            stats.operations.push_back(op);
        }
        const auto connections = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < connections && reply->Remaining() > 0; ++i) {
            WatchConnectionStats c;
            c.id = in.Int<std::uint64_t>();
            c.peer = in.Text();
            c.sinceUs = in.Int<std::int64_t>();
            c.calls = in.Int<std::uint64_t>();
            c.inFlight = in.Int<std::uint64_t>();
            stats.connections.push_back(std::move(c));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

bool Watcher::Next(std::vector<WatchEvent>& events, std::chrono::milliseconds wait) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kEvents));
    ask.Int(static_cast<std::uint32_t>(std::clamp<std::int64_t>(wait.count(), 0, 1000)));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    events.clear();
    try {
        In in(*reply);
        const auto count = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && reply->Remaining() > 0; ++i) {
            events.push_back(ReadEvent(in));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

}  // namespace trevik::proglibs::ipc2
