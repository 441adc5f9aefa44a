// The server side of a framed connection: the handshake with one accepted
// client, then the scheduling of its requests on the connection's threads.

#include "framed_connection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ipc2/byte_stream.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;
using wire::FrameKind;

constexpr const char* kServe = "trevik::proglibs::ipc2::Connection::Serve";

class FramedServerConnection;

// Every thread that serves a connection in this process. Each is joined once
// it ended (by the next to start, or at exit); at a normal exit the
// connections still served are shut down and their threads waited for, for
// at most kExitWait, so that none runs on while the process takes its
// libraries down (the TLS library's clean-up among them). Never destroyed:
// used at exit.
class ServingThreads {
  public:
    static ServingThreads& Instance() {
        static auto* threads = new ServingThreads;
        return *threads;
    }

    // Runs `serve` on a thread of its own, for `connection`. std::system_error
    // when there is none to be had.
    void Start(const std::shared_ptr<FramedServerConnection>& connection,
               std::function<void()> serve) EXCLUDES(mutex_);
    // Joins the threads that ended; called holding no lock, since those
    // threads may still be letting their connections go.
    void JoinEnded() EXCLUDES(mutex_);
    // At exit: shuts the connections down and waits for their threads.
    void ShutDown() EXCLUDES(mutex_);

  private:
    static constexpr std::chrono::seconds kExitWait{2};

    struct Running {
        std::thread thread;
        std::weak_ptr<FramedServerConnection> connection;
    };

    void Ended(std::uint64_t id) EXCLUDES(mutex_);
    bool OthersRunning(std::thread::id self) const REQUIRES(mutex_) {
        return std::any_of(running_.begin(), running_.end(), [self](const auto& item) {
            return item.second.thread.get_id() != self;
        });
    }

    const pid_t owner_ = ::getpid();
    mutable Mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t last_ GUARDED_BY(mutex_) = 0;
    std::map<std::uint64_t, Running> running_ GUARDED_BY(mutex_);
    std::vector<std::thread> ended_ GUARDED_BY(mutex_);
    bool shutDown_ GUARDED_BY(mutex_) = false;
};

void ShutDownServingThreadsAtExit() {
    ServingThreads::Instance().ShutDown();
}

void Refuse(Channel& channel, const std::string& reason) {
    const std::vector<std::uint8_t> payload = EncodeRefusal(reason);
    WriteFrame(channel, FrameKind::kRefused, 0, payload.data(), payload.size());
}

class FramedServerConnection final : public ServingConnection, private FrameReader::Admission {
  public:
    FramedServerConnection(std::unique_ptr<Channel> channel,
                           std::shared_ptr<const Registration> server, AdmittedClient admitted)
        : ServingConnection(std::move(server)),
          channel_(std::move(channel)),
          admitted_(std::move(admitted)),
          admission_(*admitted_.admission),
          reader_(wire::kMaxHandshakeFrame, std::make_shared<BufferPool>(KeptBufferBytesOf(
                                                Server().options.keptBufferBytes, kServe))) {
        KeepBuffers(reader_.Pool());  // replies are encoded into buffers of the same pool
    }
    ~FramedServerConnection() override {
        LeavePending();
        LeaveEstablished();
    }

    // Counts this connection among the handshakes under way; the oldest of
    // them when that makes more than `limit`, to be dropped, with its peer.
    std::shared_ptr<FramedServerConnection> EnterPending(std::size_t limit,
                                                         std::string& oldestPeer) {
        PendingHandshakes::Entry entry;
        entry.source = admitted_.source;
        entry.peer = channel_->PeerName();
        entry.owner = weak_from_this();
        entry.owned = true;
        PendingHandshakes::Dropped dropped;
        pendingId_ = admission_.handshakes.Enter(std::move(entry), {limit, 0}, dropped);
        oldestPeer = std::move(dropped.peer);
        return std::static_pointer_cast<FramedServerConnection>(dropped.owner);
    }

