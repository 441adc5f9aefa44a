// The process-wide server registry and the in-process connection pair.
//
// A pair is a client side and a server side sharing one closed flag. The
// client's Send copies the request into a fresh stream, runs it through the
// target stub on the caller's own thread and copies the reply back, so no
// message is shared between the sides and a stub may itself call out on other
// connections. Whatever goes wrong on the server side is reported there and
// reaches the client as a lost connection (an empty reply).
//
// Lifetimes: proxies hold the client side, the client side holds the server
// side, and the server side's stubs hold the server side too. That cycle is
// broken by closing: when the client side goes away it closes the pair, which
// releases every stub and with them the server side.

#include "ipc2/connector.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <vemtrace/vemtrace.h>

#include "ipc2/marshallers.h"

namespace trevik::proglibs::ipc2 {

namespace {

constexpr const char* kUnit = "ipc2";
constexpr const char* kComponent = "IPC2";
constexpr int kFatalKind = 1;
constexpr int kFatalCode = 2001;

struct Registration {
    const Connector* owner = nullptr;
    std::weak_ptr<Connector> listener;  // empty when the owner is not held by a shared_ptr
    bool flag = false;
    std::string interfaceName;
    void* object = nullptr;
    StubFactory factory;
    std::string checksum;
    std::vector<std::string> moduleNames;
};

class Registry {
  public:
    static Registry& Instance() {
        // Never destroyed: connectors held in statics may unregister during exit.
        static Registry* instance = new Registry;
        return *instance;
    }

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Registration>> servers;
    std::map<const Connector*, std::string> checksums;
};

std::uint8_t ModuleId(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    const auto index = it - names.begin();
    if (it == names.end() || index >= 255) {
        return 0;
    }
    return static_cast<std::uint8_t>(index + 1);
}

struct PairState {
    std::atomic<bool> closed{false};
};

class ServerConnection final : public ConnectionHandler {
  public:
    ServerConnection(std::shared_ptr<PairState> pair, std::shared_ptr<const Registration> server)
        : pair_(std::move(pair)), server_(std::move(server)) {}

    // This transport carries calls from client to server only.
    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream>, bool) override { return nullptr; }
    bool IsServer() override { return true; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(server_->moduleNames, moduleName);
    }
    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        pair_->closed.store(true);
        ConnectionHandler::Close();
        if (!disconnectTold_.exchange(true)) {
            if (const auto listener = server_->listener.lock()) {
                listener->Disconnected(shared_from_this());
            }
        }
    }

    // Runs one request through its target stub; empty when there is no reply.
    std::shared_ptr<ByteStream> Deliver(const std::shared_ptr<ByteStream>& request) {
        if (IsClosed()) {
            return nullptr;
        }
        const std::shared_ptr<ConnectionHandler> self = shared_from_this();
        std::int32_t id = 0;
        try {
            id = IntMarshaller::Decode(request, self);
            const std::shared_ptr<IStub> stub = id == 0 ? RootStub() : GetStub(id);
            if (!stub) {
                Report(__LINE__, "Request for object id %d, which has no stub on this connection",
                       id);
                return nullptr;
            }
            return stub->Receive(request, self);
        } catch (const std::exception& e) {
            Report(__LINE__, "Request for object id %d failed: %s", id, e.what());
        } catch (...) {
            Report(__LINE__, "Request for object id %d failed with an unknown exception", id);
        }
        return nullptr;
    }

  private:
    // The registered object's stub, made on first use. Made under a lock of its
    // own (never the table lock), so concurrent first requests make one stub.
    std::shared_ptr<IStub> RootStub() {
        if (auto stub = GetStub(0)) {
            return stub;
        }
        std::lock_guard lock(rootCreation_);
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

    template <typename... Args>
    static void Report(int line, const char* format, Args... args) {
        vem_sds_log(kUnit, line, "trevik::proglibs::ipc2::Connection::Send", kComponent,
                    vem_sds_fatal(kFatalKind, kFatalCode, format, args...));
    }

    std::shared_ptr<PairState> pair_;
    std::shared_ptr<const Registration> server_;  // as registered when the pair was made
    std::mutex rootCreation_;
    std::atomic<bool> disconnectTold_{false};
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
        const auto bytes = request->Bytes();
        auto delivered =
            std::make_shared<ByteStream>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        const std::shared_ptr<ByteStream> reply = server_->Deliver(delivered);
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
        const auto answer = reply->Bytes();
        return std::make_shared<ByteStream>(
            std::vector<std::uint8_t>(answer.begin(), answer.end()));
    }

    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(moduleNames_, moduleName);
    }
    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        pair_->closed.store(true);
        ConnectionHandler::Close();
        server_->Close();
    }

  private:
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

void Connector::LogCall(const std::string&) {}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>,
                                               std::shared_ptr<ConnectionHandler>) {
    return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<ConnectionHandler>) {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serverName, const std::string&,
    const std::vector<std::string>& moduleNames) {
    std::shared_ptr<const Registration> server;
    std::string checksum;
    {
        Registry& registry = Registry::Instance();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.servers.find(serverName);
        if (it == registry.servers.end()) {
            throw ConnectFailed("Cannot connect: no server is registered as \"" + serverName +
                                "\"");
        }
        server = it->second;
        if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
            checksum = own->second;
        }
    }
    if (!checksum.empty() && !server->checksum.empty() && checksum != server->checksum) {
        throw ConnectFailed("Cannot connect to \"" + serverName + "\": protocol checksum " +
                            server->checksum + " of the server differs from " + checksum);
    }

    auto pair = std::make_shared<PairState>();
    auto serverSide = std::make_shared<ServerConnection>(pair, server);
    auto clientSide = std::make_shared<ClientConnection>(pair, serverSide, moduleNames);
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

    std::shared_ptr<const Registration> replaced;  // released after the lock: it may own us
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
        made->checksum = own->second;
    }
    auto& slot = registry.servers[serverName];
    replaced = std::exchange(slot, std::move(made));
}

void Connector::UnregisterServerImpl() {
    // Released after the lock: a factory may hold the last reference to a connector.
    std::vector<std::shared_ptr<const Registration>> withdrawn;
    Registry& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.servers.begin(); it != registry.servers.end();) {
        if (it->second->owner == this) {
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
