#include "framed_connection.h"

#include <algorithm>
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

constexpr const char* kServe = "trevik::proglibs::ipc2::Connection::Serve";
constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";
constexpr const char* kSend = "trevik::proglibs::ipc2::Connection::Send";

std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds wait) {
    if (wait <= std::chrono::milliseconds::zero()) {
        return std::nullopt;
    }
    return Clock::now() + wait;
}

void WriteMagic(HandshakeWriter& out) {
    out.Bytes(wire::kMagic.data(), wire::kMagic.size());
    out.U32(wire::kTransportVersion);
}

// False unless the payload opens with the magic and this transport version.
bool ReadMagic(HandshakeReader& in) {
    std::uint8_t magic[wire::kMagic.size()];
    std::uint32_t version = 0;
    return in.Bytes(magic, sizeof magic) &&
           std::equal(std::begin(magic), std::end(magic), wire::kMagic.begin()) &&
           in.U32(version) && version == wire::kTransportVersion;
}

void WriteNames(HandshakeWriter& out, const std::vector<std::string>& names) {
    out.U32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) {
        out.Text(name);
    }
}

bool ReadNames(HandshakeReader& in, std::vector<std::string>& names) {
    std::uint32_t count = 0;
    if (!in.U32(count) || count > wire::kMaxModules) {
        return false;
    }
    names.resize(count);
    for (std::string& name : names) {
        if (!in.Text(name)) {
            return false;
        }
    }
    return true;
}

void Refuse(Channel& channel, const std::string& reason) {
    HandshakeWriter out;
    out.Text(reason);
    WriteFrame(channel, FrameKind::kRefused, 0, out.Payload().data(), out.Payload().size());
}

std::string ChecksumMismatch(const std::string& serverName, const std::string& server,
                             const std::string& client) {
    return "Cannot connect to \"" + serverName + "\": protocol checksum " + server +
           " of the server differs from " + client;
}

// ---------------------------------------------------------------- server side

class FramedServerConnection final : public ServingConnection, private FrameReader::Admission {
  public:
    FramedServerConnection(std::unique_ptr<Channel> channel,
                           std::shared_ptr<const Registration> server,
                           std::shared_ptr<ConnectionCount> count, std::shared_ptr<const void> hold)
        : ServingConnection(std::move(server)),
          channel_(std::move(channel)),
          count_(std::move(count)),
          hold_(std::move(hold)),
          reader_(wire::kMaxHandshakeFrame) {}
    ~FramedServerConnection() override {
        LeavePending();
        if (established_) {
            count_->open.fetch_sub(1);
        }
    }

    // Counts this connection among the handshakes under way; the oldest of
    // them when that makes more than `limit`, to be dropped.
    std::shared_ptr<ConnectionHandler> EnterPending(std::size_t limit, std::string& oldestPeer) {
        std::lock_guard lock(count_->mutex);
        std::shared_ptr<ConnectionHandler> oldest;
        if (count_->pending.size() >= std::max<std::size_t>(1, limit)) {
            // One on its way out takes itself off the list.
            for (auto it = count_->pending.begin(); it != count_->pending.end() && !oldest; ++it) {
                if ((oldest = it->connection.lock())) {
                    std::static_pointer_cast<FramedServerConnection>(oldest)->pending_ = false;
                    oldestPeer = std::move(it->peer);
                    count_->pending.erase(it);
                    break;
                }
            }
        }
        pendingAt_ =
            count_->pending.insert(count_->pending.end(), {weak_from_this(), channel_->PeerName()});
        pending_ = true;
        return oldest;
    }

    void Close() override {
        if (closing_.exchange(true)) {
            return;
        }
        channel_->Shutdown();
        {
            std::lock_guard lock(mutex_);
            turn_.notify_all();  // the waiting threads end
        }
        {
            std::lock_guard lock(count_->mutex);
            count_->released.notify_all();  // a reader waiting for bytes ends
        }
        ConnectionHandler::Close();  // releases every stub, tells the listeners
        TellDisconnected();
    }

