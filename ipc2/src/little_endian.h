// The runtime's one four-byte little-endian codec (least significant byte
// first), for the marshallers' integers and the frames' and handshakes'
// fields alike, whatever the host's byte order.
#pragma once

#include <cstdint>

namespace trevik::proglibs::ipc2::wire {

inline void PutU32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace trevik::proglibs::ipc2::wire
