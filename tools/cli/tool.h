// What the tool's commands share: how a failure is told, names looked up in
// the catalogue with the nearest ones offered, the texts of a failed call,
// and connecting to a server (or attaching to it as a watcher) with the
// tool's common options.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/specdbi.h>

#include "catalogue.h"
#include "cli.h"
#include "transport_settings.h"

namespace CLI {
class App;
}

namespace specdbi_cli {

// A failure of a command: the status to exit with and its one line (none
// when the output said it already, as replay's differences do).
struct Failure {
    ExitStatus status;
    std::string message;
};

// Writes "specdbi: MESSAGE" on `err` (nothing for an empty message); the
// failure's status.
int Report(const Failure& failure, std::ostream& err);
// kSuccess without a failure, otherwise as Report.
int Report(const std::optional<Failure>& failure, std::ostream& err);

// A text from outside (a name, a server's message) on one line, its control
// bytes shown as '?'.
std::string OneLine(std::string text);

// "; nearest: getTest, getTests" for the known names closest to `name`, in
// any case; "" when none is close.
std::string Nearest(const std::string& name, const std::vector<std::string>& known);

// The catalogue's entries by name, or null.
const Operation* FindOperation(const std::string& name);
const Type* FindType(const std::string& name);
// Whether a type is a record, or a list or a value set (whose elements
// `element` names).
bool IsRecord(const Type& type);
bool IsList(const Type& type);
// The operation of a request's method id, or null (the root query, a
// release, a method the catalogue does not know).
const Operation* OperationOf(std::int32_t methodId);

// Usage errors naming the nearest operations or types.
Failure UnknownOperation(const std::string& name);
Failure UnknownType(const std::string& name);

// The JSON forms of the catalogue's entries, as `ops --json`, `types --json`
// and the tool's catalogue show them.
sdb::Json OperationJson(const Operation& operation);
sdb::Json TypeJson(const Type& type);

// Why a call failed is told in the library's words: sdb::ReasonText.
using sdb::ReasonText;

// 1204 -> "1,204"
std::string Grouped(std::uint64_t n);
// Microseconds since the epoch as "13:04:05.123" and "2027-01-04T13:04:05Z" (UTC).
std::string ClockText(std::int64_t us);
std::string DateText(std::int64_t us);
// "uid 1000 pid 4242" -> "uid 1000 pid 4242 (specdbi_demo)": the program's
// name as the server recorded it when it accepted the connection.
std::string WithProgram(const std::string& peer, const std::string& program);

// ---- Connecting --------------------------------------------------------------------------------

// The options every command that talks to a server takes.
struct ConnectOptions {
    std::string server = "SPECDBI";
    std::vector<std::string> trustUids;  // --trust-uid, as given
    // --runtime-dir, --connect, --cert, --key, --ca, --tls-name
    TransportSettings transport;
};

// Adds --server NAME to `command`, and --trust-uid with the transport options
// after it; two calls so that each stands where the command's help has
// always shown it.
void AddServerOption(CLI::App& command, ConnectOptions& options);
void AddTrustOption(CLI::App& command, ConnectOptions& options);

// Checks --trust-uid and makes the uids trusted for what the command opens.
std::optional<Failure> ApplyConnectOptions(const ConnectOptions& options);

// Connects to the server, the handshake and every call bounded by
// `deadline`, with RemoteCallError raised on a call that gets no reply.
std::optional<Failure> ConnectToServer(const ConnectOptions& options,
                                       std::chrono::milliseconds deadline,
                                       std::shared_ptr<sdb::ISpecdbi>& root);

// Attaches to the server as a watcher. `end`: no step of attaching or asking
// waits past it (a command's --seconds), beyond a grace for the last reply.
std::optional<Failure> AttachWatcher(
    const ConnectOptions& options, std::unique_ptr<ipc2::Watcher>& watcher,
    std::optional<std::chrono::steady_clock::time_point> end = std::nullopt);

// What a watcher's failed request means: the server did not answer in time,
// or the connection was lost.
Failure WatcherLost(const std::string& server);

}  // namespace specdbi_cli
