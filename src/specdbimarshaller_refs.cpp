// Interface references on the wire: the object id under which the server side
// knows the object on this connection, one wire word (wire_format.h).
//
// The server side registers a stub when it encodes a reference and finds the
// implementation behind a stub when it decodes one; the client side finds or
// makes a proxy. Both ask the broker of the brokers they were given. The
// generated part at the end gives each interface its Reference traits and
// its marshaller's operations.

#include <string>
#include <utility>

#include <specdbi/brokers.h>
#include <specdbi/interfaces.h>
#include <specdbi/proxies.h>
#include <specdbi/reference_marshallers.h>
#include <specdbi/remote_framework.h>
#include <specdbi/wire_format.h>
#include <specdbi/wire_word.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace {

using detail::Brokers;
using detail::Connection;
using detail::Stream;

// What differs between the interfaces: the broker's operations and the names
// in the reports (kMakeStub, kMakeProxy, kInstance, kEncode, kDecode).
template <class Interface>
struct Reference;

// A reference without a wire form. Writing nothing would leave a hole in a
// message whose size was fixed beforehand, so the message is abandoned: the
// failure leaves the proxy operation, or the stub's Receive (whose request the
// runtime then answers as a lost connection).
[[noreturn]] void Refuse(int line, const char* function, const std::string& message) {
    detail::ReportFatal(detail::kUnitMarshaller, line, function, detail::LiteralFormat(message));
    throw RemoteCallError(message);
}

template <class Interface>
void EncodeReference(const Stream& stream, const std::shared_ptr<Interface>& reference,
                     const Connection& connection, const Brokers& brokers) {
    using R = Reference<Interface>;
    const std::string failure = std::string("Failed to encode ") + Interface::kInterfaceName;
    if (!reference) {
        Refuse(__LINE__, R::kEncode, failure + ": the reference is empty");
    }
    std::int32_t objectId = 0;
    if (connection->IsServer()) {
        const ipc2::StubFactory factory = [&reference, &brokers](void* object, std::int32_t id,
                                                                 Connection made) {
            return ((*brokers->broker).*R::kMakeStub)(object, id, std::move(made), brokers,
                                                      reference);
        };
        const auto stub = connection->GetOrCreateStub(static_cast<void*>(reference.get()),
                                                      Interface::kInterfaceName, factory);
        if (!stub) {
            Refuse(__LINE__, R::kEncode, failure + ": the broker made no stub");
        }
        objectId = stub->GetObjectId();
    } else {
        // The id of a proxy is its object's id on the connection it came over.
        // A proxy made by a user's broker need only be an IProxy; the library's
        // own proxies also know their connection, which must be this one.
        const auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(reference);
        const auto own = std::dynamic_pointer_cast<RemoteProxy<Interface>>(reference);
        if (!proxy || (own && own->GetConnectionHandler() != connection)) {
            Refuse(__LINE__, R::kEncode,
                   failure + ": the reference is not a proxy of this connection");
        }
        objectId = proxy->GetObjectId();
    }
    wire::WriteWord(stream, objectId);
}

// A proxy of the library's own takes back the runtime's count; a proxy that a
// user's broker made is the user's to count.
void WithdrawReceipt(const std::shared_ptr<ipc2::IProxy>& proxy) {
    if (const auto root = std::dynamic_pointer_cast<RemoteProxy<ISpecdbi>>(proxy)) {
        root->WithdrawReceipt();
    } else if (const auto session = std::dynamic_pointer_cast<RemoteProxy<IServerSession>>(proxy)) {
        session->WithdrawReceipt();
    }
}

template <class Interface>
std::shared_ptr<Interface> DecodeReference(const Stream& stream, const Connection& connection,
                                           const Brokers& brokers) {
    using R = Reference<Interface>;
    const std::int32_t objectId = wire::ReadWord(stream);
    std::shared_ptr<Interface> reference;
    if (!connection->IsServer()) {
        bool made = false;
        const ipc2::ProxyFactory factory = [&brokers, &made](std::int32_t id, Connection on) {
            made = true;
            return ((*brokers->broker).*R::kMakeProxy)(id, std::move(on), brokers);
        };
        const auto proxy = connection->GetOrCreateProxy(objectId, factory);
        reference = std::dynamic_pointer_cast<Interface>(proxy);
        if (proxy && !reference && !made) {
            // The id names a live proxy of the other interface, which the
            // runtime has just counted for a reference that is not one.
            WithdrawReceipt(proxy);
        }
    } else {
        // The client handed back a reference it had from this server.
        reference = ((*brokers->broker).*R::kInstance)(connection->GetStub(objectId));
    }
    if (!reference) {
        detail::ReportFatal(
            detail::kUnitMarshaller, __LINE__, R::kDecode,
            detail::LiteralFormat(std::string("Failed to decode ") + Interface::kInterfaceName));
    }
    return reference;
}

}  // namespace

}  // namespace trevik::iface::specdbi

#include "specdbimarshaller_refs_gen.inc"