    void Close() override {
        if (!MarkClosed()) {
            return;
        }
        channel_->Shutdown();
        {
            MutexLock lock(mutex_);
            turn_.notify_all();  // the waiting threads end
        }
        {
            MutexLock lock(admission_.mutex);
            admission_.released.notify_all();  // a reader waiting for bytes ends
        }
        ConnectionHandler::Close();  // releases every stub, tells the listeners
        // Its place is free before its end is told, so that a client that
        // sees it closed may take the place at once.
        LeaveEstablished();
        TellDisconnected();
    }

    void LeaveEstablished() {
        if (established_.exchange(false)) {
            admission_.Disestablish();
        }
    }

    void Start() {
        SetThreads(1);
        try {
            ServingThreads::Instance().Start(Self(), [self = Self()] { self->RunFirst(); });
        } catch (const std::system_error&) {
            SetThreads(0);
            if (MayReport("no thread")) {
                WarnRuntime(__LINE__, kServe, "Dropped the client %s: no thread to serve it",
                            channel_->PeerName().c_str());
            }
            Close();
        }
    }

    // Ends the connection's reading (at exit): its threads close it.
    void ShutDown() { channel_->Shutdown(); }

    // Whether a report of `reason` on this peer may be written now; a peer
    // that fails in a loop gets a few lines and then one summary.
    bool MayReport(const char* reason) {
        return admitted_.reports->Admit(reason, admitted_.source);
    }

  private:
    std::string PeerProgram() const override { return channel_->PeerProgram(); }
    std::string PeerSource(const std::string&) const override { return channel_->PeerSource(); }

    std::shared_ptr<FramedServerConnection> Self() {
        return std::static_pointer_cast<FramedServerConnection>(shared_from_this());
    }

    void RunFirst() {
        ServingThreads::Instance().JoinEnded();
        const bool ready = Handshake();
        LeavePending();
        if (ready) {
            if (Server().events.opened) {
                Server().events.opened(shared_from_this());
            }
            ServeRequests();
        } else {
            Close();
        }
        ThreadDone();
    }

    void RunMore() {
        ServingThreads::Instance().JoinEnded();
        ServeRequests();
        ThreadDone();
        admission_.GiveThread();
    }

    void SetThreads(std::size_t threads) {
        MutexLock lock(mutex_);
        threads_ = threads;
    }

    void ThreadDone() {
        MutexLock lock(mutex_);
        --threads_;
    }

    bool Handshake() {
        const Registration& server = Server();
        const std::vector<std::uint8_t> welcome =
            Encode(Welcome{kHighestTransportVersion, server.checksum, server.moduleNames});
        if (!WriteFrame(*channel_, FrameKind::kWelcome, 0, welcome.data(), welcome.size())) {
            return false;
        }

        FrameReader::Frame hello;
        const auto status =
            reader_.Read(*channel_, hello, DeadlineAfter(server.options.handshakeTimeout));
        if (status == FrameReader::Status::kTimedOut) {
            if (MayReport("no handshake in time")) {
                WarnRuntime(__LINE__, kServe, "Dropped the client %s: no handshake within %lld ms",
                            channel_->PeerName().c_str(),
                            static_cast<long long>(server.options.handshakeTimeout.count()));
            }
            return false;
        }
        if (status == FrameReader::Status::kLost) {
            return false;  // gone before saying anything: nothing to report
        }
        std::optional<Hello> said;
        if (status == FrameReader::Status::kFrame && hello.header.kind == FrameKind::kHello) {
            said = DecodeHello(hello.Bytes());
        }
        if (!said) {
            if (MayReport("not a handshake")) {
                WarnRuntime(__LINE__, kServe,
                            "Dropped the client %s: what it sent is not a handshake",
                            channel_->PeerName().c_str());
            }
            return false;
        }
        const std::string& checksum = said->checksum;
        if (!checksum.empty() && !server.checksum.empty() && checksum != server.checksum) {
            if (MayReport("protocol checksum")) {
                WarnRuntime(__LINE__, kServe,
                            "Refused the client %s: its protocol checksum %s differs from %s",
                            channel_->PeerName().c_str(), checksum.c_str(),
                            server.checksum.c_str());
            }
            Refuse(*channel_, "protocol checksum " + server.checksum +
                                  " of the server differs from " + checksum);
            return false;
        }
        // A watcher is admitted by the server's own rules of watching besides
        // those it passed to get here (watch.h).
        if (said->role == HelloRole::kWatcher) {
            std::string refusal;
            if (!WatchAttach(channel_->PeerName(), refusal)) {
                if (MayReport("watcher refused")) {
                    WarnRuntime(__LINE__, kServe, "Refused the watcher %s: %s",
                                channel_->PeerName().c_str(), refusal.c_str());
                }
                Refuse(*channel_, refusal);
                return false;
            }
        }
        // Counted among the established connections only now, so that
        // handshakes under way never take an established one's place.
        if (std::size_t open = 0; !admission_.Establish(server.options, open)) {
            if (MayReport("too many connections")) {
                WarnRuntime(__LINE__, kServe, "Refused the client %s: %zu connections are open",
                            channel_->PeerName().c_str(), open);
            }
            Refuse(*channel_, "the server has too many connections");
            return false;
        }
        established_ = true;
        // A client refused above was never open: its watchers see it no more,
        // and a watcher refused there is not traced as connected.
        if (said->role != HelloRole::kWatcher) {
            WatchOpened(channel_->PeerName());
        } else {
            WatcherAdmitted(channel_->PeerName());
        }
        if (!SayReady(*said)) {
            return false;
        }
        reader_.SetLimit(server.options.maxFrameBytes);
        return true;
    }

