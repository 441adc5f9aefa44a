// The client side of a framed connection: the handshake with the server,
// then the calls of many threads multiplexed on the one channel.

#include "framed_connection.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "ipc2/byte_stream.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;
using wire::FrameKind;

constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";
// The function the client side's reports name.
constexpr const char* kClientReports = "trevik::proglibs::ipc2::Connection::Send";

std::string ChecksumMismatch(const std::string& serverName, const std::string& server,
                             const std::string& client) {
    return "Cannot connect to \"" + serverName + "\": protocol checksum " + server +
           " of the server differs from " + client;
}

thread_local Deadline soonerDeadline;

// The lock of a connection's calls, taken by each call and each reply handed
// over, for a few instructions at a time. A taker that finds it held spins a
// moment before it sleeps: were it to sleep at once, every unlock would then
// wake a taker in the kernel, and the threads of a busy connection would queue
// behind those wake-ups rather than behind the lock.
class CAPABILITY("mutex") CallsMutex {
  public:
    void lock() ACQUIRE() {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        Take(lock);
        lock.release();
    }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class CallsLock;

    static void Take(std::unique_lock<std::mutex>& lock) {
        for (int step = 0; step < kSpins; ++step) {
            if (lock.try_lock()) {
                return;
            }
            bell::Relax();
        }
        lock.lock();
    }

    static constexpr int kSpins = 128;
    std::mutex mutex_;
};

using CallsGuard = ScopedLock<CallsMutex>;

// CallsMutex held, given up for a while and taken back.
class SCOPED_CAPABILITY CallsLock {
  public:
    explicit CallsLock(CallsMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_, std::defer_lock) {
        CallsMutex::Take(lock_);
    }
    ~CallsLock() RELEASE() {}
    CallsLock(const CallsLock&) = delete;
    CallsLock& operator=(const CallsLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { CallsMutex::Take(lock_); }
    // For a condition variable's wait, which takes it back without a spin.
    std::unique_lock<std::mutex>& Native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

class FramedClientConnection final : public ConnectionHandler, private WriteStall {
  public:
    FramedClientConnection(std::unique_ptr<Channel> channel, FrameReader reader,
                           std::vector<std::string> serverModules, const TransportOptions& options)
        : channel_(std::move(channel)),
          reader_(std::move(reader)),
          serverModules_(std::move(serverModules)),
          limit_(options.maxFrameBytes),
          deadline_(options.callDeadline),
          spinsForReplies_(IsOnRings(*channel_)) {
        KeepBuffers(reader_.Pool());  // requests are encoded into buffers of the same pool
        channel_->SetWriteStall(this);
    }
    ~FramedClientConnection() override {
        Wake();
        if (watcher_.joinable()) {
            // The watcher let go of the last reference itself, and runs
            // nothing of this connection after this destructor; or this is a
            // child process made by fork, where the watcher does not run.
            if (watcher_.get_id() == std::this_thread::get_id() || ::getpid() != watcherPid_) {
                watcher_.detach();
            } else {
                watcher_.join();
            }
        }
    }

    // Starts the thread that notices the server's end while no call reads
    // (WatchForPeerEnd); once the connection is held by a shared_ptr.
    // std::system_error when there is no thread or descriptor to be had.
    void StartWatching() {
        wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_.Valid()) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        // The watcher takes no signal meant for the program's own threads.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            watcher_ = std::thread([this] { WatchForPeerEnd(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        watcherPid_ = ::getpid();
    }

    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (!request || IsClosed()) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        const auto bytes = request->Bytes();
        if (bytes.size() > limit_) {
            ReportRuntime(__LINE__, kClientReports,
                          "A message of %zu bytes exceeds the frame limit of %zu and was not sent",
                          bytes.size(), limit_);
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        if (!expectReply) {
            if (!writer_.Write(FrameKind::kOneWay, 0, bytes.data(), bytes.size())) {
                Close();
            }
            return nullptr;
        }

        const auto call = std::make_shared<Call>();
        std::uint32_t id = 0;
        {
            CallsGuard lock(mutex_);
            if (IsClosed()) {
                SetLastSendError(SendError::kConnectionLost);
                return nullptr;
            }
            id = nextCallId_++;
            if (id == 0) {
                id = nextCallId_++;
            }
            calls_.emplace(id, call);
        }
        if (!writer_.Write(FrameKind::kRequest, id, bytes.data(), bytes.size())) {
            Close();  // fails this call with every other
        }
        request.reset();  // its buffer goes back to the pool before the wait
        return Await(id, *call);
    }

    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(serverModules_, moduleName);
    }

