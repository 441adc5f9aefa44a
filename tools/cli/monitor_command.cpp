// specdbi monitor [--server NAME] [--operation OP] [--client NAME] [--outcome O]
// [--count N] [--seconds S] [--follow] [--format F] [--fields A,B] [--json]:
// each call a server serves, as it completes.
#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "call_stream.h"
#include "command_docs.h"
#include "commands.h"
#include "render.h"
#include "tool.h"
#include "watching.h"

namespace specdbi_cli {

namespace {

using ipc2::WatchEvent;

struct MonitorOptions {
    ConnectOptions connect;
    Bounds bounds;
    CallFilter filter;
    bool follow = false;
    ViewOptions view;
};

// How often a following monitor looks for its server again.
constexpr std::chrono::milliseconds kFollowPeriod{200};

// Attaches, or with --follow waits for the server until it can (or until
// `until`); false when the time ran out.
bool AttachFollowing(const MonitorOptions& o, CallStream& stream,
                     std::unique_ptr<ipc2::Watcher>& watcher,
                     std::optional<Clock::time_point> until, bool again) {
    bool told = false;
    while (!until || Clock::now() < *until) {
        if (!AttachWatcher(o.connect, watcher, until)) {
            if (told || again) {
                stream.Note("attached",
                            "watching the server " + OneLine(o.connect.server) + " again");
            }
            return true;
        }
        if (!told) {
            told = true;
            stream.Note("waiting", "waiting for the server " + OneLine(o.connect.server));
        }
        std::this_thread::sleep_for(kFollowPeriod);
    }
    return false;
}

int Monitor(const MonitorOptions& o, std::ostream& out, std::ostream& err) {
    View view;
    if (auto failure = MakeCallView(o.view, o.filter, out, view)) {
        return Report(*failure, err);
    }
    CallStream stream(o.filter, view, out);
    const auto until = EndAfter(o.bounds.seconds);
    std::unique_ptr<ipc2::Watcher> watcher;
    if (o.follow) {
        if (!AttachFollowing(o, stream, watcher, until, false)) {
            return kSuccess;
        }
    } else if (auto failed = AttachWatcher(o.connect, watcher, until)) {
        return Report(*failed, err);
    }
    int shown = 0;
    std::vector<WatchEvent> events;
    while (!until || Clock::now() < *until) {
        if (!watcher->Next(events, NextWait(until))) {
            if (!o.follow) {
                return Report(WatcherLost(o.connect.server), err);
            }
            stream.Note("lost", WatcherLost(o.connect.server).message);
            stream.Restarted();
            watcher.reset();
            if (!AttachFollowing(o, stream, watcher, until, true)) {
                break;
            }
            continue;
        }
        for (const WatchEvent& e : events) {
            if (stream.Show(e) && o.bounds.count > 0 && ++shown >= o.bounds.count) {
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
    AddCallFilterOptions(*monitor, o->filter);
    AddCountOption(*monitor, o->bounds, "Stop after this many calls");
    AddSecondsOption(*monitor, o->bounds);
    monitor->add_flag("--follow", o->follow,
                      "Wait for the server when it is not there or goes away, and go on watching "
                      "it once it is back");
    monitor->add_flag("--json", o->view.json,
                      "Print one JSON object per line, arguments and results in their JSON forms "
                      "(as --format json)");
    AddViewOptions(*monitor, o->view);
    AddTrustOption(*monitor, o->connect);
    Document(*monitor,
             {"",
              {"specdbi monitor", "specdbi monitor --operation getTests --count 10 --json"},
              {{kSuccess, "--count calls shown, --seconds passed, or interrupted"},
               {kUsageError, ""},
               kNotWatched,
               kWatchedServerGone}});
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
