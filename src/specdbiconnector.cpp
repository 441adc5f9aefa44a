// The connector and the static entry points of ISpecdbi.

#include <specdbi/connector.h>

#include <string>
#include <utility>
#include <vector>

#include <specdbi/interfaces.h>
#include <specdbi/remote_framework.h>
#include <specdbi/version.h>
#include <specdbi/wire_word.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace {

constexpr const char* kServerName = "SPECDBI";
constexpr const char* kConnectFunction = "trevik::iface::specdbi::ISpecdbiConnector::Connect";

// What the connector reads is never destroyed, like the connector itself: a
// host object with static storage may connect, register or unregister from its
// destructor, after the library's own statics would otherwise be gone.

// The version this client expects of the server.
const std::string& ClientVersion() {
    static const std::string* const version = new std::string(kInterfaceVersion);
    return *version;
}

const std::vector<std::string>& ModuleNames() {
    static const std::vector<std::string>* const names = new std::vector<std::string>{kModuleName};
    return *names;
}

// Brokers that can make nothing: reported, and the call fails without effect.
bool ReportEmptyBrokers(const char* function, const std::shared_ptr<InterfaceBrokers>& brokers) {
    if (!brokers) {
        detail::ReportFatal(detail::kUnitConnector, __LINE__, function, "Empty argument: brokers");
        return true;
    }
    if (!brokers->broker) {
        detail::ReportFatal(detail::kUnitConnector, __LINE__, function,
                            "Empty argument: brokers.broker");
        return true;
    }
    return false;
}

// A request's ids as wire_format.h lays them out, for the runtime's
// watchers and statistics.
ipc2::RequestIds RequestIdsOf(std::span<const std::uint8_t> request) {
    if (request.size() < static_cast<std::size_t>(kRequestHeaderSize)) {
        return {};
    }
    return {wire::LoadWord(request.data() + kObjectIdOffset),
            wire::LoadWord(request.data() + kMethodIdOffset)};
}

// Made when the library is loaded, at the latest.
[[maybe_unused]] const std::shared_ptr<ISpecdbiConnector>& kConnectorAtLoad =
    ISpecdbiConnector::Instance();

}  // namespace

ISpecdbiConnector::ISpecdbiConnector() = default;
ISpecdbiConnector::~ISpecdbiConnector() = default;

const std::shared_ptr<ISpecdbiConnector>& ISpecdbiConnector::Instance() {
    static const std::shared_ptr<ISpecdbiConnector>* const connector =
        new std::shared_ptr<ISpecdbiConnector>(std::make_shared<ISpecdbiConnector>());
    return *connector;
}

std::shared_ptr<ISpecdbi> ISpecdbiConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
    return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<ISpecdbi> ISpecdbiConnector::Connect(const std::string& text,
                                                     std::shared_ptr<InterfaceBrokers> brokers) {
    return Open(kServerName, text, std::move(brokers));
}

std::shared_ptr<ISpecdbi> ISpecdbiConnector::ConnectTo(const std::string& serverName,
                                                       std::shared_ptr<InterfaceBrokers> brokers) {
    return Open(serverName, std::string(), std::move(brokers));
}

std::shared_ptr<ISpecdbi> ISpecdbiConnector::Open(const std::string& serverName,
                                                  const std::string& text,
                                                  std::shared_ptr<InterfaceBrokers> brokers) {
    if (ReportEmptyBrokers(kConnectFunction, brokers)) {
        return nullptr;
    }
    // A server of another interface revision is refused by the runtime.
    SetProtocolChecksum(kProtocolChecksum);
    const auto connection = ConnectImpl(serverName, text, ModuleNames());

    // The root query: object 0, module byte 0, method id 0.
    const auto request = connection->Allocate(kRequestHeaderSize);
    detail::WriteRequestHeader(request, 0, 0, ISpecdbi::kRootQueryId, connection);
    const auto reply = connection->Send(request, true);
    if (!reply) {
        detail::ReportFatal(detail::kUnitConnector, __LINE__, kConnectFunction,
                            "The connection was lost unexpectedly during method call but "
                            "'Specdbi.Connect' has a return value or out params!");
        return nullptr;
    }
    auto root = SpecdbiMarshaller::Decode(reply, connection, brokers);
    const std::string serverVersion = ipc2::StringMarshaller::Decode(reply, connection);
    connection->Free(reply);

    if (serverVersion != ClientVersion()) {
        detail::ReportFatal(detail::kUnitConnector, __LINE__, kConnectFunction,
                            "Server version differs from client version (%s != %s)",
                            {serverVersion, ClientVersion()});
    }
    return root;
}