    void Close() override {
        if (!MarkClosed()) {
            return;
        }
        channel_->Shutdown();
        Wake();
        std::map<std::uint32_t, std::shared_ptr<Call>> failed;
        {
            CallsGuard lock(mutex_);
            for (auto& [id, call] : calls_) {
                call->state = Call::State::kLost;
                call->settled.store(true, std::memory_order_release);
            }
            failed.swap(calls_);
            roleFree_.notify_all();  // a watcher waiting for the reading role ends
        }
        for (auto& [id, call] : failed) {
            call->wake.notify_one();
        }
        ConnectionHandler::Close();
        // No thread of the connection is left once it is closed, unless it
        // is the watcher itself that closes it (its destructor joins it then).
        if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id() &&
            ::getpid() == watcherPid_) {
            watcher_.join();
        }
    }

  private:
    // One call waiting for its reply. Shared with the table, so that a reader
    // may wake it after letting go of the lock (the waker never holds up the
    // woken thread), while the woken thread may already have returned.
    struct Call {
        enum class State { kWaiting, kReplied, kFailed, kLost };
        State state = State::kWaiting;
        std::atomic<bool> awaiting{false};  // its caller has written the request and waits in Await
        std::shared_ptr<ByteStream> reply;  // read into, and decoded by the caller from
        std::condition_variable wake;
        // Set with `state` once it is no longer kWaiting: what a caller that
        // spins for its reply looks at without the lock.
        std::atomic<bool> settled{false};
    };

    static bool IsOnRings(Channel& channel) {
        const auto* shared = dynamic_cast<ShmChannel*>(&channel);
        return shared != nullptr && shared->OnRings();
    }

    std::shared_ptr<ByteStream> Await(std::uint32_t id, Call& call) {
        const auto deadline = SoonerCallDeadline::Of(DeadlineAfter(deadline_));
        bool lost = false;
        bool timedOut = false;
        call.awaiting.store(true);
        // On shared memory another caller's reading hands this one its reply
        // within microseconds, and a reader that got its own reply lets the
        // role go as soon: a spin first (shm_wake.h), for either, saves this
        // caller a sleep and the connection a reader that sleeps. The spin
        // is the whole wait's, however often it looks in between, and a
        // reply found by it is taken without the connection's lock, which
        // the reader needs for every reply it hands over.
        bool spins = spinsForReplies_;
        const Clock::time_point spinEnd =
            deadline ? std::min(*deadline, Clock::now() + kMaxSpin) : Clock::now() + kMaxSpin;
        if (spins && !roleOpen_.load()) {
            spins = SpinForReply(call, spinEnd);
            if (call.settled.load(std::memory_order_acquire) && !roleOpen_.load()) {
                return Answer(call.state, call);
            }
        }
        CallsLock lock(mutex_);
        while (call.state == Call::State::kWaiting && !lost && !timedOut) {
            if (reading_) {
                if (spins) {
                    lock.Unlock();
                    spins = SpinForReply(call, spinEnd);
                    lock.Lock();
                    continue;
                }
                if (!deadline) {
                    call.wake.wait(lock.Native());
                } else if (call.wake.wait_until(lock.Native(), *deadline) ==
                               std::cv_status::timeout &&
                           call.state == Call::State::kWaiting) {
                    timedOut = true;
                }
                continue;
            }
            SetReading(true);
            lock.Unlock();
            ReadUntilAnswered(call, deadline, lost, timedOut);
            lock.Lock();
            SetReading(false);
            RoleFreed();
            // Another waiting call takes over the reading.
            if (const std::shared_ptr<Call> next = NextReader()) {
                lock.Unlock();
                next->wake.notify_one();
                lock.Lock();
            }
        }
        const Call::State state = call.state;
        if (state == Call::State::kWaiting) {
            calls_.erase(id);  // its reply, should it come, is dropped
        }
        // A caller woken to read, or told by its spin that nobody reads, may
        // find its reply in first: the role then goes on to another.
        std::shared_ptr<Call> next = reading_ || IsClosed() ? nullptr : NextReader();
        lock.Unlock();
        if (next) {
            next->wake.notify_one();
        }
        if (lost) {
            Close();
        }
        if (state == Call::State::kWaiting && !lost) {
            SetLastSendError(SendError::kDeadlinePassed);
            return nullptr;
        }
        return Answer(state, call);
    }

    // Spins until `call` is answered or the reading role is free, at most
    // until `end`: false when it spun its time or found no place to spin.
    // Counted among the spinning callers meanwhile, whom a reader that lets
    // the role go leaves it to; each looks at the role again after its spin.
    bool SpinForReply(Call& call, Clock::time_point end) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        spinningWaiters_.fetch_add(1);
        const bool found = SpinUntil(
            left,
            [this, &call] {
                return call.settled.load(std::memory_order_acquire) ||
                       roleOpen_.load(std::memory_order_acquire);
            },
            kReadersSpare);
        spinningWaiters_.fetch_sub(1);
        return found;
    }

    // What a call that is no longer waiting returns.
    std::shared_ptr<ByteStream> Answer(Call::State state, Call& call) {
        switch (state) {
            case Call::State::kReplied:
                return std::move(call.reply);
            case Call::State::kFailed:
                SetLastSendError(SendError::kServerFailed);
                return nullptr;
            case Call::State::kWaiting:
            case Call::State::kLost:
                break;
        }
        SetLastSendError(SendError::kConnectionLost);
        return nullptr;
    }

    // A request's write waits for the server to take its bytes. The server
    // reads no request while its replies wait to be read, so unless another
    // caller reads them, this one does, for as long as the write cannot go on.
    void WhileStalled(Channel& channel) override {
        CallsLock lock(mutex_);
        if (reading_) {
            lock.Unlock();
            // Looked at again now and then: the reader may be gone with its
            // reply while every other caller writes.
            channel.WaitFor(kWritable, Clock::now() + kStalledReaderCheck);
            return;
        }
        SetReading(true);
        lock.Unlock();
        bool lost = false;
        for (;;) {
            lost = !ReadWhatIsThere(channel);
            if (lost) {
                break;
            }
            const Readiness ready = channel.WaitFor(kReadableOrWritable, std::nullopt);
            if (!ready.readable || ready.writable) {
                break;  // writable, or failed: the write finds out which
            }
        }
        std::shared_ptr<Call> next;
        {
            CallsGuard relock(mutex_);
            SetReading(false);
            RoleFreed();
            next = NextReader();  // takes over the reading
        }
        if (next) {
            next->wake.notify_one();
        }
        if (lost) {
            Close();
        }
    }

    // Reads the frames that have come, handing each to its call, and returns
    // without waiting for more; false when the connection is lost.
    bool ReadWhatIsThere(Channel& channel) {
        for (;;) {
            FrameReader::Frame frame;
            const auto status = reader_.Read(channel, frame, Clock::now());
            if (status == FrameReader::Status::kTimedOut) {
                return true;
            }
            if (status != FrameReader::Status::kFrame) {
                ReportLost(status);
                return false;
            }
            std::shared_ptr<Call> answered;
            {
                CallsGuard lock(mutex_);
                if (!Dispatch(frame, answered)) {
                    return false;
                }
            }
            if (answered) {
                answered->wake.notify_one();
            }
        }
    }

    void ReportLost(FrameReader::Status status) {
        if (status == FrameReader::Status::kTooLarge) {
            ReportRuntime(__LINE__, kClientReports,
                          "Closed the connection: a reply frame of %u bytes exceeds the "
                          "limit of %zu",
                          reader_.RefusedLength(), limit_);
        }
    }

    // Reads frames, handing each to its call, until `mine` has its answer,
    // the connection is lost or the deadline passes. Runs unlocked.
    void ReadUntilAnswered(Call& mine, std::optional<Clock::time_point> deadline, bool& lost,
                           bool& timedOut) {
        for (;;) {
            FrameReader::Frame frame;
            const auto status = reader_.Read(*channel_, frame, deadline);
            if (status == FrameReader::Status::kTimedOut) {
                timedOut = true;
                return;
            }
            if (status != FrameReader::Status::kFrame) {
                ReportLost(status);
                lost = true;
                return;
            }
            std::shared_ptr<Call> answered;
            {
                CallsGuard lock(mutex_);
                if (!Dispatch(frame, answered)) {
                    lost = true;
                    return;
                }
                if (mine.state != Call::State::kWaiting) {
                    return;
                }
            }
            if (answered) {
                answered->wake.notify_one();
            }
        }
    }

    // Hands a frame to its call (left in `answered`, to be woken); false when
    // it is not a reply at all.
    bool Dispatch(FrameReader::Frame& frame, std::shared_ptr<Call>& answered) REQUIRES(mutex_) {
        const FrameKind kind = frame.header.kind;
        if (kind != FrameKind::kReply && kind != FrameKind::kFailed) {
            ReportRuntime(__LINE__, kClientReports,
                          "Closed the connection: the server sent a frame of kind %u",
                          static_cast<unsigned>(kind));
            return false;
        }
        const auto it = calls_.find(frame.header.callId);
        if (it == calls_.end()) {
            return true;  // the reply of a call that gave up at its deadline
        }
        answered = std::move(it->second);
        calls_.erase(it);
        answered->state = kind == FrameKind::kReply ? Call::State::kReplied : Call::State::kFailed;
        answered->reply = std::move(frame.payload);
        // Last: a caller that sees it takes its reply without the lock.
        answered->settled.store(true, std::memory_order_release);
        return true;
    }

    // The watcher: blocked until the server ends the connection (a hang-up
    // or reset; replies do not wake it), or until the connection closes or
    // goes. Then, once no call is reading, it reads the replies that came
    // before the end and closes the connection, which tells its listeners:
    // a connection with no call in flight learns of its server's end at once.
    void WatchForPeerEnd() {
        if (!channel_->WaitForPeerEnd(wake_.Get())) {
            return;  // closed or going away
        }
        // Held while the listeners run: one may drop every other reference.
        const std::shared_ptr<ConnectionHandler> self = weak_from_this().lock();
        if (!self) {
            return;  // being destroyed: its destructor joins this thread
        }
        {
            CallsLock lock(mutex_);
            hungUp_ = true;
            // A call that reads sees the end itself; one that stops reading
            // with its reply leaves the rest to this thread.
            while (reading_ && !IsClosed()) {
                roleFree_.wait(lock.Native());
            }
            if (IsClosed()) {
                return;
            }
            SetReading(true);
        }
        while (channel_->WaitFor(kReadable, Clock::now() + kLastReplies).Any() &&
               ReadWhatIsThere(*channel_)) {
        }
        Close();
    }

    // Ends the watcher's wait; not in a child made by fork, whose descriptor
    // is still the parent's watcher's.
    void Wake() {
        if (wake_.Valid() && ::getpid() == watcherPid_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
        }
    }

    // The reading role is free again: a watcher that saw the end takes it.
    void RoleFreed() REQUIRES(mutex_) {
        if (hungUp_) {
            roleFree_.notify_all();
        }
    }

    // Whether a caller reads frames for the connection; told to spinning
    // callers without the lock.
    void SetReading(bool reading) REQUIRES(mutex_) {
        reading_ = reading;
        roleOpen_.store(!reading);
    }

    // The waiting call to wake to take over the reading, or none: none when
    // a caller spins, which takes it within a spin and costs no wake-up (it
    // looks at the role once its spin ends, whatever ended it).
    std::shared_ptr<Call> NextReader() REQUIRES(mutex_) {
        return spinningWaiters_.load() > 0 ? nullptr : NextWaiting();
    }

    // A call still waiting, to take over the reading; not one whose caller
    // still writes, which would never hear it.
    std::shared_ptr<Call> NextWaiting() REQUIRES(mutex_) {
        for (auto& [id, call] : calls_) {
            if (call->state == Call::State::kWaiting && call->awaiting.load()) {
                return call;
            }
        }
        return nullptr;
    }

    // Below the time a server lets its replies wait before it reads no more.
    static constexpr std::chrono::milliseconds kStalledReaderCheck{5};
    // Spinning places a caller waiting for another's reading leaves to the
    // threads that wait on a ring, such as the reader it waits for.
    static constexpr unsigned kReadersSpare = 1;
    // How long the watcher waits for the rest of what came before the end.
    static constexpr std::chrono::milliseconds kLastReplies{500};

    std::unique_ptr<Channel> channel_;
    FrameReader reader_;  // used only by the caller that is reading
    const std::vector<std::string> serverModules_;
    const std::size_t limit_;
    const std::chrono::milliseconds deadline_;
    const bool spinsForReplies_;  // the channel is on shared memory

    FrameWriter writer_{*channel_};
    // Also guards the state and reply of every call in calls_.
    CallsMutex mutex_;
    bool reading_ GUARDED_BY(mutex_) = false;
    // For spinning callers, on cache lines of their own: the lock's line
    // changes with every call. The role's holder lets it go (roleOpen_, then
    // spinningWaiters_ read) and a spinning caller ends its spin
    // (spinningWaiters_, then roleOpen_ read) in the opposite order, so that
    // one of the two always sees the other.
    alignas(64) std::atomic<bool> roleOpen_{true};  // !reading_
    alignas(64) std::atomic<std::size_t> spinningWaiters_{0};
    alignas(64) std::uint32_t nextCallId_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint32_t, std::shared_ptr<Call>> calls_ GUARDED_BY(mutex_);
    bool hungUp_ GUARDED_BY(mutex_) = false;  // the watcher saw the server's end
    std::condition_variable roleFree_;        // told the watcher, once hungUp_
    UniqueFd wake_;                           // readable: the watcher ends
    std::thread watcher_;
    pid_t watcherPid_ = 0;  // the process the watcher runs in
};

}  // namespace

