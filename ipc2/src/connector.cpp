// The process-wide server registry.
//
// A registration is kept here for clients in this process (in_process.h) and
// handed to every transport, each listening for it where it has something to
// listen on (a socket for clients in other processes, TCP for clients on
// other machines when given a TLS address). A connection goes through the
// transport that reaches the name best (transport.h).

#include "ipc2/connector.h"

#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "in_process.h"
#include "server_side.h"
#include "thread_safety.h"
#include "tls_transport.h"
#include "transport.h"
#include "unix_socket.h"

namespace trevik::proglibs::ipc2 {

namespace {

using detail::Listener;
using detail::Registration;
using detail::Transport;
using Listeners = std::vector<std::shared_ptr<Listener>>;

// Every transport. A name's listeners are prepared in this order, then opened
// in it: the socket's checks come after a TLS address and key are found fit,
// and it is published before the TCP port opens. Never destroyed, like the
// registry.
const std::vector<std::unique_ptr<Transport>>& Transports() {
    static const auto* transports = [] {
        auto* made = new std::vector<std::unique_ptr<Transport>>;
        made->push_back(std::make_unique<detail::UnixSocketTransport>());
        made->push_back(std::make_unique<detail::InProcessTransport>());
        made->push_back(std::make_unique<detail::TlsTransport>());
        return made;
    }();
    return *transports;
}

// What one published name has: the registration served, its listener on
// each transport (empty where that one has none), in the order of
// Transports(), and the admission state they share.
struct PublishedName {
    std::shared_ptr<const Registration> server;
    Listeners listeners;
    std::shared_ptr<detail::Admission> admission;
};

class Registry {
  public:
    static Registry& Instance() {
        // Never destroyed: connectors held in statics may unregister during exit.
        static Registry* instance = new Registry;
        return *instance;
    }

    // Registering and withdrawing, one at a time. The slow parts (resolving a
    // TLS address, loading keys, binding) run under this lock alone, so
    // connecting never waits for them; a socket's accepting thread is waited
    // for after it (Listener::Join).
    detail::Mutex changes;
    // What connecting reads. Lock order: changes, then mutex.
    detail::Mutex mutex ACQUIRED_AFTER(changes);
    std::map<std::string, PublishedName> names GUARDED_BY(mutex);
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
    detail::MutexLock lock(optionsMutex_);
    options_ = options;
}

TransportOptions Connector::GetTransportOptions() const {
    detail::MutexLock lock(optionsMutex_);
    return options_;
}

std::string Connector::TlsListenAddress(const std::string& serverName) {
    Registry& registry = Registry::Instance();
    detail::MutexLock lock(registry.mutex);
    if (const auto it = registry.names.find(serverName); it != registry.names.end()) {
        for (const auto& listener : it->second.listeners) {
            if (std::string address = listener ? listener->Address() : std::string();
                !address.empty()) {
                return address;
            }
        }
    }
    return {};
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serverName, const std::string& text,
    const std::vector<std::string>& moduleNames) {
    detail::ConnectRequest request;
    request.name = serverName;
    request.text = text;
    request.moduleNames = moduleNames;
    {
        Registry& registry = Registry::Instance();
        detail::MutexLock lock(registry.mutex);
        if (const auto it = registry.names.find(serverName); it != registry.names.end()) {
            request.local = it->second.server;
        }
        if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
            request.checksum = own->second;
        }
    }
    request.options = GetTransportOptions();
    // The socket transport reaches every name, so one is always chosen.
    const Transport* chosen = nullptr;
    detail::Reach best = detail::Reach::kNone;
    for (const auto& transport : Transports()) {
        if (const detail::Reach reach = transport->Reach(request); reach > best) {
            best = reach;
            chosen = transport.get();
        }
    }
    return chosen->Connect(request);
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
    const auto& transports = Transports();
    Listeners listeners(transports.size());
    Listeners opening(transports.size());
    Listeners opened;
    std::shared_ptr<detail::Admission> admission;
    std::exception_ptr failed;
    Registry& registry = Registry::Instance();
    {
        detail::MutexLock changing(registry.changes);
        {
            detail::MutexLock lock(registry.mutex);
            if (const auto own = registry.checksums.find(this); own != registry.checksums.end()) {
                made->checksum = own->second;
            }
            if (const auto it = registry.names.find(serverName); it != registry.names.end()) {
                listeners = it->second.listeners;
                admission = it->second.admission;
            }
        }
        if (!admission) {
            admission = std::make_shared<detail::Admission>();
        }
        // A name goes on with the listeners it was opened with (a TCP port
        // keeps its address and certificates); where it has none, it may be
        // told to listen now. Everything is checked and loaded before
        // anything is published.
        for (std::size_t i = 0; i < transports.size(); ++i) {
            if (!listeners[i]) {
                opening[i] = transports[i]->Prepare(serverName, made, admission);
            }
        }
        try {
            for (const auto& listener : opening) {
                if (listener) {
                    listener->Open();
                    opened.push_back(listener);
                }
            }
        } catch (...) {
            failed = std::current_exception();
            for (const auto& listener : opened) {
                listener->Withdraw();
            }
        }
        if (!failed) {
            for (std::size_t i = 0; i < transports.size(); ++i) {
                if (listeners[i]) {
                    listeners[i]->Serve(made);
                } else {
                    listeners[i] = opening[i];
                }
            }
            detail::MutexLock lock(registry.mutex);
            PublishedName& entry = registry.names[serverName];
            replaced = std::exchange(entry.server, std::move(made));
            entry.listeners = std::move(listeners);
            entry.admission = std::move(admission);
        }
    }
    if (failed) {
        for (const auto& listener : opened) {
            listener->Join();
        }
        std::rethrow_exception(failed);
    }
}

void Connector::UnregisterServerImpl() {
    // Released after the locks: a factory may hold the last reference to a connector.
    std::vector<PublishedName> withdrawn;
    Registry& registry = Registry::Instance();
    {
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
        for (const PublishedName& name : withdrawn) {
            for (const auto& listener : name.listeners) {
                if (listener) {
                    listener->Withdraw();
                }
            }
        }
    }
    // The accepting threads may run a server's hooks, which may register.
    for (const PublishedName& name : withdrawn) {
        for (const auto& listener : name.listeners) {
            if (listener) {
                listener->Join();
            }
        }
    }
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
    Registry& registry = Registry::Instance();
    detail::MutexLock lock(registry.mutex);
    registry.checksums[this] = checksum;
}

}  // namespace trevik::proglibs::ipc2