void ISpecdbiConnector::RegisterServer(std::shared_ptr<ISpecdbi> implementation, bool flag,
                                       std::shared_ptr<InterfaceBrokers> brokers) {
    if (ReportEmptyBrokers("trevik::iface::specdbi::ISpecdbiConnector::RegisterServer", brokers)) {
        return;
    }
    void* const object = implementation.get();
    {
        detail::MutexLock lock(serverMutex_);
        server.swap(implementation);
    }
    // `implementation` now holds the earlier one: it is served again when
    // this registration fails (the name stays registered as it was), and
    // released outside the lock otherwise.
    std::shared_ptr<ISpecdbi> earlier = std::move(implementation);

    SetProtocolChecksum(kProtocolChecksum);
    ipc2::SetRequestIdsReader(&RequestIdsOf);

    // The factory may outlive the connector in a connection opened before it
    // went, so it holds the connector weakly. It reads `server` when it runs: a
    // root stub serves the implementation registered at that moment, which it
    // keeps alive from then on.
    // The stub is keyed by the implementation it serves rather than by the
    // address registered here, which a later registration may have released.
    ipc2::StubFactory factory = [connector = weak_from_this(), brokers](
                                    void*, std::int32_t objectId,
                                    std::shared_ptr<ipc2::ConnectionHandler> connection) {
        std::shared_ptr<ISpecdbi> current;
        if (const auto self = connector.lock()) {
            current = static_cast<const ISpecdbiConnector&>(*self).Server();
        }
        // The root stub is made once per client connection, on its first
        // request: the place to hear of that connection closing. The listener
        // runs inside the connection's Close, so the connection is alive then.
        ipc2::ConnectionHandler* const closing = connection.get();
        connection->AddCloseListener([connector, closing] {
            if (const auto self = connector.lock()) {
                static_cast<ISpecdbiConnector&>(*self).NotifyClientClosed(*closing);
            }
        });
        void* const key = current.get();
        return brokers->broker->makeSpecdbiStub(key, objectId, std::move(connection), brokers,
                                                std::move(current));
    };
    try {
        RegisterServerImpl(kServerName, flag, ISpecdbi::kInterfaceName, object, std::move(factory),
                           ModuleNames());
    } catch (...) {
        {
            detail::MutexLock lock(serverMutex_);
            server.swap(earlier);
        }
        earlier.reset();  // the one that failed, released outside the lock
        throw;
    }
}

void ISpecdbiConnector::UnregisterServer() {
    UnregisterServerImpl();
    std::shared_ptr<ISpecdbi> released;
    {
        detail::MutexLock lock(serverMutex_);
        released.swap(server);
    }
}

std::shared_ptr<ISpecdbi> ISpecdbiConnector::Server() const {
    detail::MutexLock lock(serverMutex_);
    return server;
}

void ISpecdbiConnector::SetClientClosedListener(ClientClosedListener listener) {
    auto made =
        listener ? std::make_shared<const ClientClosedListener>(std::move(listener)) : nullptr;
    detail::MutexLock lock(listenerMutex_);
    clientClosed_.swap(made);
}

void ISpecdbiConnector::NotifyClientClosed(ipc2::ConnectionHandler& connection) {
    std::shared_ptr<const ClientClosedListener> listener;
    {
        detail::MutexLock lock(listenerMutex_);
        listener = clientClosed_;
    }
    if (listener) {
        (*listener)(connection);
    }
}

std::shared_ptr<ISpecdbi> ISpecdbi::Connect() {
    detail::TraceEntry(detail::kUnitConnector, __LINE__,
                       "trevik::iface::specdbi::ISpecdbi::Connect");
    return ISpecdbiConnector::Instance()->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<ISpecdbi> ISpecdbi::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
    detail::TraceEntry(detail::kUnitConnector, __LINE__,
                       "trevik::iface::specdbi::ISpecdbi::ConnectUsingBrokers");
    return ISpecdbiConnector::Instance()->Connect(std::move(brokers));
}

void ISpecdbi::RegisterServer(std::shared_ptr<ISpecdbi> implementation) {
    ISpecdbiConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                  MakeInterfaceBrokers());
}

void ISpecdbi::RegisterServerUsingBrokers(std::shared_ptr<ISpecdbi> implementation,
                                          std::shared_ptr<InterfaceBrokers> brokers) {
    ISpecdbiConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                  std::move(brokers));
}

void ISpecdbi::UnregisterServer() {
    detail::TraceEntry(detail::kUnitConnector, __LINE__,
                       "trevik::iface::specdbi::ISpecdbi::UnregisterServer");
    ISpecdbiConnector::Instance()->UnregisterServer();
}

}  // namespace trevik::iface::specdbi
