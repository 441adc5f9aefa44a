#include "server_side.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <vemtrace/vemtrace.h>

#include "ipc2/marshallers.h"
#include "watch_answers.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

// The function name the server's reports of failed deliveries carry.
constexpr const char* kServerReports = "trevik::proglibs::ipc2::Connection::Send";

}  // namespace

std::uint8_t ModuleId(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    const auto index = it - names.begin();
    if (it == names.end() || index >= 255) {
        return 0;
    }
    return static_cast<std::uint8_t>(index + 1);
}

ServingConnection::ServingConnection(std::shared_ptr<const Registration> server)
    : server_(std::move(server)) {
    // The client's name goes to the connection's record, for its watchers.
    OnClientName([this](std::string name) {
        if (WatchPeer* watch = watching_.load(std::memory_order_acquire);
            watch && !watch->watcher) {
            watch->SetClient(std::move(name));
        }
    });
}

std::shared_ptr<ByteStream> ServingConnection::Deliver(const std::shared_ptr<ByteStream>& request,
                                                       bool expectsReply, CallRecord* call) {
    // Watching: a watcher's requests go to the recorder; every other call is
    // counted, and recorded for the watchers there are.
    const std::shared_ptr<Recorder>& recorder = server_->recorder;
    WatchPeer* const watch = watching_.load(std::memory_order_acquire);
    if (recorder && watch && watch->watcher) {
        return request ? AnswerWatcher(
                             *recorder, *watch, *request,
                             {server_->checksum, server_->moduleNames, server_->events.tlsAddress})
                       : nullptr;
    }
    const bool recording = recorder && request && recorder->Recording();
    CallRecord own;
    CallRecord& record = call ? *call : own;
    const auto start = std::chrono::steady_clock::now();
    if (recording && watch) {
        watch->inFlight.fetch_add(1);
    }
    const bool lostBefore = IsClosed();
    // What is told of the request is taken from it first: its stub gives it
    // back (Free) before the implementation runs, and it is empty from then on.
    const RequestIds ids = request ? IdsOf(*request) : RequestIds{0, 0};
    if (recording) {
        recorder->Delivered(record, watch, *request, start, ids);
    }
    std::shared_ptr<ByteStream> reply = lostBefore ? nullptr : DeliverToStub(request);
    const bool failed = expectsReply && !reply && !lostBefore;
    if (failed && request) {
        LogServer("Call failed (object " + std::to_string(ids.objectId) + ", method " +
                      std::to_string(ids.methodId) + ") of",
                  watch ? watch->peer : std::string("this process"));
    }
    if (!recording) {
        return reply;
    }
    // Recorded before the reply is written, so that watchers see the calls of
    // a connection in the order they were made (the next comes once this
    // reply is there). A client gone meanwhile has its connection closed by
    // then: another thread of the connection reads on while a call runs.
    using Outcome = WatchEvent::Outcome;
    const bool lost = lostBefore || (expectsReply && !failed && IsClosed());
    recorder->Completed(
        record, reply.get(),
        failed ? Outcome::kNoReply : (lost ? Outcome::kConnectionLost : Outcome::kAnswered));
    record.pending = call && expectsReply && !failed && !lost;
    return reply;
}

void ServingConnection::Replied(CallRecord& call, const ByteStream*, bool written) {
    if (call.pending && !written) {
        server_->recorder->Unwritten(call);
    }
}

std::shared_ptr<ByteStream> ServingConnection::DeliverToStub(
    const std::shared_ptr<ByteStream>& request) {
    const std::shared_ptr<ConnectionHandler> self = shared_from_this();
    std::int32_t id = 0;
    try {
        id = IntMarshaller::Decode(request, self);
        const std::shared_ptr<IStub> stub = id == 0 ? RootStub() : GetStub(id);
        if (!stub) {
            ReportRuntime(__LINE__, kServerReports,
                          "Request for object id %d, which has no stub on this connection", id);
            return nullptr;
        }
        return stub->Receive(request, self);
    } catch (const std::exception& e) {
        ReportRuntime(__LINE__, kServerReports, "Request for object id %d failed: %s", id,
                      e.what());
    } catch (...) {
        ReportRuntime(__LINE__, kServerReports,
                      "Request for object id %d failed with an unknown exception", id);
    }
    return nullptr;
}

