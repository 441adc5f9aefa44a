// Interface brokers: the factories behind every proxy and stub of a connection.
//
// The interface-reference marshallers never make proxies or stubs themselves;
// they ask the broker of the InterfaceBrokers record they were given. An
// application may derive its own broker (to wrap proxies, say) and pass it to
// ISpecdbi::ConnectUsingBrokers or ISpecdbi::RegisterServerUsingBrokers; every
// proxy and stub made on those connections then comes from it.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>

namespace trevik::iface::specdbi {

namespace ipc2 = trevik::proglibs::ipc2;

class ISpecdbi;
class IServerSession;
struct InterfaceBrokers;

// Makes the proxies and stubs of both interfaces and finds the implementation
// behind a stub. Keeps no state; the library's own broker is what
// MakeInterfaceBrokers installs.
class InterfaceBroker {
  public:
    InterfaceBroker();
    virtual ~InterfaceBroker();

    // A new SpecdbiProxy for `objectId` on `connection`, with count 1.
    virtual std::shared_ptr<ipc2::IProxy> makeSpecdbiProxy(
        std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<InterfaceBrokers> brokers);
    // A new SpecdbiStub keeping `implementation`, its weak self-reference set.
    virtual std::shared_ptr<ipc2::IStub> makeSpecdbiStub(
        void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ISpecdbi> implementation);
    // The implementation behind a SpecdbiStub; empty for any other stub.
    virtual std::shared_ptr<ISpecdbi> getSpecdbiInstance(std::shared_ptr<ipc2::IStub> stub);

    // The same for the session interface.
    virtual std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(
        std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<InterfaceBrokers> brokers);
    virtual std::shared_ptr<ipc2::IStub> makeServerSessionStub(
        void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IServerSession> implementation);
    virtual std::shared_ptr<IServerSession> getServerSessionInstance(
        std::shared_ptr<ipc2::IStub> stub);
};

// The record that every proxy, stub and composite marshaller of a connection
// shares; it owns its broker.
struct InterfaceBrokers {
    std::unique_ptr<InterfaceBroker> broker;
};

// A new record holding a new library broker.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace trevik::iface::specdbi
