// The library's 4-byte word: an integer, an enumeration value, a length, a
// count or an object id, least significant byte first whatever the host's
// byte order (wire_format.h gives the layout). This is the library's one
// codec for it; proxies, stubs and marshallers all store and load the word
// here, with the byte stream's raw Write and Read rather than through a
// marshaller of the runtime.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <specdbi/wire_format.h>

namespace trevik::iface::specdbi::wire {

inline constexpr std::int32_t kWordSize = kWireWordSize;

// The word's bytes at `at`, which has room for them.
inline void StoreWord(std::uint8_t* at, std::int32_t value) noexcept {
    const auto bits = static_cast<std::uint32_t>(value);
    at[0] = static_cast<std::uint8_t>(bits);
    at[1] = static_cast<std::uint8_t>(bits >> 8);
    at[2] = static_cast<std::uint8_t>(bits >> 16);
    at[3] = static_cast<std::uint8_t>(bits >> 24);
}

inline std::int32_t LoadWord(const std::uint8_t* at) noexcept {
    const std::uint32_t bits = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 |
                               std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
    return static_cast<std::int32_t>(bits);  // modular since C++20
}

// Appended to the stream, which has room for it.
inline void WriteWord(const std::shared_ptr<::trevik::proglibs::ipc2::ByteStream>& stream,
                      std::int32_t value) {
    std::uint8_t bytes[kWordSize];
    StoreWord(bytes, value);
    stream->Write(bytes, sizeof bytes);
}

// Taken from the stream, which raises its underflow when fewer bytes are left.
inline std::int32_t ReadWord(const std::shared_ptr<::trevik::proglibs::ipc2::ByteStream>& stream) {
    return LoadWord(stream->Read(kWordSize));
}

}  // namespace trevik::iface::specdbi::wire