    void Start() {
        threads_ = 1;
        try {
            std::thread([self = Self()] { self->RunFirst(); }).detach();
        } catch (const std::system_error&) {
            threads_ = 0;
            ReportRuntime(__LINE__, kServe, "Dropped the client %s: no thread to serve it",
                          channel_->PeerName().c_str());
            Close();
        }
    }

  private:
    std::shared_ptr<FramedServerConnection> Self() {
        return std::static_pointer_cast<FramedServerConnection>(shared_from_this());
    }

    void RunFirst() {
        const bool ready = Handshake();
        LeavePending();
        if (ready) {
            if (const auto listener = Server().listener.lock()) {
                listener->ClientConnected(shared_from_this());
            }
            ServeRequests();
        } else {
            Close();
        }
        ThreadDone();
    }

    void RunMore() {
        ServeRequests();
        ThreadDone();
        count_->extraThreads.fetch_sub(1);
    }

    void ThreadDone() {
        std::lock_guard lock(mutex_);
        --threads_;
    }

    bool Handshake() {
        const Registration& server = Server();
        HandshakeWriter welcome;
        WriteMagic(welcome);
        welcome.Text(server.checksum);
        WriteNames(welcome, server.moduleNames);
        if (!WriteFrame(*channel_, FrameKind::kWelcome, 0, welcome.Payload().data(),
                        welcome.Payload().size())) {
            return false;
        }

        FrameReader::Frame hello;
        const auto status =
            reader_.Read(*channel_, hello, DeadlineAfter(server.options.handshakeTimeout));
        if (status == FrameReader::Status::kTimedOut) {
            ReportRuntime(__LINE__, kServe, "Dropped the client %s: no handshake within %lld ms",
                          channel_->PeerName().c_str(),
                          static_cast<long long>(server.options.handshakeTimeout.count()));
            return false;
        }
        if (status == FrameReader::Status::kLost) {
            return false;  // gone before saying anything: nothing to report
        }
        HandshakeReader in(hello.payload);
        std::string checksum;
        std::string text;
        std::vector<std::string> modules;
        if (status != FrameReader::Status::kFrame || hello.header.kind != FrameKind::kHello ||
            !ReadMagic(in) || !in.Text(checksum) || !in.Text(text) || !ReadNames(in, modules) ||
            !in.AtEnd()) {
            ReportRuntime(__LINE__, kServe, "Dropped the client %s: what it sent is no handshake",
                          channel_->PeerName().c_str());
            return false;
        }
        if (!checksum.empty() && !server.checksum.empty() && checksum != server.checksum) {
            ReportRuntime(__LINE__, kServe,
                          "Refused the client %s: its protocol checksum %s differs from %s",
                          channel_->PeerName().c_str(), checksum.c_str(), server.checksum.c_str());
            Refuse(*channel_, "protocol checksum " + server.checksum +
                                  " of the server differs from " + checksum);
            return false;
        }
        // Watching (watch.h): a watcher's hello is told by its text; it is
        // admitted by the server's own rules besides those it passed to get here.
        if (text == kWatcherHello) {
            std::string refusal;
            if (!WatchAttach(channel_->PeerName(), refusal)) {
                ReportRuntime(__LINE__, kServe, "Refused the watcher %s: %s",
                              channel_->PeerName().c_str(), refusal.c_str());
                Refuse(*channel_, refusal);
                return false;
            }
        } else {
            WatchOpened(channel_->PeerName());
        }
        // Counted among the established connections only now, so that
        // handshakes under way never take an established one's place.
        const std::size_t limit = std::max<std::size_t>(1, server.options.maxConnections);
        if (const std::size_t open = count_->open.fetch_add(1); open >= limit) {
            count_->open.fetch_sub(1);
            ReportRuntime(__LINE__, kServe, "Refused the client %s: %zu connections are open",
                          channel_->PeerName().c_str(), open);
            Refuse(*channel_, "the server has too many connections");
            return false;
        }
        established_ = true;
        if (!WriteFrame(*channel_, FrameKind::kReady, 0, nullptr, 0)) {
            return false;
        }
        reader_.SetLimit(server.options.maxFrameBytes);
        return true;
    }

