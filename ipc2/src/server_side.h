// What every transport's server side shares: the endpoint a connection serves
// (what to serve, where to report its events), and the delivery of one request
// to its target stub. The transports see this endpoint, never the connector.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "ipc2/transport_options.h"
#include "recorder.h"
#include "report.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// Where a registration's connections report opening (through the handshake)
// and closing; either may be empty.
struct ServerEvents {
    std::function<void(const std::shared_ptr<ConnectionHandler>&)> opened;
    std::function<void(const std::shared_ptr<ConnectionHandler>&)> closed;
    // The server's trace lines on connections and failed calls (watch.h).
    std::function<void(const std::string&)> log;
    // Where the name listens on TCP ("tls://ADDRESS:PORT"), or empty.
    std::function<std::string()> tlsAddress;
};

// One registration as the transports serve it.
struct Registration {
    const void* owner = nullptr;  // who registered it; compared, never called
    ServerEvents events;
    void* object = nullptr;
    StubFactory factory;
    std::string checksum;
    std::vector<std::string> moduleNames;
    TransportOptions options;
    // Statistics and watchers of the name (watch.h).
    std::shared_ptr<Recorder> recorder;
};

// The registration a listener serves its next clients: the newest of its
// name. Any thread may ask while another replaces it.
class CurrentRegistration {
  public:
    explicit CurrentRegistration(std::shared_ptr<const Registration> server = {})
        : server_(std::move(server)) {}
    void Set(std::shared_ptr<const Registration> server) {
        MutexLock lock(mutex_);
        server_ = std::move(server);
    }
    std::shared_ptr<const Registration> Get() const {
        MutexLock lock(mutex_);
        return server_;
    }

  private:
    mutable Mutex mutex_;
    std::shared_ptr<const Registration> server_ GUARDED_BY(mutex_);
};

// 1 + the index of `name` in `names`; 0 for a name not there (or past 255).
std::uint8_t ModuleId(const std::vector<std::string>& names, const std::string& name);

// The server side of a connection, whatever carries its messages.
class ServingConnection : public ConnectionHandler {
  public:
    explicit ServingConnection(std::shared_ptr<const Registration> server);

    // A server never calls its clients.
    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream>, bool) override {
        SetLastSendError(SendError::kConnectionLost);
        return nullptr;
    }
    bool IsServer() override { return true; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(server_->moduleNames, moduleName);
    }

    // Runs one request (object id first) through its target stub. Empty when
    // there is no reply: a message that expects none, or a request that failed
    // here, which is reported here and reaches the client as a lost connection.
    // A call is recorded (watch.h) with its outcome as the reply is made; a
    // transport that writes the reply itself passes `call` and tells Replied
    // whether the reply was written, which the statistics count. The stub
    // may give the request back (Free) as it runs: it is empty afterwards.
    std::shared_ptr<ByteStream> Deliver(const std::shared_ptr<ByteStream>& request,
                                        bool expectsReply = true, CallRecord* call = nullptr);
    void Replied(CallRecord& call, const ByteStream* reply, bool written);

    const Registration& Server() const { return *server_; }

    // Watching (watch.h): a client connection through its handshake is
    // recorded; a watcher's handshake makes this connection a watcher's,
    // whose requests the recorder answers. False, with the reason, when the
    // watcher is refused. Called once, before the first request.
    // `traced`: the server's trace has a line for it (not for connections
    // within the process).
    void WatchOpened(const std::string& peer, bool traced = true) EXCLUDES(watchMutex_);
    bool WatchAttach(const std::string& peer, std::string& refusal) EXCLUDES(watchMutex_);
    // The attached watcher got through the rest of the handshake (the
    // connection limit): traced as connected, and later as disconnected.
    void WatcherAdmitted(const std::string& peer);

  protected:
    // Tells the registering connector, once, that this connection closed.
    void TellDisconnected() EXCLUDES(watchMutex_);
    // What the transport knows of its peer besides its name: its program
    // (watch.h; empty when unknown), and the source whose share of the
    // watchers' places it takes (a uid, a certificate subject).
    virtual std::string PeerProgram() const { return {}; }
    virtual std::string PeerSource(const std::string& peer) const { return peer; }

  private:
    std::shared_ptr<IStub> RootStub();
    std::shared_ptr<ByteStream> DeliverToStub(const std::shared_ptr<ByteStream>& request);
    void LogServer(const std::string& what, const std::string& peer);

    std::shared_ptr<const Registration> server_;  // as registered when the connection opened
    Mutex rootCreation_;  // one root stub made, however many first requests come at once
    std::atomic<bool> disconnectTold_{false};
    // Set by the handshake before the first request; the lock orders setting
    // with a close that may come meanwhile. Requests read `watching_`, the
    // same record, without the lock: it is set before they come and kept as
    // long as the connection.
    Mutex watchMutex_;
    std::shared_ptr<WatchPeer> watch_ GUARDED_BY(watchMutex_);
    std::atomic<WatchPeer*> watching_{nullptr};
    std::atomic<bool> traced_{true};
    std::atomic<bool> watcherAdmitted_{false};
};

}  // namespace trevik::proglibs::ipc2::detail
