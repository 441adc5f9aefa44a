// A server's statistics as `specdbi stats` shows them, and `specdbi
// status` with them: the table of operations, the open connections, and
// their JSON forms.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/json.h>

namespace specdbi_cli {

struct StatsRow {
    std::string operation;
    std::uint64_t count = 0;
    std::uint64_t failures = 0;
    std::uint64_t p50Us = 0;
    std::uint64_t p99Us = 0;
    std::uint64_t maxUs = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
};

// A header line and a line per row. Each column is as wide as its usual
// width, or wider where a value needs it, so that neighbours stay apart by at
// least two spaces however large a number grows.
void PrintStatsTable(const std::vector<StatsRow>& rows, std::ostream& out);

// What the statistics call a method id (by method id alone: they do not say
// which object was called): the operation's name, "rootquery", "release
// (method 4)", "other method ids" or "method 99".
std::string MethodName(std::int32_t methodId);

// The interface's operations in one table, then, under a line that says so,
// what the runtime itself asks (root queries, releases) and the method ids
// the catalogue does not know.
void PrintOperations(const std::vector<trevik::proglibs::ipc2::WatchOperationStats>& operations,
                     std::ostream& out);

// "connection 3  uid 1000 pid 42 (demo)  client \"tool\"  since …  5 calls, 0 in flight"
std::string ConnectionLine(const trevik::proglibs::ipc2::WatchConnectionStats& connection);

// Their JSON forms, an object each.
trevik::iface::specdbi::Json OperationsJson(
    const std::vector<trevik::proglibs::ipc2::WatchOperationStats>& operations);
trevik::iface::specdbi::Json ConnectionsJson(
    const std::vector<trevik::proglibs::ipc2::WatchConnectionStats>& connections);

}  // namespace specdbi_cli
