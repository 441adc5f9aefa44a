// specdbi stats [--server NAME] [--json]: a server's statistics since it started.
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command_docs.h"
#include "commands.h"
#include "stats_table.h"
#include "tool.h"
#include "watching.h"

namespace specdbi_cli {

namespace {

// Filled in by the command line parser through references to its fields, and read once the command
// runs.
struct StatsOptions {
    ConnectOptions connect;
    bool json = false;
};

// Attaches as a watcher, asks for the statistics and the server's info, then prints one of two
// forms. Results go to out and failures to err, so a failed run leaves out empty, with or without
// --json.
int Stats(const StatsOptions& o, std::ostream& out, std::ostream& err) {
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = AttachWatcher(o.connect, watcher)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    ipc2::WatchStats s;
    ipc2::WatchServerInfo info;
    // Both answers are needed before anything is printed, as the number of watchers is taken from
    // the info. If Stats fails, Info is not asked, so WatcherLost looks at the request that
    // failed.
    if (!watcher->Stats(s) || !watcher->Info(info)) {
        err << "specdbi: " << WatcherLost(o.connect.server).message << "\n";
        return kCallFailed;
    }
    // The watchers attached besides this one.
    const std::uint64_t watchers = info.watchers > 0 ? info.watchers - 1 : 0;
    if (o.json) {
        sdb::Json attached = sdb::Json::array();
        // The list is copied as the server sent it; the one subtracted for this tool changes the
        // "watchers" count only.
        for (const auto& w : s.watchers) {
            attached.push_back({{"watcher", w.id},
                                {"peer", WithProgram(w.peer, w.program)},
                                {"program", w.program},
                                {"since", DateText(w.sinceUs)}});
        }
        // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
        // handler would throw and lose the whole output.
        out << sdb::Json{{"since", DateText(s.startedUs)},
                         {"connections_now", s.connectionsNow},
                         {"connections_total", s.connectionsTotal},
                         {"watchers", watchers},
                         {"operations", OperationsJson(s.operations)},
                         {"open_connections", ConnectionsJson(s.connections)},
                         {"attached_watchers", attached}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
        return kSuccess;
    }
    out << "since " << DateText(s.startedUs) << ": " << s.connectionsNow << " connections now, "
        << s.connectionsTotal << " in total; " << watchers
        << (watchers == 1 ? " watcher" : " watchers") << " attached besides this one\n";
    PrintOperations(s.operations, out);
    for (const auto& c : s.connections) {
        out << ConnectionLine(c) << "\n";
    }
    // A server of an earlier version tells how many, not who.
    for (const auto& w : s.watchers) {
        out << "watcher " << w.id << "  " << WithProgram(w.peer, w.program) << "  since "
            << DateText(w.sinceUs) << "\n";
    }
    return kSuccess;
}

}  // namespace

void AddStatsCommand(CLI::App& app, CommandContext& context) {
    // Shared ownership is needed because the options bound below and the callback both use the
    // struct after this function has returned.
    auto o = std::make_shared<StatsOptions>();
    auto* stats = app.add_subcommand(
        "stats", "A server's statistics since it started: per operation and per connection");
    AddServerOption(*stats, o->connect);
    stats->add_flag("--json", o->json, "Print them as a JSON object");
    AddTrustOption(*stats, o->connect);
    Document(*stats,
             {"",
              {"specdbi stats", "sudo specdbi stats --trust-uid specdbi-demo-server --json"},
              {{kSuccess, ""}, {kUsageError, ""}, kNotWatched, kWatchedServerGone}});
    // The options are applied inside the callback, since they hold the user's values only after
    // parsing. A bad --trust-uid value ends the run here, before the server is contacted.
    context.Add(stats, [o](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Stats(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