    // kReady: on shared memory when the client asked for it and this side
    // allows it, on the socket otherwise (also when no memory could be had).
    bool SayReady(const Hello& said) {
        auto* shared = dynamic_cast<ShmChannel*>(channel_.get());
        if (shared == nullptr || said.version < kSharedMemoryVersion || !said.sharedMemory ||
            said.role != HelloRole::kClient ||
            !SharedMemoryAllowed(Server().options.sharedMemory)) {
            return WriteFrame(*channel_, FrameKind::kReady, 0, nullptr, 0);
        }
        std::string why;
        std::unique_ptr<SharedMapping> mapping = SharedMapping::Create(RingSizes{}, why);
        if (!mapping) {
            if (MayReport("no shared memory")) {
                WarnRuntime(__LINE__, kServe, "The client %s is served on the socket: %s",
                            channel_->PeerName().c_str(), why.c_str());
            }
            return WriteFrame(*channel_, FrameKind::kReady, 0, nullptr, 0);
        }
        const RingSizes sizes = mapping->Sizes();
        const std::vector<std::uint8_t> payload =
            Encode(Ready{true, sizes.requests, sizes.replies});
        const auto header =
            wire::EncodeHeader({static_cast<std::uint32_t>(payload.size()), 0, FrameKind::kReady});
        std::vector<std::uint8_t> frame(header.begin(), header.end());
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (!shared->WriteWithDescriptor(frame.data(), frame.size(), mapping->Descriptor())) {
            return false;
        }
        // The client holds the file now; the mapping keeps the memory.
        mapping->CloseDescriptor();
        shared->StartRings(std::move(mapping), ShmSide::kServer);
        return true;
    }

    void LeavePending() { admission_.handshakes.Leave(pendingId_); }

    // A large request is read only while this connection and the server
    // have room for it in their budgets; until then nothing more is read.
    bool AdmitLarge(std::uint32_t length) override {
        const TransportOptions& options = Server().options;
        bool traced = false;
        UniqueLock lock(admission_.mutex);
        while (!IsClosed()) {
            if (detail::Admission::RequestFits(options, heldBytes_, admission_.heldBytes, length)) {
                heldBytes_ += length;
                admission_.heldBytes += length;
                admittedBytes_ = length;
                return true;
            }
            if (!traced) {
                traced = true;
                TraceRuntime(__LINE__, kServe,
                             "The connection of %s waits to read a request of %u bytes: its "
                             "connection holds %zu, the server %zu",
                             channel_->PeerName().c_str(), length, heldBytes_,
                             admission_.heldBytes);
            }
            admission_.released.wait(lock.Native());
        }
        return false;
    }

