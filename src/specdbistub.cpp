// Stubs and the library's interface broker: the parts of the receive skeleton
// that are the same for every interface, the root query, and the factories
// behind every proxy and stub.

#include <string>
#include <utility>

#include <specdbi/brokers.h>
#include <specdbi/proxies.h>
#include <specdbi/stubs.h>
#include <specdbi/version.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace {

// The version this server answers in the root query. Never destroyed: a root
// query may still be answered while the host's statics are destroyed.
const std::string& ServerVersion() {
    static const std::string* const version = new std::string(kInterfaceVersion);
    return *version;
}

std::string QualifiedStubName(const char* interfaceName, const char* operation) {
    return std::string("trevik::iface::specdbi::") + interfaceName + "Stub::" + operation;
}

template <class Proxy>
std::shared_ptr<ipc2::IProxy> MakeProxy(std::int32_t objectId,
                                        std::shared_ptr<ipc2::ConnectionHandler> connection,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
    return std::make_shared<Proxy>(objectId, std::move(connection), std::move(brokers));
}

template <class Stub, class Interface>
std::shared_ptr<ipc2::IStub> MakeStub(void* object, std::int32_t objectId,
                                      std::shared_ptr<ipc2::ConnectionHandler> connection,
                                      std::shared_ptr<InterfaceBrokers> brokers,
                                      std::shared_ptr<Interface> implementation) {
    auto stub = std::make_shared<Stub>(object, objectId, std::move(connection), std::move(brokers),
                                       std::move(implementation));
    stub->SetSelfReference(stub);
    return stub;
}

// The implementation behind `stub` when it is a stub of this interface.
template <class Stub>
auto InstanceBehind(const std::shared_ptr<ipc2::IStub>& stub) {
    const auto typed = std::dynamic_pointer_cast<Stub>(stub);
    return typed ? typed->getImplementation() : nullptr;
}

}  // namespace

namespace detail {

void ReportUnsupportedMethod(const char* interfaceName) {
    ReportFatal(kUnitStub, __LINE__, QualifiedStubName(interfaceName, "Receive").c_str(),
                "Unsupported method");
}

void ReportNegativeReferenceCount(const char* interfaceName) {
    ReportFatal(kUnitStub, __LINE__,
                QualifiedStubName(interfaceName, "DecreaseReferenceCount").c_str(),
                "Negative reference count");
}

void ThrowNoImplementation(const char* interfaceName) {
    throw RemoteCallError(std::string(interfaceName) + "Stub has no implementation to call");
}

Stream AnswerRootQuery(const std::shared_ptr<ISpecdbi>& implementation, const Stream& request,
                       const Connection& connection, const Brokers& brokers) {
    auto reply = connection->Allocate(
        static_cast<std::size_t>(SpecdbiMarshaller::SizeOf(implementation) +
                                 ipc2::StringMarshaller::SizeOf(ServerVersion())));
    connection->Free(request);
    if (!implementation) {
        ThrowNoImplementation(ISpecdbi::kInterfaceName);
    }
    SpecdbiMarshaller::Encode(reply, implementation, connection, brokers);
    ipc2::StringMarshaller::Encode(reply, ServerVersion(), connection);
    return reply;
}

}  // namespace detail

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeSpecdbiProxy(
    std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers) {
    return MakeProxy<SpecdbiProxy>(objectId, std::move(connection), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeSpecdbiStub(
    void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ISpecdbi> implementation) {
    return MakeStub<SpecdbiStub>(object, objectId, std::move(connection), std::move(brokers),
                                 std::move(implementation));
}

std::shared_ptr<ISpecdbi> InterfaceBroker::getSpecdbiInstance(std::shared_ptr<ipc2::IStub> stub) {
    return InstanceBehind<SpecdbiStub>(stub);
}

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeServerSessionProxy(
    std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers) {
    return MakeProxy<ServerSessionProxy>(objectId, std::move(connection), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeServerSessionStub(
    void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServerSession> implementation) {
    return MakeStub<ServerSessionStub>(object, objectId, std::move(connection), std::move(brokers),
                                       std::move(implementation));
}

std::shared_ptr<IServerSession> InterfaceBroker::getServerSessionInstance(
    std::shared_ptr<ipc2::IStub> stub) {
    return InstanceBehind<ServerSessionStub>(stub);
}

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
    auto brokers = std::make_shared<InterfaceBrokers>();
    brokers->broker = std::make_unique<InterfaceBroker>();
    return brokers;
}

}  // namespace trevik::iface::specdbi
