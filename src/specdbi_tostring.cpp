// The hand-written part of the text conversions: the report of a text that
// names no enumerator, and the ToString instances of primitives and of the
// brokers. Enumerations, records, lists and value sets get theirs in the
// generated specdbi_tostring_gen.cpp, interface references in
// specdbiremote_tostring_gen.cpp.

#include <cstdint>
#include <memory>
#include <string>

#include "record_algorithms.h"
#include "report.h"

namespace trevik::iface::specdbi {

namespace detail {

void ReportUnknownName(std::string_view type, const std::string& text) {
    const std::string format = LiteralFormat(std::string("Value is not a ").append(type)) + ": %s";
    ReportFatal(kUnitToString, __LINE__, "trevik::iface::specdbi::FromString", format, {text});
}

}  // namespace detail

template std::string ToString<std::uint8_t>(const std::uint8_t&);
template std::string ToString<std::int32_t>(const std::int32_t&);
template std::string ToString<std::int64_t>(const std::int64_t&);
template std::string ToString<double>(const double&);
template std::string ToString<bool>(const bool&);
template std::string ToString<std::string>(const std::string&);
template std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);

}  // namespace trevik::iface::specdbi
