// A copy of a few bytes without a call: the texts of records are mostly short.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace trevik::iface::specdbi::detail {

// n bytes from `from` to `to`, as memcpy does; for short texts a few moves of
// fixed size cost less than the call.
template <class Byte>
[[gnu::always_inline]] inline void CopyBytes(Byte* to, const char* from, std::size_t n) {
    // Two moves of `width` bytes, overlapping in the middle, cover any n from
    // width to 2 * width without touching a byte outside the n.
    const auto pair = [&](auto width) {
        std::memcpy(to, from, width);
        std::memcpy(to + n - width, from + n - width, width);
    };
    if (n >= 16) {
        if (n > 32) [[unlikely]] {
            std::memcpy(to, from, n);
        } else {
            pair(std::integral_constant<std::size_t, 16>{});
        }
    } else if (n >= 8) {
        pair(std::integral_constant<std::size_t, 8>{});
    } else if (n >= 4) {
        pair(std::integral_constant<std::size_t, 4>{});
    } else if (n != 0) {
        to[0] = static_cast<Byte>(from[0]);
        to[n / 2] = static_cast<Byte>(from[n / 2]);
        to[n - 1] = static_cast<Byte>(from[n - 1]);
    }
}

}  // namespace trevik::iface::specdbi::detail
