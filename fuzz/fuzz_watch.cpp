// libFuzzer entry: arbitrary bytes as a message of the watch protocol. A
// server decodes a watcher's requests, and a watcher (the tool) decodes what
// a server answers, so either side may be hostile. Whatever the bytes, a
// decoder must neither read past them nor allocate for a count or a length
// they do not back; and a message it accepts encodes again into bytes that
// decode to the same message (trailing bytes of a later protocol are passed
// over, so the check is on the re-encoded form).
//
// Input: one byte choosing the message (its low bits) and whether it is of
// the named kinds (bit 3), then the message's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "watch_protocol.h"

namespace {

namespace wp = trevik::proglibs::ipc2::detail::watch_protocol;

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Decoding the encoded form of a decoded message gives bytes equal to it.
template <class Decode, class Encode>
void RoundTrips(std::span<const std::uint8_t> bytes, Decode decode, Encode encode) {
    const auto first = decode(bytes);
    if (!first) {
        return;
    }
    const auto encoded = encode(*first);
    const auto second = decode(std::span<const std::uint8_t>(encoded));
    Require(second.has_value());
    Require(encode(*second) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const bool named = (choice & 0x08) != 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch (choice & 0x03) {
        case 0:
            RoundTrips(bytes, wp::DecodeRequest,
                       [](const wp::Request& r) { return wp::Encode(r); });
            break;
        case 1:
            RoundTrips(bytes, wp::DecodeInfo, wp::EncodeInfo);
            break;
        case 2:
            RoundTrips(
                bytes,
                [named](std::span<const std::uint8_t> b) { return wp::DecodeEvents(b, named); },
                [named](const auto& events) { return wp::EncodeEvents(events, named); });
            break;
        default:
            RoundTrips(
                bytes,
                [named](std::span<const std::uint8_t> b) { return wp::DecodeStats(b, named); },
                [named](const auto& stats) { return wp::EncodeStats(stats, named); });
            break;
    }
    return 0;
}
