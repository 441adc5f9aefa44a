// The specdbi command-line tool: look at the interface, encode and decode
// values, and call a running server.
//
//   specdbi ops                      every operation with its parameters and result
//   specdbi types [NAME]             the enumerations, records, lists and value sets
//   specdbi encode TYPE [--hex]      JSON on standard input to wire bytes
//   specdbi decode TYPE [--hex] [--json]   wire bytes on standard input to the value
//   specdbi call [--server NAME] [--client NAME] [--json] [--deadline MS] OPERATION ARG...
//   specdbi list | ping | monitor | stats | capture FILE | replay FILE
// Each command is a file of its own (commands.h).
//   specdbi --version                tool version, interface version, protocol checksum
//
// Exit status: 0 success, 1 input on standard input that is not what was
// asked for, 2 a usage error, 3 the server cannot be reached, 4 the call
// failed (the connection was lost, the deadline passed or the server failed),
// 5 the server answered a query with the default record (nothing matched),
// 6 a replayed call's reply differs from the recorded one.
// Every failure is one line on standard error.
#pragma once

#include <iosfwd>

namespace specdbi_cli {

enum ExitStatus : int {
    kSuccess = 0,
    kBadInput = 1,
    kUsageError = 2,
    kUnreachable = 3,
    kCallFailed = 4,
    kNothingMatched = 5,
    kRepliesDiffer = 6,
};

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace specdbi_cli
