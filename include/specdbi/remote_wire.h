// What a call puts on the wire besides the values' marshallers: the request
// header (object id, module byte, method id) and the texts, integers and
// booleans of arguments and results in the runtime's forms, written and read
// with the stream's own Write and Read (wire_format.h gives the layout).
// Also the short names for the stream, connection and brokers that the rest
// of the remote-call framework uses.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>
#include <specdbi/wire_format.h>
#include <specdbi/wire_word.h>

namespace trevik::iface::specdbi {

namespace ipc2 = trevik::proglibs::ipc2;

// The module whose byte every request carries.
inline constexpr const char* kModuleName = "specdbi";

namespace detail {

using Stream = std::shared_ptr<ipc2::ByteStream>;
using Connection = std::shared_ptr<ipc2::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

// The primitives of a call's arguments and results in the runtime's forms,
// with the stream's own Write and Read: no marshaller call, and so no copy of
// the stream's and the connection's shared references, per value.
inline void WriteText(const Stream& stream, const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        // No length form; the runtime's marshaller says so in its own terms.
        ipc2::StringMarshaller::Encode(stream, text, nullptr);
        return;
    }
    std::uint8_t length[kWireWordSize];
    wire::StoreWord(length, static_cast<std::int32_t>(text.size()));
    stream->Write(length, sizeof length);
    stream->Write(text.data(), text.size());
}

// A text that the unread bytes hold whole is taken in place; anything else is
// left to the runtime's marshaller, which fails as the runtime fails.
inline std::string ReadText(const Stream& stream, const Connection& connection) {
    const std::size_t left = stream->Remaining();
    if (left >= kWireWordSize) {
        const auto held = stream->Bytes();
        const std::uint8_t* at = held.data() + (held.size() - left);
        const std::int32_t length = wire::LoadWord(at);
        if (length >= 0 && static_cast<std::size_t>(length) <= left - kWireWordSize) {
            stream->Read(kWireWordSize + static_cast<std::size_t>(length));
            return std::string(reinterpret_cast<const char*>(at) + kWireWordSize,
                               static_cast<std::size_t>(length));
        }
    }
    return ipc2::StringMarshaller::Decode(stream, connection);
}

// Object id, module byte and method id.
void WriteRequestHeader(const Stream& request, std::int32_t objectId, std::uint8_t moduleByte,
                        std::int32_t methodId, const Connection& connection);

}  // namespace detail

}  // namespace trevik::iface::specdbi
