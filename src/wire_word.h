// The library's own 4-byte word on the wire: an enumeration value, a list
// count or an interface reference's object id, least significant byte first,
// appended and taken with the byte stream's raw Write and Read. It does not
// go through the runtime's integer marshaller, whose form is the runtime's.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <specdbi/wire_format.h>

namespace trevik::iface::specdbi::wire {

inline constexpr std::int32_t kWordSize = kWireWordSize;

inline void WriteWord(const std::shared_ptr<::trevik::proglibs::ipc2::ByteStream>& stream,
                      std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[kWordSize] = {
        static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
        static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    stream->Write(bytes, sizeof bytes);
}

inline std::int32_t ReadWord(const std::shared_ptr<::trevik::proglibs::ipc2::ByteStream>& stream) {
    const std::uint8_t* bytes = stream->Read(kWordSize);
    const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                               std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    return static_cast<std::int32_t>(bits);
}

}  // namespace trevik::iface::specdbi::wire
