// What every transport's server side shares: the registration a connection
// serves, and the delivery of one request to its target stub.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "ipc2/connector.h"
#include "watch.h"

namespace trevik::proglibs::ipc2::detail {

struct Registration {
    const Connector* owner = nullptr;
    std::weak_ptr<Connector> listener;  // empty when the owner is not held by a shared_ptr
    bool flag = false;
    std::string interfaceName;
    void* object = nullptr;
    StubFactory factory;
    std::string checksum;
    std::vector<std::string> moduleNames;
    TransportOptions options;
    // Statistics and watchers of the name (watch.h).
    std::shared_ptr<Recorder> recorder;
};

// 1 + the index of `name` in `names`; 0 for a name not there (or past 255).
std::uint8_t ModuleId(const std::vector<std::string>& names, const std::string& name);

// The server side of a connection, whatever carries its messages.
class ServingConnection : public ConnectionHandler {
  public:
    explicit ServingConnection(std::shared_ptr<const Registration> server)
        : server_(std::move(server)) {}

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
    std::shared_ptr<ByteStream> Deliver(const std::shared_ptr<ByteStream>& request,
                                        bool expectsReply = true);

    const Registration& Server() const { return *server_; }

    // Watching (watch.h): a client connection through its handshake is
    // recorded; a watcher's handshake makes this connection a watcher's,
    // whose requests the recorder answers. False, with the reason, when the
    // watcher is refused. Called once, before the first request.
    // `traced`: the server's trace has a line for it (not for connections
    // within the process).
    void WatchOpened(const std::string& peer, bool traced = true);
    bool WatchAttach(const std::string& peer, std::string& refusal);

  protected:
    // Tells the registering connector, once, that this connection closed.
    void TellDisconnected();

  private:
    std::shared_ptr<IStub> RootStub();
    std::shared_ptr<ByteStream> DeliverToStub(const std::shared_ptr<ByteStream>& request);
    void LogServer(const std::string& what, const std::string& peer);

    std::shared_ptr<const Registration> server_;  // as registered when the connection opened
    std::mutex rootCreation_;
    std::atomic<bool> disconnectTold_{false};
    // Set by the handshake before the first request, read by requests after
    // it; the lock orders setting with a close that may come meanwhile.
    std::mutex watchMutex_;
    std::shared_ptr<WatchPeer> watch_;
    bool traced_ = true;
};

// The trace level of the server's lines on connections and failed calls.
inline constexpr int kServerTraceLevel = 1;

// Fatal report of the runtime (component "IPC2"); text from a peer is only
// ever an argument.
void ReportRuntime(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Trace of the runtime at level 1.
void TraceRuntime(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace trevik::proglibs::ipc2::detail
