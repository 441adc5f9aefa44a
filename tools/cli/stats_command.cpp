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

struct StatsOptions {
    ConnectOptions connect;
    bool json = false;
};

// Whether a method id is none of the interface's operations: the root
// query, a release, one the catalogue does not know.
bool Runtime(std::int32_t methodId) {
    return OperationOf(methodId) == nullptr;
}

int Stats(const StatsOptions& o, std::ostream& out, std::ostream& err) {
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = AttachWatcher(o.connect, watcher)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    ipc2::WatchStats s;
    ipc2::WatchServerInfo info;
    if (!watcher->Stats(s) || !watcher->Info(info)) {
        err << "specdbi: " << WatcherLost(o.connect.server).message << "\n";
        return kCallFailed;
    }
    // The watchers attached besides this one.
    const std::uint64_t watchers = info.watchers > 0 ? info.watchers - 1 : 0;
    // By method id alone: the statistics do not say which object was called.
    const auto name = [](std::int32_t id) {
        const Operation* op = OperationOf(id);
        if (op) {
            return std::string(op->name);
        }
        if (id == 0) {
            return std::string("rootquery");
        }
        if (id == ipc2::kOtherMethodIds) {
            return std::string("other method ids");
        }
        if (id == sdb::ISpecdbi::kReferenceCountId ||
            id == sdb::IServerSession::kReferenceCountId) {
            return "release (method " + std::to_string(id) + ")";
        }
        return "method " + std::to_string(id);
    };
    if (o.json) {
        sdb::Json ops = sdb::Json::array();
        for (const auto& op : s.operations) {
            // The buckets with calls, each with the durations it holds.
            sdb::Json latency = sdb::Json::array();
            for (const ipc2::LatencyCount& bucket : op.latency) {
                const ipc2::LatencyBounds bounds = ipc2::LatencyBucketBounds(bucket.bucket);
                latency.push_back({{"bucket", bucket.bucket},
                                   {"from_us", bounds.lowestUs},
                                   {"to_us", bounds.highestUs},
                                   {"calls", bucket.calls}});
            }
            ops.push_back({{"operation", name(op.methodId)},
                           {"method_id", op.methodId},
                           {"runtime", Runtime(op.methodId)},
                           {"count", op.count},
                           {"failures", op.failures},
                           {"p50_us", op.p50Us},
                           {"p99_us", op.p99Us},
                           {"max_us", op.maxUs},
                           {"bytes_in", op.bytesIn},
                           {"bytes_out", op.bytesOut},
                           {"latency", latency}});
        }
        sdb::Json conns = sdb::Json::array();
        for (const auto& c : s.connections) {
            conns.push_back({{"connection", c.id},
                             {"peer", WithProgram(c.peer, c.program)},
                             {"program", c.program},
                             {"client", c.client},
                             {"since", DateText(c.sinceUs)},
                             {"calls", c.calls},
                             {"in_flight", c.inFlight}});
        }
        sdb::Json attached = sdb::Json::array();
        for (const auto& w : s.watchers) {
            attached.push_back({{"watcher", w.id},
                                {"peer", WithProgram(w.peer, w.program)},
                                {"program", w.program},
                                {"since", DateText(w.sinceUs)}});
        }
        out << sdb::Json{{"since", DateText(s.startedUs)},
                         {"connections_now", s.connectionsNow},
                         {"connections_total", s.connectionsTotal},
                         {"watchers", watchers},
                         {"operations", ops},
                         {"open_connections", conns},
                         {"attached_watchers", attached}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
        return kSuccess;
    }
    out << "since " << DateText(s.startedUs) << ": " << s.connectionsNow << " connections now, "
        << s.connectionsTotal << " in total; " << watchers
        << (watchers == 1 ? " watcher" : " watchers") << " attached besides this one\n";
    // The interface's operations first, then what the runtime itself asks
    // (root queries, releases) and the method ids the catalogue does not know.
    std::vector<StatsRow> rows;
    std::vector<StatsRow> runtime;
    for (const auto& op : s.operations) {
        (Runtime(op.methodId) ? runtime : rows)
            .push_back({name(op.methodId), op.count, op.failures, op.p50Us, op.p99Us, op.maxUs,
                        op.bytesIn, op.bytesOut});
    }
    PrintStatsTable(rows, out);
    if (!runtime.empty()) {
        out << "not of the interface: root queries, releases and unknown methods\n";
        PrintStatsTable(runtime, out);
    }
    for (const auto& c : s.connections) {
        out << "connection " << c.id << "  " << WithProgram(c.peer, c.program) << "  client \""
            << OneLine(c.client) << "\"  since " << DateText(c.sinceUs) << "  " << c.calls
            << " calls, " << c.inFlight << " in flight\n";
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
    auto o = std::make_shared<StatsOptions>();
    auto* stats = app.add_subcommand(
        "stats", "A server's statistics since it started: per operation and per connection");
    AddServerOption(*stats, o->connect);
    stats->add_flag("--json", o->json, "Print them as a JSON object");
    AddTrustOption(*stats, o->connect);
    Document(*stats, {"",
                      {"specdbi stats", "sudo specdbi stats --trust-uid specdb --json"},
                      {{kSuccess, ""},
                       {kUsageError, ""},
                       {kUnreachable, "the server cannot be watched"},
                       {kCallFailed, "the server went away or did not answer in time"}}});
    context.Add(stats, [o](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Stats(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