    void ReleaseBytes(std::size_t bytes) {
        if (bytes == 0) {
            return;
        }
        MutexLock lock(admission_.mutex);
        heldBytes_ -= bytes;
        admission_.heldBytes -= bytes;
        admission_.released.notify_all();
    }

    // A large reply is made only while this connection and the server have
    // room for it in their reply budgets, and holds its room until it is
    // written or dropped (the returned hold goes with the reply's stream).
    // With nothing held anywhere a reply always has room.
    std::shared_ptr<void> HoldMessageBytes(std::size_t size) override {
        if (size <= FrameReader::kReadChunk) {
            return nullptr;
        }
        const TransportOptions& options = Server().options;
        bool traced = false;
        UniqueLock lock(admission_.mutex);
        replyWaiting_.fetch_add(1);
        // Waits even once the connection is closed: its replies then fail to
        // be written at once and give their room back.
        for (;;) {
            const std::size_t mine = replyBytes_.load();
            const std::size_t everyone = admission_.replyBytes;
            if (detail::Admission::ReplyFits(options, mine, everyone, size)) {
                break;
            }
            if (!traced) {
                traced = true;
                TraceRuntime(__LINE__, kServe,
                             "The connection of %s waits to make a reply of %zu bytes: its "
                             "connection holds %zu in replies not yet written, the server %zu",
                             channel_->PeerName().c_str(), size, mine, everyone);
            }
            admission_.released.wait(lock.Native());
        }
        replyWaiting_.fetch_sub(1);
        replyBytes_.fetch_add(size);
        admission_.replyBytes += size;
        struct Room {
            Room(std::shared_ptr<FramedServerConnection> of, std::size_t bytes)
                : connection(std::move(of)), size(bytes) {}
            Room(const Room&) = delete;
            Room& operator=(const Room&) = delete;
            ~Room() { connection->ReleaseReply(size); }
            const std::shared_ptr<FramedServerConnection> connection;
            const std::size_t size;
        };
        return std::make_shared<Room>(Self(), size);
    }

    void ReleaseReply(std::size_t size) {
        MutexLock lock(admission_.mutex);
        replyBytes_.fetch_sub(size);
        admission_.replyBytes -= size;
        admission_.released.notify_all();
    }

    // A connection whose replies not yet written take its reply budget, or
    // that has one waiting for room, reads no further request until they
    // are written (or it is dropped): a client that reads none of them
    // holds no more of the server's memory.
    void WaitForReplyRoom() {
        const std::size_t own = detail::Admission::ReplyBudget(Server().options);
        if (replyWaiting_.load() == 0 && replyBytes_.load() < own) {
            return;
        }
        bool traced = false;
        UniqueLock lock(admission_.mutex);
        while (!IsClosed() && (replyWaiting_.load() > 0 || replyBytes_.load() >= own)) {
            if (!traced) {
                traced = true;
                TraceRuntime(__LINE__, kServe,
                             "The connection of %s reads no further request: %zu bytes of its "
                             "replies wait to be written",
                             channel_->PeerName().c_str(), replyBytes_.load());
            }
            admission_.released.wait(lock.Native());
        }
    }

