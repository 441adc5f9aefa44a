// The enumeration names, for the unit that holds their tables (the generated
// text unit specialises EnumTraits for every enumeration): EnumName is defined
// and instantiated there only, so every other unit calls that one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "record_algorithms.h"

namespace trevik::iface::specdbi::detail {

template <class E>
std::string_view EnumName(E value) noexcept {
    using Traits = EnumTraits<E>;
    const auto number = static_cast<std::int32_t>(value);
    if (number >= 0 && static_cast<std::size_t>(number) < Traits::kNames.size()) {
        return Traits::kNames[static_cast<std::size_t>(number)];
    }
    return Traits::kUnknown;
}

}  // namespace trevik::iface::specdbi::detail
