// Making one call of a session query as `call` does: its arguments checked
// against the operation's parameters (the usage errors name the nearest
// enumerators and show the signature), the session taken, the call made and
// its failure told with the status `call` exits with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "tool.h"

namespace specdbi_cli {

// Each step of a call (connecting with the handshake, taking the session,
// the query) must be done within the deadline.
inline constexpr std::int64_t kDefaultDeadlineMs = 10000;
inline constexpr std::int64_t kMaxDeadlineMs = 24 * 60 * 60 * 1000;

// --deadline's text as milliseconds from 1 to kMaxDeadlineMs.
std::optional<Failure> ParseDeadline(const std::string& text, std::chrono::milliseconds& deadline);

// The operation named, or the usage error naming the nearest; an operation
// that hands out a session is refused, as the tool takes its session itself.
std::optional<Failure> FindCallable(const std::string& name, const Operation*& operation);

// Checks the arguments (texts as given on the command line) against the
// operation's parameters and parses them into `call`.
std::optional<Failure> PrepareCall(const Operation& operation,
                                   const std::vector<std::string>& arguments, Call& call);

// Takes the session the calls go to: registerClient(client) with a client
// name, getServer() without.
std::optional<Failure> TakeSession(sdb::ISpecdbi& root, const std::optional<std::string>& client,
                                   std::shared_ptr<sdb::IServerSession>& session);

// The answer of one call and how long it took.
struct Answer {
    Output output;
    std::chrono::microseconds duration{0};
};

// Makes the prepared call on the session (whose connection raises
// RemoteCallError, as ConnectToServer's does).
std::optional<Failure> MakeCall(const Operation& operation, const Call& call,
                                sdb::IServerSession& session, Answer& answer);

// kNothingMatched when the answer is the default record; `call` prints the
// answer all the same, then fails with this.
std::optional<Failure> NothingMatched(const Operation& operation, const Output& output);

}  // namespace specdbi_cli