    // The reading role. Its holder reads one frame and runs it itself, then
    // reads on: a quick request costs no hand-over between threads. A request
    // that runs longer than kTakeOver lets a waiting thread of the connection
    // take the role over, so a slow request holds up no other request.
    void ServeRequests() {
        const std::size_t maxThreads = std::max<std::size_t>(1, Server().options.maxCallsInFlight);
        for (;;) {
            std::uint64_t turn = 0;
            if (!TakeReadingRole(turn)) {
                return;
            }
            // A client that takes no reply gets no further request read, so
            // it pins no more threads or memory than it has already; the
            // write timeout then drops it.
            writer_.WaitWhileStalled(kStalled);
            WaitForReplyRoom();
            FrameReader::Frame frame;
            const FrameReader::Status status = reader_.Read(*channel_, frame, std::nullopt, this);
            // Given back once the request is done with, however that goes.
            const std::size_t admitted = std::exchange(admittedBytes_, 0);
            if (status == FrameReader::Status::kTooLarge && MayReport("frame too large")) {
                WarnRuntime(__LINE__, kServe,
                            "Closed the connection of %s: a frame of %u bytes exceeds the limit "
                            "of %zu",
                            channel_->PeerName().c_str(), reader_.RefusedLength(),
                            Server().options.maxFrameBytes);
            }
            const FrameKind kind = frame.header.kind;
            const bool request = status == FrameReader::Status::kFrame &&
                                 (kind == FrameKind::kRequest || kind == FrameKind::kOneWay);
            if (status == FrameReader::Status::kFrame && !request && MayReport("not a request")) {
                WarnRuntime(__LINE__, kServe,
                            "Closed the connection of %s: a frame of kind %u where a request "
                            "belongs",
                            channel_->PeerName().c_str(), static_cast<unsigned>(kind));
            }
            if (!request) {
                ReleaseBytes(admitted);
                ReleaseReadingRole(turn, std::nullopt);
                Close();  // a fault, or the client went away
                return;
            }
            const Clock::time_point started = StartRunning(maxThreads, reader_.Holds());
            if (!Run(kind, frame, admitted)) {
                Close();
                return;
            }
            ReleaseReadingRole(turn, started);
        }
    }

    // Waits until this thread may read: the role is free, or its holder has
    // been running a request for kTakeOver. False once the connection closed.
    bool TakeReadingRole(std::uint64_t& turn) {
        UniqueLock lock(mutex_);
        for (;;) {
            if (IsClosed()) {
                return false;
            }
            const auto now = Clock::now();
            if (role_ == Role::kFree ||
                (role_ == Role::kRunning && now - runningSince_ >= kTakeOver)) {
                break;
            }
            ++waiting_;
            if (role_ == Role::kRunning) {
                turn_.wait_until(lock.Native(), runningSince_ + kTakeOver);
            } else if (now - lastFrame_ < kBusy && recentRun_ < kHandOverAfter) {
                // A busy connection of quick requests: watch its reader
                // without being woken. (Waiting threads of one with longer
                // requests sleep until one starts, rather than wake every
                // kTakeOver while it runs.)
                turn_.wait_for(lock.Native(), kTakeOver);
            } else {
                ++sleeping_;
                turn_.wait(lock.Native());
                --sleeping_;
            }
            --waiting_;
        }
        role_ = Role::kReading;
        turn = ++turns_;
        return true;
    }

    // The frame read is a request: this thread runs it, and another waiting
    // thread of the connection (started now if there is none) watches. When
    // requests come faster than one at a time (another of the connection is
    // running, or more bytes are in already) and they have been running for
    // longer than a hand-over between threads costs, the role goes to that
    // thread at once, so that the next request is read as soon as it
    // arrives. Otherwise this thread keeps the role and reads on after its
    // request, or the watching thread takes it over after kTakeOver. Returns
    // when the request started.
    Clock::time_point StartRunning(std::size_t maxThreads, bool moreIn) {
        MutexLock lock(mutex_);
        const bool queued = running_ > 0 || moreIn;
        ++running_;
        role_ = Role::kRunning;
        runningSince_ = lastFrame_ = Clock::now();
        const bool spare = waiting_ > 0 || StartThread(maxThreads);
        if (queued && spare && recentRun_ >= kHandOverAfter) {
            role_ = Role::kFree;
            if (waiting_ > 0) {
                turn_.notify_one();
            }
        } else if (sleeping_ > 0) {
            turn_.notify_one();
        }
        return runningSince_;
    }

