// specdbi status [--server NAME] [--json]
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ipc2/discovery.h>

#include <specdbi/specdbi.h>

#include "command_docs.h"
#include "commands.h"
#include "status_report.h"
#include "tool.h"
#include "transport_settings.h"
#include "watching.h"

// POSIX leaves it to the program to declare this variable. It stands outside the namespace because
// a declaration inside would name another variable.
extern char** environ;

namespace specdbi_cli {

namespace {

struct StatusOptions {
    ConnectOptions connect;
    bool json = false;
};

// Gathers the report, prints it, and only then reports a failure. What the tool knows by itself is
// collected first, so it is there even when no server answers.
int RunStatus(const StatusOptions& options, CommandIo& io) {
    StatusReport report;
    report.toolVersion = SPECDBI_TOOL_VERSION;
    report.interfaceVersion = sdb::kInterfaceVersion;
    report.toolChecksum = sdb::kProtocolChecksum;
    report.server = options.connect.server;
    report.environment = ToolEnvironment(environ);
    const TransportSettings& given = options.connect.transport;
    // Only options with a value reach the report. A missing --connect is turned into an empty
    // text, so it is left out like the others.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, std::string>>{{"--runtime-dir", given.runtimeDir},
                                                          {"--connect", given.connect.value_or("")},
                                                          {"--cert", given.certificate},
                                                          {"--key", given.key},
                                                          {"--ca", given.ca},
                                                          {"--tls-name", given.tlsName}}) {
        if (!value.empty()) {
            report.options.emplace_back(name, value);
        }
    }
    ipc2::TransportOptions transport;
    // The search for published servers gets the same transport settings as the connection, so that
    // the report fits the options given.
    ApplyTransportSettings(given, options.connect.server, transport);
    for (ipc2::PublishedServer& place : ipc2::ListPublishedServers(transport).servers) {
        if (place.name == options.connect.server) {
            // Matches are collected rather than stopping at the first, as one name can have
            // several places. The list is a temporary used only by this loop, so its entries can
            // be moved from.
            report.published.push_back(std::move(place));
        }
    }
    // The report is printed whatever the server answers: what could not be
    // asked is said in it, and the exit status tells why.
    std::optional<Failure> failure = ApplyConnectOptions(options.connect);
    std::unique_ptr<ipc2::Watcher> watcher;
    // Each step runs only while no failure is set, so the first failure is the one reported and
    // the watcher is used only once it is attached.
    if (!failure) {
        failure = AttachWatcher(options.connect, watcher);
    }
    if (!failure) {
        ipc2::WatchServerInfo info;
        ipc2::WatchStats stats;
        if (!watcher->Info(info)) {
            failure = WatcherLost(options.connect.server);
        } else {
            // Stored before Stats is asked, so a connection lost between the two requests still
            // leaves the server's version and process in the report.
            report.info = info;
            if (watcher->Stats(stats)) {
                report.stats = std::move(stats);
            } else {
                failure = WatcherLost(options.connect.server);
            }
        }
    }
    if (failure) {
        report.unanswered = failure->message;
    }
    if (options.json) {
        io.out << StatusJson(report).dump(2, ' ', false, sdb::Json::error_handler_t::replace)
               << "\n";
    } else {
        PrintStatus(report, io.out);
    }
    // Both streams may end up on one terminal; the flush puts the report ahead of the error line.
    io.out.flush();
    return failure ? Report(*failure, io.err) : static_cast<int>(kSuccess);
}

}  // namespace

void AddStatusCommand(CLI::App& app, CommandContext& context) {
    auto* status = app.add_subcommand(
        "status",
        "Prints one report of the tool and a running server to attach to a ticket: versions, "
        "checksums, process, connections, statistics and the settings the tool used");
    // The struct must outlive this function: the options write into it and the callback reads it
    // later.
    auto o = std::make_shared<StatusOptions>();
    AddServerOption(*status, o->connect);
    AddTrustOption(*status, o->connect);
    status->add_flag("--json", o->json, "Print the report as one JSON object");
    status->footer(
        "The server is asked as a watcher (as stats asks it). The settings shown are the "
        "IPC2_ and VEMTRACE_ variables the tool's connections read; a key file's variable shows "
        "its path only. A server that cannot be asked still gets the tool's part of the report, "
        "and the exit status says why (3 unreachable or refusing watchers, 4 the connection was "
        "lost).\n");
    Document(
        *status,
        {"",
         {"specdbi status", "specdbi status --json > status.json",
          "sudo specdbi status --trust-uid specdbi-demo-server"},
         {{kSuccess, ""},
          {kUsageError, ""},
          {kUnreachable, "the server cannot be watched; the report says so, with the tool's part"},
          kWatchedServerGone}});
    // Unlike the stats command, this callback does not apply the connection options itself.
    // RunStatus does, so that a bad --trust-uid value still yields a report.
    context.Add(status, [o](CommandIo& io) { return RunStatus(*o, io); });
}

}  // namespace specdbi_cli
