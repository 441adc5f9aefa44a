// specdbi monitor [--server NAME] [--operation OP] [--client NAME] [--count N]
// [--seconds S] [--json]: each call a server serves, as it completes.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command_docs.h"
#include "commands.h"
#include "tool.h"
#include "watching.h"

namespace specdbi_cli {

namespace {

using ipc2::WatchEvent;

struct MonitorOptions {
    ConnectOptions connect;
    Bounds bounds;
    std::vector<std::string> operations;
    std::optional<std::string> client;
    bool json = false;
};

// What the monitor knows of a connection: the client name its session took.
struct Seen {
    std::string client;
};

bool Wanted(const MonitorOptions& o, const Decoded& d, const Seen& seen) {
    if (!o.operations.empty() &&
        std::find(o.operations.begin(), o.operations.end(), d.operation) == o.operations.end()) {
        return false;
    }
    return !o.client || seen.client == *o.client;
}

int Monitor(const MonitorOptions& o, std::ostream& out, std::ostream& err) {
    for (const std::string& name : o.operations) {
        bool known = false;
        for (const Operation& operation : Operations()) {
            known = known || name == operation.name;
        }
        if (!known) {
            err << "specdbi: unknown operation " << OneLine(name) << " (specdbi ops lists them)\n";
            return kUsageError;
        }
    }
    const auto until = EndAfter(o.bounds.seconds);
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = AttachWatcher(o.connect, watcher, until)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    std::map<std::uint64_t, Seen> connections;
    int shown = 0;
    std::vector<WatchEvent> events;
    while (!until || Clock::now() < *until) {
        if (!watcher->Next(events, NextWait(until))) {
            err << "specdbi: " << WatcherLost(o.connect.server).message << "\n";
            return kCallFailed;
        }
        for (const WatchEvent& e : events) {
            Seen& seen = connections[e.connection];
            // The server's record of the client's name, whenever its session
            // was taken (an older server's events have none).
            if (!e.client.empty()) {
                seen.client = e.client;
            }
            if (e.kind == WatchEvent::Kind::kMissed) {
                if (o.json) {
                    out << sdb::Json{{"event", "missed"}, {"calls", e.missed}}.dump() << "\n";
                } else {
                    out << "… " << Grouped(e.missed) << " calls not shown\n";
                }
                out.flush();
                continue;
            }
            if (e.kind != WatchEvent::Kind::kCall) {
                const bool opened = e.kind == WatchEvent::Kind::kOpened;
                if (!opened) {
                    connections.erase(e.connection);
                }
                if (o.json) {
                    out << sdb::Json{{"time_ms", e.timeUs / 1000},
                                     {"event", opened ? "opened" : "closed"},
                                     {"connection", e.connection},
                                     {"peer", WithProgram(e.peer, e.program)},
                                     {"program", e.program},
                                     {"client", e.client}}
                               .dump(-1, ' ', false, sdb::Json::error_handler_t::replace)
                        << "\n";
                } else if (o.operations.empty() && !o.client) {
                    out << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program)
                        << "  connection " << (opened ? "opened" : "closed") << "\n";
                }
                out.flush();
                continue;
            }
            const Decoded d =
                DecodeCall(e.methodId, e.request, e.reply, HasReply(e.outcome, e.reply));
            if (e.client.empty() && d.operation == "registerClient" && !d.arguments.empty() &&
                d.argumentsJson.size() == 1 && d.argumentsJson[0].is_string()) {
                seen.client = d.argumentsJson[0].get<std::string>();
            }
            if (d.operation == "release" || d.operation == "rootquery" || !Wanted(o, d, seen)) {
                continue;
            }
            const char* outcome = OutcomeText(e.outcome);
            if (o.json) {
                sdb::Json line = {{"time_ms", e.timeUs / 1000},
                                  {"event", "call"},
                                  {"connection", e.connection},
                                  {"peer", WithProgram(e.peer, e.program)},
                                  {"program", e.program},
                                  {"client", seen.client},
                                  {"operation", d.operation},
                                  {"arguments", d.argumentsJson},
                                  {"result", d.result ? d.result->json : sdb::Json()},
                                  {"summary", d.summary},
                                  {"duration_us", e.durationUs},
                                  {"outcome", outcome}};
                if (d.unknown) {
                    line["operation"] = d.operation + " of object " + std::to_string(e.objectId);
                    line["request_bytes"] = e.request.size();
                }
                out << line.dump(-1, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
            } else {
                out << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program)
                    << "  client \"" << OneLine(seen.client) << "\"  "
                    << CallText(d, e.objectId, e.request.size()) << " -> " << d.summary << "  "
                    << e.durationUs << " µs  " << outcome << "\n";
            }
            out.flush();
            if (o.bounds.count > 0 && ++shown >= o.bounds.count) {
                return kSuccess;
            }
        }
    }
    return kSuccess;
}

}  // namespace

void AddMonitorCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<MonitorOptions>();
    auto* monitor = app.add_subcommand(
        "monitor", "Attaches to a running server and prints each call as it completes");
    AddServerOption(*monitor, o->connect);
    monitor->add_option("--operation", o->operations, "Only calls of this operation (repeatable)")
        ->type_name("OP");
    monitor
        ->add_option("--client", o->client, "Only calls of sessions that registerClient(NAME) took")
        ->type_name("NAME");
    AddCountOption(*monitor, o->bounds, "Stop after this many calls");
    AddSecondsOption(*monitor, o->bounds);
    monitor->add_flag("--json", o->json,
                      "Print one JSON object per line, arguments and results in their JSON forms");
    AddTrustOption(*monitor, o->connect);
    Document(*monitor,
             {"",
              {"specdbi monitor", "specdbi monitor --operation getTests --count 10 --json"},
              {{kSuccess, "--count calls shown, --seconds passed, or interrupted"},
               {kUsageError, ""},
               {kUnreachable, "the server cannot be watched"},
               {kCallFailed, "the server went away or did not answer in time"}}});
    context.Add(monitor, [o](CommandIo& io) {
        if (auto failure = CheckBounds(o->bounds)) {
            return Report(*failure, io.err);
        }
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Monitor(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