    // Another thread for the connection, within its calls in flight and the
    // server's budget; false when there is none to be had.
    bool StartThread(std::size_t maxThreads) REQUIRES(mutex_) {
        if (threads_ >= maxThreads) {
            return false;
        }
        // Threads beside each connection's first come from the server's budget.
        if (!admission_.TakeThread(Server().options)) {
            return false;
        }
        ++threads_;
        try {
            ServingThreads::Instance().Start(Self(), [self = Self()] { self->RunMore(); });
        } catch (const std::system_error&) {
            --threads_;  // no thread to be had: this connection goes on with what it has
            admission_.GiveThread();
            return false;
        }
        return true;
    }

    // The request that started at `started`, if any, is done with. Gives the
    // role back, unless another thread has taken it over since.
    void ReleaseReadingRole(std::uint64_t turn, std::optional<Clock::time_point> started) {
        MutexLock lock(mutex_);
        if (started) {
            --running_;
            // How long requests of this connection run, the recent ones weighing most.
            const auto ran =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *started);
            recentRun_ = (recentRun_ * 3 + ran) / 4;
        }
        if (turns_ == turn) {
            role_ = Role::kFree;
        }
    }

    // Runs one request and writes its reply; false when the connection is
    // lost. The request's `admitted` bytes go back once it has run.
    bool Run(FrameKind kind, FrameReader::Frame& frame, std::size_t admitted) {
        std::shared_ptr<ByteStream> request = std::move(frame.payload);
        CallRecord call;  // told whether its reply was written
        const std::shared_ptr<ByteStream> reply =
            Deliver(request, kind == FrameKind::kRequest, &call);  // reports what fails
        request.reset();
        ReleaseBytes(admitted);
        if (kind != FrameKind::kRequest) {
            return true;
        }
        const auto bytes = reply ? reply->Bytes() : std::span<const std::uint8_t>();
        const bool written = writer_.Write(reply ? FrameKind::kReply : FrameKind::kFailed,
                                           frame.header.callId, bytes.data(), bytes.size());
        Replied(call, reply.get(), written);
        if (written) {
            return true;
        }
        if (channel_->WriteTimedOut() && !writeTimeoutTold_.exchange(true) &&
            MayReport("took no reply")) {
            WarnRuntime(__LINE__, kServe,
                        "Dropped the client %s: it took no byte of a reply for %lld ms",
                        channel_->PeerName().c_str(),
                        static_cast<long long>(Server().options.writeTimeout.count()));
        }
        return false;
    }

    std::unique_ptr<Channel> channel_;
    const AdmittedClient admitted_;
    detail::Admission& admission_;  // admitted_'s
    std::atomic<bool> writeTimeoutTold_{false};
    std::atomic<bool> established_{false};  // counted in admission_; set by the handshake
    // Among admission_.handshakes from EnterPending, before any thread runs.
    PendingHandshakes::Id pendingId_ = 0;

    // Of large requests read and not yet done with.
    std::size_t heldBytes_ GUARDED_BY(admission_.mutex) = 0;
    // Changed under admission_.mutex too; read without it on the way to a request.
    std::atomic<std::size_t> replyBytes_{0};    // of large replies not yet written
    std::atomic<std::size_t> replyWaiting_{0};  // replies waiting for room

    FrameReader reader_;             // used by the holder of the reading role only
    std::size_t admittedBytes_ = 0;  // by the reader, for the frame it read last
    FrameWriter writer_{*channel_};

    enum class Role { kFree, kReading, kRunning };
    static constexpr std::chrono::microseconds kTakeOver{200};
    // Requests that run this long are worth handing the reading role over.
    static constexpr std::chrono::microseconds kHandOverAfter{50};
    static constexpr std::chrono::milliseconds kBusy{50};
    static constexpr std::chrono::milliseconds kStalled{20};

    // Lock order: mutex_ and admission_.mutex are never held together.
    Mutex mutex_;
    std::condition_variable turn_;
    Role role_ GUARDED_BY(mutex_) = Role::kFree;
    std::uint64_t turns_ GUARDED_BY(mutex_) = 0;  // counts hand-overs of the role
    // Of the request the role's holder runs.
    Clock::time_point runningSince_ GUARDED_BY(mutex_);
    Clock::time_point lastFrame_ GUARDED_BY(mutex_);
    std::size_t threads_ GUARDED_BY(mutex_) = 0;   // threads serving this connection
    std::size_t waiting_ GUARDED_BY(mutex_) = 0;   // of them, waiting for the role
    std::size_t sleeping_ GUARDED_BY(mutex_) = 0;  // of those, until woken
    std::size_t running_ GUARDED_BY(mutex_) = 0;   // requests running
    std::chrono::microseconds recentRun_ GUARDED_BY(mutex_){0};
};