    void LeavePending() {
        std::lock_guard lock(count_->mutex);
        if (pending_) {
            count_->pending.erase(pendingAt_);
            pending_ = false;
        }
    }

    // A large request is read only while this connection and the server
    // have room for it in their budgets; until then nothing more is read.
    bool AdmitLarge(std::uint32_t length) override {
        const TransportOptions& options = Server().options;
        const std::size_t own =
            std::max(options.maxRequestBytesPerConnection, options.maxFrameBytes);
        const std::size_t all = std::max(options.maxRequestBytesPerServer, options.maxFrameBytes);
        bool traced = false;
        std::unique_lock lock(count_->mutex);
        while (!closing_.load()) {
            if (heldBytes_ + length <= own && count_->heldBytes + length <= all) {
                heldBytes_ += length;
                count_->heldBytes += length;
                admitted_ = length;
                return true;
            }
            if (!traced) {
                traced = true;
                TraceRuntime(__LINE__, kServe,
                             "The connection of %s waits to read a request of %u bytes: its "
                             "connection holds %zu, the server %zu",
                             channel_->PeerName().c_str(), length, heldBytes_, count_->heldBytes);
            }
            count_->released.wait(lock);
        }
        return false;
    }

    void ReleaseBytes(std::size_t bytes) {
        if (bytes == 0) {
            return;
        }
        std::lock_guard lock(count_->mutex);
        heldBytes_ -= bytes;
        count_->heldBytes -= bytes;
        count_->released.notify_all();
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
            FrameReader::Frame frame;
            const FrameReader::Status status = reader_.Read(*channel_, frame, std::nullopt, this);
            // Given back once the request is done with, however that goes.
            const std::size_t admitted = std::exchange(admitted_, 0);
            if (status == FrameReader::Status::kTooLarge) {
                ReportRuntime(__LINE__, kServe,
                              "Closed the connection of %s: a frame of %u bytes exceeds the limit "
                              "of %zu",
                              channel_->PeerName().c_str(), reader_.RefusedLength(),
                              Server().options.maxFrameBytes);
            }
            const FrameKind kind = frame.header.kind;
            const bool request = status == FrameReader::Status::kFrame &&
                                 (kind == FrameKind::kRequest || kind == FrameKind::kOneWay);
            if (status == FrameReader::Status::kFrame && !request) {
                ReportRuntime(__LINE__, kServe,
                              "Closed the connection of %s: a frame of kind %u where a request "
                              "belongs",
                              channel_->PeerName().c_str(), static_cast<unsigned>(kind));
            }
            if (!request) {
                ReleaseBytes(admitted);
                ReleaseReadingRole(turn);
                Close();  // a fault, or the client went away
                return;
            }
            StartRunning(maxThreads);
            if (!Run(kind, frame, admitted)) {
                Close();
                return;
            }
            ReleaseReadingRole(turn);
        }
    }

    // Waits until this thread may read: the role is free, or its holder has
    // been running a request for kTakeOver. False once the connection closed.
    bool TakeReadingRole(std::uint64_t& turn) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closing_.load()) {
                return false;
            }
            const auto now = Clock::now();
            if (role_ == Role::kFree ||
                (role_ == Role::kRunning && now - runningSince_ >= kTakeOver)) {
                break;
            }
            ++waiting_;
            if (role_ == Role::kRunning) {
                turn_.wait_until(lock, runningSince_ + kTakeOver);
            } else if (now - lastFrame_ < kBusy) {
                // A busy connection: watch its reader without being woken.
                turn_.wait_for(lock, kTakeOver);
            } else {
                ++sleeping_;
                turn_.wait(lock);
                --sleeping_;
            }
            --waiting_;
        }
        role_ = Role::kReading;
        turn = ++turns_;
        return true;
    }

    // The frame read is a request: this thread runs it, and another waiting
    // thread of the connection (started now if there is none) watches.
    void StartRunning(std::size_t maxThreads) {
        std::lock_guard lock(mutex_);
        role_ = Role::kRunning;
        runningSince_ = lastFrame_ = Clock::now();
        if (sleeping_ > 0) {
            turn_.notify_one();
        }
        if (waiting_ > 0 || threads_ >= maxThreads) {
            return;
        }
        // Threads beside each connection's first come from the server's budget.
        if (count_->extraThreads.fetch_add(1) >= Server().options.maxServerThreads) {
            count_->extraThreads.fetch_sub(1);
            return;
        }
        ++threads_;
        try {
            std::thread([self = Self()] { self->RunMore(); }).detach();
        } catch (const std::system_error&) {
            --threads_;  // no thread to be had: this connection goes on with what it has
            count_->extraThreads.fetch_sub(1);
        }
    }

    // Gives the role back, unless another thread has taken it over since.
    void ReleaseReadingRole(std::uint64_t turn) {
        std::lock_guard lock(mutex_);
        if (turns_ == turn) {
            role_ = Role::kFree;
        }
    }

    // Runs one request and writes its reply; false when the connection is
    // lost. The request's `admitted` bytes go back once it has run.
    bool Run(FrameKind kind, FrameReader::Frame& frame, std::size_t admitted) {
        auto request = std::make_shared<ByteStream>(std::move(frame.payload));
        const std::shared_ptr<ByteStream> reply =
            Deliver(request, kind == FrameKind::kRequest);  // reports what fails
        request.reset();
        ReleaseBytes(admitted);
        if (kind != FrameKind::kRequest) {
            return true;
        }
        const auto bytes = reply ? reply->Bytes() : std::span<const std::uint8_t>();
        if (writer_.Write(reply ? FrameKind::kReply : FrameKind::kFailed, frame.header.callId,
                          bytes.data(), bytes.size())) {
            return true;
        }
        if (channel_->WriteTimedOut() && !writeTimeoutTold_.exchange(true)) {
            ReportRuntime(__LINE__, kServe,
                          "Dropped the client %s: it took no byte of a reply for %lld ms",
                          channel_->PeerName().c_str(),
                          static_cast<long long>(Server().options.writeTimeout.count()));
        }
        return false;
    }

    std::unique_ptr<Channel> channel_;
    std::shared_ptr<ConnectionCount> count_;
    const std::shared_ptr<const void> hold_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> writeTimeoutTold_{false};
    bool established_ = false;  // counted in count_->open; set by the handshake

    // Guarded by count_->mutex.
    bool pending_ = false;
    std::list<ConnectionCount::Pending>::iterator pendingAt_;
    std::size_t heldBytes_ = 0;  // of large requests read and not yet done with

    FrameReader reader_;        // used by the holder of the reading role only
    std::size_t admitted_ = 0;  // by the reader, for the frame it read last
    FrameWriter writer_{*channel_};

    enum class Role { kFree, kReading, kRunning };
    static constexpr std::chrono::microseconds kTakeOver{200};
    static constexpr std::chrono::milliseconds kBusy{50};
    static constexpr std::chrono::milliseconds kStalled{20};

    std::mutex mutex_;  // guards what follows
    std::condition_variable turn_;
    Role role_ = Role::kFree;
    std::uint64_t turns_ = 0;         // counts hand-overs of the role
    Clock::time_point runningSince_;  // of the request the role's holder runs
    Clock::time_point lastFrame_;
    std::size_t threads_ = 0;   // threads serving this connection
    std::size_t waiting_ = 0;   // of them, waiting for the role
    std::size_t sleeping_ = 0;  // of those, until woken
};

