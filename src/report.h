// Fatal reports and entry traces of the library.
//
// Every report goes to the trace service with kind 1, code 11504 and the
// component tag "SPECDBI", naming the reporting unit, line and qualified
// function. The message always travels as an argument of a constant "%s"
// format, so text that came from a peer or a caller can never act as a
// format.
#pragma once

#include <string_view>

namespace trevik::iface::specdbi::detail {

// Reporting units, as the reports name them.
inline constexpr const char* kUnitConnector = "specdbiconnector";
inline constexpr const char* kUnitProxy = "specdbiproxy";
inline constexpr const char* kUnitStub = "specdbistub";
inline constexpr const char* kUnitMarshaller = "specdbimarshaller";
inline constexpr const char* kUnitStructImpl = "specdbistructimpl";
inline constexpr const char* kUnitToString = "specdbi_tostring";

// Issues a fatal report; returns to the caller, which decides what to do next.
void ReportFatal(const char* unit, int line, const char* function, std::string_view message);

// Function-entry trace at level 2, made only when that level is enabled.
void TraceEntry(const char* unit, int line, const char* function);

}  // namespace trevik::iface::specdbi::detail