void ServingThreads::Start(const std::shared_ptr<FramedServerConnection>& connection,
                           std::function<void()> serve) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(ShutDownServingThreadsAtExit); });
    MutexLock lock(mutex_);
    const std::uint64_t id = ++last_;
    // What the thread holds goes before it counts as ended, so that joining
    // it waits for nothing more than its end.
    std::thread thread([this, id, serve = std::move(serve)]() mutable {
        serve();
        serve = nullptr;
        Ended(id);
    });
    running_.emplace(id, Running{std::move(thread), connection});
}

void ServingThreads::Ended(std::uint64_t id) {
    MutexLock lock(mutex_);
    if (const auto it = running_.find(id); it != running_.end()) {
        ended_.push_back(std::move(it->second.thread));
        running_.erase(it);
    }
    changed_.notify_all();
}

void ServingThreads::JoinEnded() {
    std::vector<std::thread> ended;
    {
        MutexLock lock(mutex_);
        ended.swap(ended_);
    }
    const bool own = ::getpid() == owner_;
    for (std::thread& thread : ended) {
        if (own) {
            thread.join();
        } else {
            thread.detach();  // a forked child has none of its parent's threads
        }
    }
}

void ServingThreads::ShutDown() {
    if (::getpid() != owner_) {
        return;
    }
    std::vector<std::shared_ptr<FramedServerConnection>> connections;
    {
        MutexLock lock(mutex_);
        if (std::exchange(shutDown_, true)) {
            return;  // registered more than once
        }
        for (const auto& [id, running] : running_) {
            if (auto connection = running.connection.lock()) {
                connections.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : connections) {
        connection->ShutDown();
    }
    connections.clear();
    {
        // A thread of a call that runs on past the wait is left running: the
        // exit waits no longer for it. One that is exiting waits not for itself.
        const std::thread::id self = std::this_thread::get_id();
        const auto until = std::chrono::steady_clock::now() + kExitWait;
        UniqueLock lock(mutex_);
        while (OthersRunning(self) &&
               changed_.wait_until(lock.Native(), until) != std::cv_status::timeout) {
        }
    }
    JoinEnded();
}

}  // namespace

void RegisterServingThreadsExit() {
    ServingThreads::Instance();
    static std::once_flag again;
    std::call_once(again, [] { std::atexit(ShutDownServingThreadsAtExit); });
}

void ServeConnection(std::unique_ptr<Channel> channel, std::shared_ptr<const Registration> server,
                     AdmittedClient admitted) {
    const std::size_t limit = server->options.maxPendingHandshakes;
    auto connection = std::make_shared<FramedServerConnection>(
        std::move(channel), std::move(server), std::move(admitted));
    std::string oldestPeer;
    if (const auto oldest = connection->EnterPending(limit, oldestPeer)) {
        // Limited as the one dropped, whom the line names.
        if (oldest->MayReport("made room")) {
            WarnRuntime(__LINE__, kServe,
                        "Dropped the client %s: the oldest of %zu handshakes under way, to make "
                        "room for a newer one",
                        oldestPeer.c_str(), std::max<std::size_t>(1, limit));
        }
        oldest->Close();
    }
    connection->Start();
}

void RefuseConnection(std::unique_ptr<Channel> channel, const std::string& reason) {
    Refuse(*channel, reason);
}

}  // namespace trevik::proglibs::ipc2::detail