// The registered object's stub, made on first use. Made under a lock of its
// own (never the table lock), so concurrent first requests make one stub.
std::shared_ptr<IStub> ServingConnection::RootStub() {
    if (auto stub = GetStub(0)) {
        return stub;
    }
    MutexLock lock(rootCreation_);
    if (auto stub = GetStub(0)) {
        return stub;
    }
    if (!server_->factory) {
        return nullptr;
    }
    auto stub = server_->factory(server_->object, 0, shared_from_this());
    if (!stub) {
        return nullptr;
    }
    // Kept under the object the stub says it serves: the factory may serve
    // a newer registration than the one this connection was opened with,
    // and the older object may be gone and its address reused.
    void* const key = stub->GetObjectKey();
    return AdoptStub(0, key, std::move(stub));
}

void ServingConnection::WatchOpened(const std::string& peer, bool traced) {
    if (!server_->recorder) {
        return;
    }
    traced_ = traced;
    std::shared_ptr<WatchPeer> opened;
    {
        // A connection closed during its handshake (dropped to make room) is
        // recorded no more.
        MutexLock lock(watchMutex_);
        if (disconnectTold_.load()) {
            return;
        }
        watch_ = opened = server_->recorder->Opened(peer, PeerProgram());
        watching_.store(opened.get(), std::memory_order_release);
    }
    // Shown to the watchers and traced after the lock: a close meanwhile is
    // shown after it all the same.
    opened->recorder->Show(*opened);
    LogServer("Client connected:", peer);
}

bool ServingConnection::WatchAttach(const std::string& peer, std::string& refusal) {
    if (!server_->recorder) {
        refusal = "the server refuses watchers";
        return false;
    }
    std::vector<std::shared_ptr<WatchPeer>> dropped;
    bool admitted = false;
    {
        MutexLock lock(watchMutex_);
        if (disconnectTold_.load()) {
            refusal = "the connection closed";
            return false;
        }
        // Dropped as idle later, it is closed as any connection is.
        std::weak_ptr<ConnectionHandler> self = weak_from_this();
        watch_ = server_->recorder->AdmitWatcher(
            peer, PeerProgram(), PeerSource(peer),
            [self] {
                if (const auto connection = self.lock()) {
                    connection->Close();
                }
            },
            refusal, dropped);
        admitted = watch_ != nullptr;
        if (admitted) {
            watching_.store(watch_.get(), std::memory_order_release);
        }
    }
    // Closed after this connection's lock is let go: their closing takes
    // theirs and the recorder's.
    server_->recorder->Drop(dropped);
    return admitted;
}

void ServingConnection::WatcherAdmitted(const std::string& peer) {
    watcherAdmitted_.store(true);
    LogServer("Watcher connected:", peer);
}

// A trace line of the server, through the registering connector's LogCall;
// made only when someone traces at that level.
void ServingConnection::LogServer(const std::string& what, const std::string& peer) {
    if (!traced_ || trace_enabled(kServerTraceLevel) == 0) {
        return;
    }
    if (server_->events.log) {
        server_->events.log(what + " " + peer + " on \"" + server_->recorder->Name() + "\"");
    }
}

void ServingConnection::TellDisconnected() {
    std::shared_ptr<WatchPeer> watch;
    {
        MutexLock lock(watchMutex_);
        if (disconnectTold_.exchange(true)) {
            return;
        }
        watch = watch_;
    }
    // The watch record goes when the connection does.
    if (watch) {
        watch->recorder->Closed(*watch);
        // A watcher refused at the connection limit was never shown connected.
        if (!watch->watcher || watcherAdmitted_.load()) {
            LogServer(watch->watcher ? "Watcher disconnected:" : "Client disconnected:",
                      watch->peer);
        }
    }
    if (server_->events.closed) {
        server_->events.closed(shared_from_this());
    }
}

}  // namespace trevik::proglibs::ipc2::detail
