// The process-wide server registry and the in-process connection pair.
//
// A registration is kept here for clients in this process and published as a
// socket for clients in others (unix_socket.h), and on TCP for clients on other
// machines when it is given a TLS address (tls_transport.h). Connecting goes
// over TLS when told an address for the name, else looks here first.
//
// The in-process pair is a client side and a server side sharing one closed
// flag. The client's Send hands the request to the target stub and runs it on
// the caller's own thread, then hands the reply back: a message that its
// sender gave up passes as it is, any other as a copy, so no message is
// shared between the sides; a stub may itself call out on other connections. Whatever goes wrong on
// the server side is reported there and reaches the client as a failed call (an empty reply).
//
// Lifetimes: proxies hold the client side, the client side holds the server
// side, and the server side's stubs hold the server side too. That cycle is
// broken by closing: when the client side goes away it closes the pair, which
// releases every stub and with them the server side.

#include "ipc2/connector.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "server_side.h"
#include "tls_transport.h"
#include "unix_socket.h"

namespace trevik::proglibs::ipc2 {

namespace {

using detail::Registration;

class Registry {
  public:
    static Registry& Instance() {
        // Never destroyed: connectors held in statics may unregister during exit.
        static Registry* instance = new Registry;
        return *instance;
    }

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Registration>> servers;
    std::map<std::string, std::shared_ptr<detail::UnixListener>> listeners;
    std::map<std::string, std::shared_ptr<detail::TlsListener>> tlsListeners;
    std::map<const Connector*, std::string> checksums;
};

struct PairState {
    std::atomic<bool> closed{false};
};

class ServerConnection final : public detail::ServingConnection {
  public:
    ServerConnection(std::shared_ptr<PairState> pair, std::shared_ptr<const Registration> server)
        : ServingConnection(std::move(server)), pair_(std::move(pair)) {}

    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        pair_->closed.store(true);
        ConnectionHandler::Close();
        TellDisconnected();
    }

  private:
    std::shared_ptr<PairState> pair_;
};

class ClientConnection final : public ConnectionHandler {
  public:
    ClientConnection(std::shared_ptr<PairState> pair, std::shared_ptr<ServerConnection> server,
                     std::vector<std::string> moduleNames)
        : pair_(std::move(pair)),
          server_(std::move(server)),
          moduleNames_(std::move(moduleNames)) {}

    ~ClientConnection() override { server_->Close(); }

    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (IsClosed() || !request) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        std::shared_ptr<ByteStream> reply =
            server_->Deliver(Handed(std::move(request)), expectReply);
        if (IsClosed()) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        if (!expectReply) {
            return nullptr;
        }
        if (!reply) {
            // The server side reported why; the pair stays open.
            SetLastSendError(SendError::kServerFailed);
            return nullptr;
        }
        return Handed(std::move(reply));
    }

    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return detail::ModuleId(moduleNames_, moduleName);
    }
    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        pair_->closed.store(true);
        ConnectionHandler::Close();
        server_->Close();
    }

  private:
    // The message for the other side: the stream itself when nothing else
    // holds it and nothing of it has been read (the sender gave it up, so the
    // sides still share nothing), otherwise a copy of every byte it holds.
    static std::shared_ptr<ByteStream> Handed(std::shared_ptr<ByteStream> message) {
        const auto bytes = message->Bytes();
        if (message.use_count() == 1 && message->Remaining() == bytes.size()) {
            return message;
        }
        auto copy = std::make_shared<ByteStream>(bytes.size());
        copy->Write(bytes.data(), bytes.size());
        return copy;
    }

    std::shared_ptr<PairState> pair_;
    std::shared_ptr<ServerConnection> server_;
    std::vector<std::string> moduleNames_;
};

}  // namespace

Connector::Connector() = default;

Connector::~Connector() {
    UnregisterServerImpl();
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    registry.checksums.erase(this);
}

