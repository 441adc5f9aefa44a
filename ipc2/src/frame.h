// How messages travel on a stream socket.
//
// Every message is one frame: a 9-byte header, then the payload.
//
//   offset  size  field
//   0       4     payload length, least significant byte first (at most the
//                 receiver's frame limit; a longer frame closes the connection)
//   4       4     call id: a request's id, echoed by its reply; 0 outside calls
//   8       1     kind (FrameKind)
//   9       n     payload
//
// A connection opens with a handshake, the server speaking first once the
// kernel has told it who the client is: kWelcome, or kRefused and the end.
// The client answers kHello; the server answers kReady, or kRefused and the
// end. After that the client sends kRequest (a reply is expected) and kOneWay
// (none is); the server answers each kRequest with kReply or kFailed. The
// payload of kRequest, kOneWay and kReply is one of the library's messages
// unchanged.
//
//   kWelcome  "ipc2" magic, 4-byte transport version, protocol checksum
//             (string), 4-byte module count, module names (strings)
//   kHello    "ipc2" magic, 4-byte transport version, protocol checksum
//             (string), connect text (string), 4-byte module count, module
//             names (strings); from version 2 on, then the role (1 byte:
//             0 a client, 1 a watcher). At version 1 a watcher says so by
//             its connect text alone (handshake.h). From version 3 on,
//             then whether the client asks for shared memory (1 byte: 0
//             no, 1 yes); only a client on a Unix socket asks.
//   kReady    empty; or, at version 3 when the server agrees to shared
//             memory, 1 (1 byte), the request ring's and the reply ring's
//             sizes (4 bytes each), with the memfd of the connection's
//             mapping passed along with the frame's bytes (SCM_RIGHTS).
//             From then on every frame of the connection goes through the
//             mapping's rings, in the same form, and the socket carries
//             nothing more (shm_channel.h).
//   kRefused  reason (string), then a 4-byte code when it has one
//             (handshake.h: RefusalCode)
//   kFailed   empty: the server could not answer; the connection stays open
//
// Strings are a 4-byte length and the bytes, as the runtime's marshallers
// write them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc2/little_endian.h"

namespace trevik::proglibs::ipc2::wire {

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kLengthOffset = 0;
inline constexpr std::size_t kCallIdOffset = 4;
inline constexpr std::size_t kKindOffset = 8;
static_assert(kKindOffset + 1 == kHeaderSize, "the kind is the header's last byte");

inline constexpr std::array<std::uint8_t, 4> kMagic = {'i', 'p', 'c', '2'};
inline constexpr std::uint32_t kTransportVersion = 3;
// Handshake frames are small; a bigger one is not a handshake.
inline constexpr std::uint32_t kMaxHandshakeFrame = 64 * 1024;
inline constexpr std::uint32_t kMaxModules = 255;
inline constexpr std::size_t kDefaultFrameLimit = 16 * 1024 * 1024;

enum class FrameKind : std::uint8_t {
    kWelcome = 1,
    kHello = 2,
    kReady = 3,
    kRefused = 4,
    kRequest = 5,
    kOneWay = 6,
    kReply = 7,
    kFailed = 8,
};

struct Header {
    std::uint32_t length = 0;
    std::uint32_t callId = 0;
    FrameKind kind = FrameKind::kWelcome;
};

inline std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& header) {
    std::array<std::uint8_t, kHeaderSize> bytes{};
    PutU32(bytes.data() + kLengthOffset, header.length);
    PutU32(bytes.data() + kCallIdOffset, header.callId);
    bytes[kKindOffset] = static_cast<std::uint8_t>(header.kind);
    return bytes;
}

inline Header DecodeHeader(const std::uint8_t* bytes) {
    return Header{GetU32(bytes + kLengthOffset), GetU32(bytes + kCallIdOffset),
                  static_cast<FrameKind>(bytes[kKindOffset])};
}

}  // namespace trevik::proglibs::ipc2::wire
