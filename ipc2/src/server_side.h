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
#include "report.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// Where a registration's connections report opening (through the handshake)
// and closing; either may be empty.
struct ServerEvents {
    std::function<void(const std::shared_ptr<ConnectionHandler>&)> opened;
    std::function<void(const std::shared_ptr<ConnectionHandler>&)> closed;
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
    std::shared_ptr<ByteStream> Deliver(const std::shared_ptr<ByteStream>& request);

    const Registration& Server() const { return *server_; }

  protected:
    // Tells the registering connector, once, that this connection closed.
    void TellDisconnected();

  private:
    std::shared_ptr<IStub> RootStub();

    std::shared_ptr<const Registration> server_;  // as registered when the connection opened
    std::mutex rootCreation_;
    std::atomic<bool> disconnectTold_{false};
};

}  // namespace trevik::proglibs::ipc2::detail
