// The hand-written part of the text conversions: the report of a text that
// names no enumerator, the ToString instances of primitives and of the
// brokers, and the text form of RemoteCallError::Reason. Enumerations,
// records, lists and value sets get theirs in the generated
// specdbi_tostring_gen.cpp, interface references in
// specdbiremote_tostring_gen.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <specdbi/failures.h>

#include "enum_names.h"
#include "record_algorithms.h"
#include "report.h"

namespace trevik::iface::specdbi {

namespace detail {

void ReportUnknownName(std::string_view type, const std::string& text) {
    const std::string format = LiteralFormat(std::string("Value is not a ").append(type)) + ": %s";
    ReportFatal(kUnitToString, __LINE__, "trevik::iface::specdbi::FromString", format, {text});
}

template <>
struct EnumTraits<RemoteCallError::Reason> {
    static constexpr std::string_view kType = "RemoteCallError::Reason";
    static constexpr std::string_view kUnknown = "unknown RemoteCallError::Reason";
    static constexpr std::array<std::string_view, 4> kNames = {"kRefused", "kConnectionLost",
                                                               "kDeadlinePassed", "kServerFailed"};
};

template std::string_view EnumName<RemoteCallError::Reason>(RemoteCallError::Reason) noexcept;

}  // namespace detail

std::ostream& operator<<(std::ostream& out, const RemoteCallError::Reason& reason) {
    return detail::PrintEnum(out, reason);
}

template std::string ToString<std::uint8_t>(const std::uint8_t&);
template std::string ToString<std::int32_t>(const std::int32_t&);
template std::string ToString<std::int64_t>(const std::int64_t&);
template std::string ToString<double>(const double&);
template std::string ToString<bool>(const bool&);
template std::string ToString<std::string>(const std::string&);
template std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
template std::string ToString<RemoteCallError::Reason>(const RemoteCallError::Reason&);

}  // namespace trevik::iface::specdbi
