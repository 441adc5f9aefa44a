// The report of `specdbi status`: what a ticket needs of the tool, the
// server and the settings the tool ran with, gathered once and printed as
// text or JSON.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <ipc2/discovery.h>
#include <ipc2/watch.h>
#include <specdbi/json.h>

namespace specdbi_cli {

struct StatusReport {
    std::string toolVersion;
    std::string interfaceVersion;
    std::string toolChecksum;
    std::string server;
    // What the server told a watcher; none with why in `unanswered` (it
    // cannot be reached, refuses watchers, or the connection was lost).
    std::optional<trevik::proglibs::ipc2::WatchServerInfo> info;
    std::optional<trevik::proglibs::ipc2::WatchStats> stats;
    std::string unanswered;
    // Where this machine publishes a server of that name (its sockets, a TLS
    // target), as the runtime finds them.
    std::vector<trevik::proglibs::ipc2::PublishedServer> published;
    // The connection options given on the command line ("--connect", value).
    std::vector<std::pair<std::string, std::string>> options;
    // The variables the tool's connections read, as NAME and what is shown.
    std::vector<std::pair<std::string, std::string>> environment;
};

// The variables of `environ` (NAME=VALUE entries, null-terminated) that the
// tool's connections read, sorted by name. Only named settings are shown, so
// that nothing else in the environment reaches a ticket; a key file's
// setting is shown only when it is a path, never its contents.
std::vector<std::pair<std::string, std::string>> ToolEnvironment(const char* const* environ);

// "matches this tool's", or how it differs; "not told" without a checksum.
std::string ChecksumVerdict(const std::string& serverChecksum, const std::string& toolChecksum);

trevik::iface::specdbi::Json StatusJson(const StatusReport& report);
void PrintStatus(const StatusReport& report, std::ostream& out);

}  // namespace specdbi_cli