// The server's trace lines on connections and failed calls come here.
void Connector::LogCall(const std::string& text) {
    detail::TraceRuntimeAt(detail::kServerTraceLevel, __LINE__,
                           "trevik::proglibs::ipc2::Connector::LogCall", text);
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>,
                                               std::shared_ptr<ConnectionHandler>) {
    return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::SetTransportOptions(const TransportOptions& options) {
    std::lock_guard lock(optionsMutex_);
    options_ = options;
}

TransportOptions Connector::GetTransportOptions() const {
    std::lock_guard lock(optionsMutex_);
    return options_;
}

std::string Connector::TlsListenAddress(const std::string& serverName) {
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.tlsListeners.find(serverName);
    return it != registry.tlsListeners.end() ? it->second->Address() : std::string();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serverName, const std::string& text,
    const std::vector<std::string>& moduleNames) {
    std::shared_ptr<const Registration> server;
    std::string checksum;
    {
        Registry& registry = Registry::Instance();
        std::lock_guard lock(registry.mutex);
        if (const auto it = registry.servers.find(serverName); it != registry.servers.end()) {
            server = it->second;
        }
        if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
            checksum = own->second;
        }
    }
    const TransportOptions options = GetTransportOptions();
    if (const std::string address = detail::TlsConnectAddressFor(options, serverName);
        !address.empty()) {
        return detail::ConnectTls(serverName, address, text, checksum, moduleNames, options);
    }
    if (!server) {
        return detail::ConnectUnix(serverName, text, checksum, moduleNames, options);
    }
    if (!checksum.empty() && !server->checksum.empty() && checksum != server->checksum) {
        throw ConnectFailed("Cannot connect to \"" + serverName + "\": protocol checksum " +
                            server->checksum + " of the server differs from " + checksum);
    }

    auto pair = std::make_shared<PairState>();
    auto serverSide = std::make_shared<ServerConnection>(pair, server);
    auto clientSide = std::make_shared<ClientConnection>(pair, serverSide, moduleNames);
    serverSide->WatchOpened("this process", false);  // watching (watch.h)
    if (const auto listener = server->listener.lock()) {
        listener->ClientConnected(serverSide);
    }
    return clientSide;
}

void Connector::RegisterServerImpl(const std::string& serverName, bool flag,
                                   const std::string& interfaceName, void* object,
                                   StubFactory factory,
                                   const std::vector<std::string>& moduleNames) {
    auto made = std::make_shared<Registration>();
    made->owner = this;
    made->listener = weak_from_this();
    made->flag = flag;
    made->interfaceName = interfaceName;
    made->object = object;
    made->factory = std::move(factory);
    made->moduleNames = moduleNames;
    made->options = GetTransportOptions();
    made->recorder = detail::RecorderFor(serverName);  // watching (watch.h)

    std::shared_ptr<const Registration> replaced;  // released after the lock: it may own us
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
        made->checksum = own->second;
    }
    // A name listening on TCP goes on with the address and certificates it
    // was opened with; one that does not may be told to now. Its keys are
    // loaded before anything is published.
    const auto tls = registry.tlsListeners.find(serverName);
    std::shared_ptr<detail::TlsListener> opening;
    if (const std::string address = detail::TlsListenAddressFor(made->options, serverName);
        tls == registry.tlsListeners.end() && !address.empty()) {
        opening = detail::TlsListener::Prepare(serverName, address, made);
    }
    auto& listener = registry.listeners[serverName];
    const bool published = listener != nullptr;
    if (!published) {
        try {
            listener = detail::UnixListener::Publish(serverName, made);
        } catch (...) {
            registry.listeners.erase(serverName);
            throw;
        }
    }
    if (tls != registry.tlsListeners.end()) {
        tls->second->Serve(made);
    } else if (opening) {
        try {
            opening->Listen();
            registry.tlsListeners[serverName] = std::move(opening);
        } catch (...) {
            registry.tlsListeners.erase(serverName);
            if (!published) {
                listener->Withdraw();
                registry.listeners.erase(serverName);
            }
            throw;
        }
    }
    if (published) {
        listener->Serve(made);
    }
    auto& slot = registry.servers[serverName];
    replaced = std::exchange(slot, std::move(made));
}

void Connector::UnregisterServerImpl() {
    // Released after the lock: a factory may hold the last reference to a connector.
    std::vector<std::shared_ptr<const Registration>> withdrawn;
    std::vector<std::shared_ptr<detail::UnixListener>> listeners;
    std::vector<std::shared_ptr<detail::TlsListener>> tlsListeners;
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.servers.begin(); it != registry.servers.end();) {
        if (it->second->owner == this) {
            if (const auto listener = registry.listeners.find(it->first);
                listener != registry.listeners.end()) {
                listener->second->Withdraw();
                listeners.push_back(std::move(listener->second));
                registry.listeners.erase(listener);
            }
            if (const auto tls = registry.tlsListeners.find(it->first);
                tls != registry.tlsListeners.end()) {
                tls->second->Withdraw();
                tlsListeners.push_back(std::move(tls->second));
                registry.tlsListeners.erase(tls);
            }
            withdrawn.push_back(std::move(it->second));
            it = registry.servers.erase(it);
        } else {
            ++it;
        }
    }
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    registry.checksums[this] = checksum;
}

}  // namespace trevik::proglibs::ipc2