SoonerCallDeadline::SoonerCallDeadline(std::chrono::steady_clock::time_point at)
    : before_(soonerDeadline) {
    soonerDeadline = before_ ? std::min(*before_, at) : at;
}

SoonerCallDeadline::~SoonerCallDeadline() {
    soonerDeadline = before_;
}

Deadline SoonerCallDeadline::Of(Deadline connection) {
    if (!soonerDeadline) {
        return connection;
    }
    return connection ? std::min(*connection, *soonerDeadline) : soonerDeadline;
}

std::shared_ptr<ConnectionHandler> OpenClientConnection(std::unique_ptr<Channel> channel,
                                                        const std::string& serverName,
                                                        const std::string& text,
                                                        const std::string& checksum,
                                                        const std::vector<std::string>& moduleNames,
                                                        const TransportOptions& options) {
    const auto deadline = DeadlineAfter(options.handshakeTimeout);
    FrameReader reader(wire::kMaxHandshakeFrame, std::make_shared<BufferPool>(KeptBufferBytesOf(
                                                     options.keptBufferBytes, kConnect)));
    const auto fail = [&](const std::string& why) -> ConnectFailed {
        return ConnectFailed("Cannot connect to \"" + serverName + "\": " + why);
    };
    const auto readFrame = [&](FrameReader::Frame& frame) {
        switch (reader.Read(*channel, frame, deadline)) {
            case FrameReader::Status::kFrame:
                break;
            case FrameReader::Status::kTimedOut:
                throw fail("the server did not complete the handshake in time");
            default:
                throw fail("the server closed the connection during the handshake");
        }
        if (frame.header.kind == FrameKind::kRefused) {
            const std::string reason = DecodeRefusal(frame.Bytes()).value_or("no reason given");
            ReportRuntime(__LINE__, kConnect, "The server \"%s\" refused this client: %s",
                          serverName.c_str(), reason.c_str());
            throw fail("the server refused this client: " + reason);
        }
    };

    FrameReader::Frame welcome;
    readFrame(welcome);
    std::optional<Welcome> said;
    if (welcome.header.kind == FrameKind::kWelcome) {
        said = DecodeWelcome(welcome.Bytes());
    }
    if (!said) {
        throw fail("what the server sent is not a handshake");
    }
    const std::string& serverChecksum = said->checksum;
    if (!checksum.empty() && !serverChecksum.empty() && checksum != serverChecksum) {
        throw ConnectFailed(ChecksumMismatch(serverName, serverChecksum, checksum));
    }

    const std::uint32_t version = std::min(said->version, kHighestTransportVersion);
    const HelloRole role = RoleOf(text);
    // Only a client on a Unix socket asks for shared memory; a watcher stays
    // on the socket.
    auto* shared = dynamic_cast<ShmChannel*>(channel.get());
    const bool askShared = shared != nullptr && version >= kSharedMemoryVersion &&
                           role == HelloRole::kClient && SharedMemoryAllowed(options.sharedMemory);
    if (askShared) {
        shared->AcceptDescriptor(true);
    }
    const std::vector<std::uint8_t> hello =
        Encode(Hello{version, checksum, text, moduleNames, role, askShared});
    if (!WriteFrame(*channel, FrameKind::kHello, 0, hello.data(), hello.size())) {
        throw fail("the server closed the connection during the handshake");
    }
    FrameReader::Frame ready;
    readFrame(ready);
    std::optional<Ready> agreed;
    if (ready.header.kind == FrameKind::kReady) {
        agreed = DecodeReady(ready.Bytes(), version);
    }
    if (!agreed || (agreed->sharedMemory && !askShared)) {
        throw fail("what the server sent is not a handshake");
    }
    if (agreed->sharedMemory) {
        // Nothing may follow kReady on the socket: the rest comes in the rings.
        const UniqueFd file = shared->TakeDescriptor();
        if (!file.Valid() || reader.Holds()) {
            throw fail("the server did not pass its shared memory as it said");
        }
        std::string why;
        std::unique_ptr<SharedMapping> mapping = SharedMapping::Accept(
            file, RingSizes{agreed->requestRing, agreed->replyRing}, shared->PeerUid(), why);
        if (!mapping) {
            WarnRuntime(
                __LINE__, kConnect,
                "Did not connect to \"%s\": the shared memory its server passed is unfit: %s",
                serverName.c_str(), why.c_str());
            throw fail("the shared memory the server passed is unfit: " + why);
        }
        shared->StartRings(std::move(mapping), ShmSide::kClient);
    }
    if (shared != nullptr) {
        shared->AcceptDescriptor(false);
    }
    reader.SetLimit(options.maxFrameBytes);
    const auto connection = std::make_shared<FramedClientConnection>(
        std::move(channel), std::move(reader), std::move(said->modules), options);
    try {
        connection->StartWatching();
    } catch (const std::system_error&) {
        throw fail("no thread to watch the connection");
    }
    return connection;
}

}  // namespace trevik::proglibs::ipc2::detail