// ---------------------------------------------------------------- client side

class FramedClientConnection final : public ConnectionHandler {
  public:
    FramedClientConnection(std::unique_ptr<Channel> channel, FrameReader reader,
                           std::vector<std::string> serverModules, const TransportOptions& options)
        : channel_(std::move(channel)),
          reader_(std::move(reader)),
          serverModules_(std::move(serverModules)),
          limit_(options.maxFrameBytes),
          deadline_(options.callDeadline) {}

    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (!request || IsClosed()) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        const auto bytes = request->Bytes();
        if (bytes.size() > limit_) {
            ReportRuntime(__LINE__, kSend,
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
            std::lock_guard lock(mutex_);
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
        return Await(id, *call);
    }

    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(serverModules_, moduleName);
    }

    void Close() override {
        if (closing_.exchange(true)) {
            return;
        }
        channel_->Shutdown();
        std::map<std::uint32_t, std::shared_ptr<Call>> failed;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, call] : calls_) {
                call->state = Call::State::kLost;
            }
            failed.swap(calls_);
        }
        for (auto& [id, call] : failed) {
            call->wake.notify_one();
        }
        ConnectionHandler::Close();
    }

  private:
    // One call waiting for its reply. Shared with the table, so that a reader
    // may wake it after letting go of the lock (the waker never holds up the
    // woken thread), while the woken thread may already have returned.
    struct Call {
        enum class State { kWaiting, kReplied, kFailed, kLost };
        State state = State::kWaiting;
        std::vector<std::uint8_t> reply;
        std::condition_variable wake;
    };

    std::shared_ptr<ByteStream> Await(std::uint32_t id, Call& call) {
        const auto deadline = DeadlineAfter(deadline_);
        bool lost = false;
        bool timedOut = false;
        std::unique_lock lock(mutex_);
        while (call.state == Call::State::kWaiting && !lost && !timedOut) {
            if (reading_) {
                if (!deadline) {
                    call.wake.wait(lock);
                } else if (call.wake.wait_until(lock, *deadline) == std::cv_status::timeout &&
                           call.state == Call::State::kWaiting) {
                    timedOut = true;
                }
                continue;
            }
            reading_ = true;
            lock.unlock();
            ReadUntilAnswered(call, deadline, lost, timedOut);
            lock.lock();
            reading_ = false;
            // Another waiting call takes over the reading.
            if (const std::shared_ptr<Call> next = NextWaiting()) {
                lock.unlock();
                next->wake.notify_one();
                lock.lock();
            }
        }
        const Call::State state = call.state;
        if (state == Call::State::kWaiting) {
            calls_.erase(id);  // its reply, should it come, is dropped
        }
        lock.unlock();
        if (lost) {
            Close();
        }
        switch (state) {
            case Call::State::kReplied:
                return std::make_shared<ByteStream>(std::move(call.reply));
            case Call::State::kFailed:
                SetLastSendError(SendError::kServerFailed);
                return nullptr;
            case Call::State::kWaiting:
                if (!lost) {
                    SetLastSendError(SendError::kDeadlinePassed);
                    return nullptr;
                }
                [[fallthrough]];
            case Call::State::kLost:
                break;
        }
        SetLastSendError(SendError::kConnectionLost);
        return nullptr;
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
                if (status == FrameReader::Status::kTooLarge) {
                    ReportRuntime(__LINE__, kSend,
                                  "Closed the connection: a reply frame of %u bytes exceeds the "
                                  "limit of %zu",
                                  reader_.RefusedLength(), limit_);
                }
                lost = true;
                return;
            }
            std::shared_ptr<Call> answered;
            {
                std::lock_guard lock(mutex_);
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
    // it is not a reply at all. Called locked.
    bool Dispatch(FrameReader::Frame& frame, std::shared_ptr<Call>& answered) {
        const FrameKind kind = frame.header.kind;
        if (kind != FrameKind::kReply && kind != FrameKind::kFailed) {
            ReportRuntime(__LINE__, kSend,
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
        return true;
    }

    // A call still waiting, to take over the reading. Called locked.
    std::shared_ptr<Call> NextWaiting() {
        for (auto& [id, call] : calls_) {
            if (call->state == Call::State::kWaiting) {
                return call;
            }
        }
        return nullptr;
    }

    std::unique_ptr<Channel> channel_;
    FrameReader reader_;  // used only by the caller that is reading
    const std::vector<std::string> serverModules_;
    const std::size_t limit_;
    const std::chrono::milliseconds deadline_;
    std::atomic<bool> closing_{false};

    FrameWriter writer_{*channel_};
    std::mutex mutex_;  // guards what follows
    bool reading_ = false;
    std::uint32_t nextCallId_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Call>> calls_;
};

}  // namespace

void ServeConnection(std::unique_ptr<Channel> channel, std::shared_ptr<const Registration> server,
                     std::shared_ptr<ConnectionCount> count, std::shared_ptr<const void> hold) {
    const std::size_t limit = server->options.maxPendingHandshakes;
    auto connection = std::make_shared<FramedServerConnection>(
        std::move(channel), std::move(server), std::move(count), std::move(hold));
    std::string oldestPeer;
    if (const auto oldest = connection->EnterPending(limit, oldestPeer)) {
        ReportRuntime(__LINE__, kServe,
                      "Dropped the client %s: the oldest of %zu handshakes under way, to make "
                      "room for a newer one",
                      oldestPeer.c_str(), std::max<std::size_t>(1, limit));
        oldest->Close();
    }
    connection->Start();
}

void RefuseConnection(std::unique_ptr<Channel> channel, const std::string& reason) {
    Refuse(*channel, reason);
}

std::shared_ptr<ConnectionHandler> OpenClientConnection(std::unique_ptr<Channel> channel,
                                                        const std::string& serverName,
                                                        const std::string& text,
                                                        const std::string& checksum,
                                                        const std::vector<std::string>& moduleNames,
                                                        const TransportOptions& options) {
    const auto deadline = DeadlineAfter(options.handshakeTimeout);
    FrameReader reader(wire::kMaxHandshakeFrame);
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
            HandshakeReader in(frame.payload);
            std::string reason;
            if (!in.Text(reason)) {
                reason = "no reason given";
            }
            ReportRuntime(__LINE__, kConnect, "The server \"%s\" refused this client: %s",
                          serverName.c_str(), reason.c_str());
            throw fail("the server refused this client: " + reason);
        }
    };

    FrameReader::Frame welcome;
    readFrame(welcome);
    HandshakeReader in(welcome.payload);
    std::string serverChecksum;
    std::vector<std::string> serverModules;
    if (welcome.header.kind != FrameKind::kWelcome || !ReadMagic(in) || !in.Text(serverChecksum) ||
        !ReadNames(in, serverModules) || !in.AtEnd()) {
        throw fail("what the server sent is no handshake");
    }
    if (!checksum.empty() && !serverChecksum.empty() && checksum != serverChecksum) {
        throw ConnectFailed(ChecksumMismatch(serverName, serverChecksum, checksum));
    }

    HandshakeWriter hello;
    WriteMagic(hello);
    hello.Text(checksum);
    hello.Text(text);
    WriteNames(hello, moduleNames);
    if (!WriteFrame(*channel, FrameKind::kHello, 0, hello.Payload().data(),
                    hello.Payload().size())) {
        throw fail("the server closed the connection during the handshake");
    }
    FrameReader::Frame ready;
    readFrame(ready);
    if (ready.header.kind != FrameKind::kReady || !ready.payload.empty()) {
        throw fail("what the server sent is no handshake");
    }
    reader.SetLimit(options.maxFrameBytes);
    return std::make_shared<FramedClientConnection>(std::move(channel), std::move(reader),
                                                    std::move(serverModules), options);
}

}  // namespace trevik::proglibs::ipc2::detail
