// The process-wide server registry.
//
// A registration is kept here for clients in this process (in_process.h) and
// published as a socket for clients in others (unix_socket.h), and on TCP for
// clients on other machines when it is given a TLS address (tls_transport.h).
// Connecting goes over TLS when told an address for the name, else looks here
// first.

#include "ipc2/connector.h"

#include <map>
#include <utility>
#include <vector>

#include "in_process.h"
#include "server_side.h"
#include "thread_safety.h"
#include "tls_transport.h"
#include "unix_socket.h"

namespace trevik::proglibs::ipc2 {

namespace {

using detail::Registration;

// What one published name has: the registration served, its socket, and
// its TCP port when it listens on one.
struct Published {
    std::shared_ptr<const Registration> server;
    std::shared_ptr<detail::UnixListener> local;
    std::shared_ptr<detail::TlsListener> tls;
};

class Registry {
  public:
    static Registry& Instance() {
        // Never destroyed: connectors held in statics may unregister during exit.
        static Registry* instance = new Registry;
        return *instance;
    }

    // Registering and withdrawing, one at a time. The slow parts (resolving a
    // TLS address, loading keys, binding, joining accept threads) run under
    // this lock alone, so connecting never waits for them.
    detail::Mutex changes;
    // What connecting reads. Lock order: changes, then mutex.
    detail::Mutex mutex ACQUIRED_AFTER(changes);
    std::map<std::string, Published> names GUARDED_BY(mutex);
    std::map<const Connector*, std::string> checksums GUARDED_BY(mutex);
};

}  // namespace

Connector::Connector() = default;

Connector::~Connector() {
    UnregisterServerImpl();
    Registry& registry = Registry::Instance();
    detail::MutexLock lock(registry.mutex);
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
    detail::MutexLock lock(registry.mutex);
    const auto it = registry.names.find(serverName);
    return it != registry.names.end() && it->second.tls ? it->second.tls->Address() : std::string();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serverName, const std::string& text,
    const std::vector<std::string>& moduleNames) {
    std::shared_ptr<const Registration> server;
    std::string checksum;
    {
        Registry& registry = Registry::Instance();
        detail::MutexLock lock(registry.mutex);
        if (const auto it = registry.names.find(serverName); it != registry.names.end()) {
            server = it->second.server;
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
    return detail::ConnectInProcess(serverName, std::move(server), checksum, moduleNames);
}

void Connector::RegisterServerImpl(const std::string& serverName, bool /*flag*/,
                                   const std::string& /*interfaceName*/, void* object,
                                   StubFactory factory,
                                   const std::vector<std::string>& moduleNames) {
    auto made = std::make_shared<Registration>();
    made->owner = this;
    // Heard while the connector lives and is held by a shared_ptr.
    const std::weak_ptr<Connector> hooks = weak_from_this();
    made->events.opened = [hooks](const std::shared_ptr<ConnectionHandler>& connection) {
        if (const auto self = hooks.lock()) {
            self->ClientConnected(connection);
        }
    };
    made->events.closed = [hooks](const std::shared_ptr<ConnectionHandler>& connection) {
        if (const auto self = hooks.lock()) {
            self->Disconnected(connection);
        }
    };
    // Watching (watch.h): the server's trace lines, and where the name
    // listens on TCP as a watcher is told.
    made->events.log = [hooks](const std::string& text) {
        if (const auto self = hooks.lock()) {
            self->LogCall(text);
        }
    };
    made->events.tlsAddress = [serverName] { return TlsListenAddress(serverName); };
    made->object = object;
    made->factory = std::move(factory);
    made->moduleNames = moduleNames;
    made->options = GetTransportOptions();
    made->recorder = detail::RecorderFor(serverName);  // watching (watch.h)

    // Released after the locks: a registration or listener may own a connector.
    std::shared_ptr<const Registration> replaced;
    std::shared_ptr<detail::UnixListener> local;
    std::shared_ptr<detail::TlsListener> tls;
    std::shared_ptr<detail::TlsListener> opening;
    Registry& registry = Registry::Instance();
    detail::MutexLock changing(registry.changes);
    {
        detail::MutexLock lock(registry.mutex);
        if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
            made->checksum = own->second;
        }
        if (const auto it = registry.names.find(serverName); it != registry.names.end()) {
            local = it->second.local;
            tls = it->second.tls;
        }
    }
    // A name listening on TCP goes on with the address and certificates it
    // was opened with; one that does not may be told to now. Its keys are
    // loaded before anything is published.
    if (const std::string address = detail::TlsListenAddressFor(made->options, serverName);
        !tls && !address.empty()) {
        opening = detail::TlsListener::Prepare(serverName, address, made);
    }
    const bool published = local != nullptr;
    if (!published) {
        local = detail::UnixListener::Publish(serverName, made);
    }
    if (tls) {
        tls->Serve(made);
    } else if (opening) {
        try {
            opening->Listen();
        } catch (...) {
            if (!published) {
                local->Withdraw();
            }
            throw;
        }
    }
    if (published) {
        local->Serve(made);
    }
    detail::MutexLock lock(registry.mutex);
    Published& entry = registry.names[serverName];
    replaced = std::exchange(entry.server, std::move(made));
    entry.local = local;
    if (opening) {
        entry.tls = std::move(opening);
    }
}

void Connector::UnregisterServerImpl() {
    // Released after the locks: a factory may hold the last reference to a connector.
    std::vector<Published> withdrawn;
    Registry& registry = Registry::Instance();
    detail::MutexLock changing(registry.changes);
    {
        detail::MutexLock lock(registry.mutex);
        for (auto it = registry.names.begin(); it != registry.names.end();) {
            if (it->second.server->owner == this) {
                withdrawn.push_back(std::move(it->second));
                it = registry.names.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Published& name : withdrawn) {
        name.local->Withdraw();
        if (name.tls) {
            name.tls->Withdraw();
        }
    }
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
    Registry& registry = Registry::Instance();
    detail::MutexLock lock(registry.mutex);
    registry.checksums[this] = checksum;
}

}  // namespace trevik::proglibs::ipc2
