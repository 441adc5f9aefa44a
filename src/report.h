// Fatal reports and entry traces of the library.
//
// Every report goes to the trace service with kind 1, code 11504 and the
// component tag "SPECDBI", naming the reporting unit, line and qualified
// function. The format handed to the service is the report's own message,
// with a %s wherever text from outside (a peer's or a caller's) goes; that
// text only ever travels as an argument, never as part of the format, and
// arrives as it was given: how to show it is the trace service's choice.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace trevik::iface::specdbi::detail {

// Reporting units, as the reports name them.
inline constexpr const char* kUnitConnector = "specdbiconnector";
inline constexpr const char* kUnitProxy = "specdbiproxy";
inline constexpr const char* kUnitStub = "specdbistub";
inline constexpr const char* kUnitMarshaller = "specdbimarshaller";
inline constexpr const char* kUnitStructImpl = "specdbistructimpl";
inline constexpr const char* kUnitToString = "specdbi_tostring";

// Text from outside as a report's argument: its bytes unchanged, except that
// a NUL, which a terminated text cannot carry, is written as the four
// characters \x00 so that it does not cut the rest of the text off.
std::string ReportArgument(std::string_view text);

// The library's own words as a format that shows them as written: a % sign is
// doubled. For messages put together from names of the interface.
std::string LiteralFormat(std::string_view words);

// Issues a fatal report; returns to the caller, which decides what to do next.
// `format` is one of the library's messages, with one %s per argument and no
// other conversion; a format that does not match its arguments is reported as
// written, without them, rather than handed to the service.
void ReportFatal(const char* unit, int line, const char* function, std::string_view format,
                 std::initializer_list<std::string_view> arguments = {});

// A trace at level 1 of the library's own words, made only when that level
// is enabled: for a failure the caller hears of from an exception instead.
void TraceFailure(const char* unit, int line, const char* function, const std::string& message);

// Function-entry trace at level 2, made only when that level is enabled.
void TraceEntry(const char* unit, int line, const char* function);

}  // namespace trevik::iface::specdbi::detail
