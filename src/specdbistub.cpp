// Stubs and the library's interface broker: the parts of the receive skeleton
// that are the same for every interface, and the factories behind every proxy
// and stub. The broker's operations, one set per interface, are generated and
// read at the end.

#include <string>
#include <utility>

#include <specdbi/brokers.h>
#include <specdbi/interfaces.h>
#include <specdbi/proxies.h>
#include <specdbi/stubs.h>
#include <specdbi/version.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace {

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
    ReportFatal(kUnitStub, __LINE__, QualifiedStubName(interfaceName, "Receive").c_str(),
                "The stub has no implementation to call");
    throw RemoteCallError(std::string(interfaceName) + "Stub has no implementation to call");
}

// Never destroyed: a root query may still be answered while the host's
// statics are destroyed.
const std::string& ServerVersion() {
    static const std::string* const version = new std::string(kInterfaceVersion);
    return *version;
}

}  // namespace detail

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
    auto brokers = std::make_shared<InterfaceBrokers>();
    brokers->broker = std::make_unique<InterfaceBroker>();
    return brokers;
}

}  // namespace trevik::iface::specdbi

#include "specdbibroker_gen.inc"
