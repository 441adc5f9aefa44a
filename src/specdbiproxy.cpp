// Proxies: the parts of the call sequence that are the same for every
// operation of every interface.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <specdbi/proxies.h>
#include <specdbi/remote_framework.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace detail {

// The runtime's forms of an integer, a byte and an integer, in one Write.
void WriteRequestHeader(const Stream& request, std::int32_t objectId, std::uint8_t moduleByte,
                        std::int32_t methodId, const Connection&) {
    std::uint8_t header[kRequestHeaderSize];
    wire::StoreWord(header + kObjectIdOffset, objectId);
    header[kModuleByteOffset] = moduleByte;
    wire::StoreWord(header + kMethodIdOffset, methodId);
    request->Write(header, sizeof header);
}

void ReportLostConnection(const char* interfaceName, const char* operation) {
    const std::string function =
        std::string("trevik::iface::specdbi::") + interfaceName + "Proxy::" + operation;
    ReportFatal(
        kUnitProxy, __LINE__, function.c_str(),
        LiteralFormat(std::string("The connection was lost unexpectedly during method "
                                  "call but '") +
                      interfaceName + "." + operation + "' has a return value or out params!"));
}

void SendReferenceCount(const Connection& connection, std::int32_t objectId,
                        std::uint8_t moduleByte, std::int32_t methodId, std::int64_t count) {
    constexpr std::int64_t kLargestPiece = std::numeric_limits<std::int32_t>::max();
    do {
        const std::int64_t piece = std::min(count, kLargestPiece);
        count -= piece;
        auto request = connection->Allocate(kReferenceCountMessageSize);
        WriteRequestHeader(request, objectId, moduleByte, methodId, connection);
        ipc2::IntMarshaller::Encode(request, static_cast<std::int32_t>(piece), connection);
        // An empty reply (a lost connection) is given back like any other.
        connection->Free(connection->Send(std::move(request), true));
    } while (count > 0);
    connection->RemoveProxy(objectId);
}

}  // namespace detail

}  // namespace trevik::iface::specdbi
