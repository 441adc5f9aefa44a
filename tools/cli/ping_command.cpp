// specdbi ping [--server NAME] [--count N] [--json]: round trips to a server.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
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

// The parser fills this in while it reads the command line, and Ping reads it afterwards.
struct PingOptions {
    ConnectOptions connect;
    Bounds bounds;
    bool json = false;
};

// Times the connecting, then makes the calls one after another on a single session. Nothing goes
// to `out` before every call has succeeded, so a script sees either a whole report or none.
int Ping(const PingOptions& o, std::ostream& out, std::ostream& err) {
    // A count of zero or less means 5, so at least one trip is made and front() and back() below
    // have an element to read.
    const int count = o.bounds.count > 0 ? o.bounds.count : 5;
    const auto start = Clock::now();
    std::shared_ptr<sdb::ISpecdbi> root;
    if (auto failure = ConnectToServer(o.connect, std::chrono::milliseconds(10000), root)) {
        return Report(*failure, err);
    }
    // Taken before getServer, so the set-up figure covers connecting only.
    const auto setupUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::vector<std::int64_t> trips;
    try {
        const auto session = root->getServer();
        if (!session) {
            err << "specdbi: getServer handed out no session\n";
            return kCallFailed;
        }
        for (int i = 0; i < count; ++i) {
            const auto t = Clock::now();
            // The reply is dropped: only the time until it arrives matters. A call that throws
            // ends the run and its trip is not counted.
            session->isTestImplemented("", "");
            trips.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
        }
    } catch (const std::exception& e) {
        err << "specdbi: a round trip failed: " << OneLine(e.what()) << "\n";
        return kCallFailed;
    }
    // The figures are read by position: the least is first, the greatest last, and p50 is at size
    // / 2. Of 5 trips that is index 2, the third; of 4 it is also index 2, the upper of the middle
    // two.
    std::sort(trips.begin(), trips.end());
    std::string checksum = "not told (the server refuses watchers)";
    std::string version = "not told";
    std::unique_ptr<ipc2::Watcher> watcher;
    ipc2::WatchServerInfo info;
    // A watcher that cannot attach, or tells nothing, does not fail the ping: the texts set above
    // stay. Info is asked only once attaching has succeeded, as `watcher` is null until then.
    if (!AttachWatcher(o.connect, watcher) && watcher->Info(info)) {
        checksum = OneLine(info.checksum);
        version = info.version.empty() ? "not told" : OneLine(info.version);
    }
    // Connecting checked the checksums: a server of another protocol refuses.
    const std::string verdict =
        "compatible with this tool (protocol checksum " + std::string(sdb::kProtocolChecksum) + ")";
    if (o.json) {
        // The server's name goes in as given, since dump escapes it; the text form below needs
        // OneLine for that. Bytes that are not UTF-8 are replaced, where the default handler would
        // throw.
        out << sdb::Json{{"server", o.connect.server},
                         {"setup_us", setupUs},
                         {"round_trips", count},
                         {"min_us", trips.front()},
                         {"p50_us", trips[trips.size() / 2]},
                         {"max_us", trips.back()},
                         {"protocol_checksum", checksum},
                         {"version", version},
                         {"compatible", true}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
        return kSuccess;
    }
    out << "server " << OneLine(o.connect.server) << ": connected in " << setupUs << " µs\n"
        << count << " round trips: min " << trips.front() << " µs, p50 " << trips[trips.size() / 2]
        << " µs, max " << trips.back() << " µs\n"
        << "server version " << version << ", protocol checksum " << checksum << ": " << verdict
        << "\n";
    return kSuccess;
}

}  // namespace

void AddPingCommand(CLI::App& app, CommandContext& context) {
    // Shared, because the options and the callback use it after this function has returned; the
    // callback's copy keeps it alive.
    auto o = std::make_shared<PingOptions>();
    auto* ping = app.add_subcommand(
        "ping", "Connects to a server, makes round trips and says whether it suits this tool");
    AddServerOption(*ping, o->connect);
    AddCountOption(*ping, o->bounds, "Round trips to make", " (default: 5)");
    ping->add_flag("--json", o->json, "Print the figures as a JSON object");
    AddTrustOption(*ping, o->connect);
    Document(*ping, {"",
                     {"specdbi ping --count 100",
                      "specdbi ping --connect tls://127.0.0.1:7450 --cert tool.crt --key tool.key "
                      "--ca loopback-ca.crt"},
                     {{kSuccess, "the server answered every round trip"},
                      {kUsageError, ""},
                      {kUnreachable, ""},
                      {kCallFailed, "a round trip failed"}}});
    // The bounds and the connection options are checked first, so a bad count is reported without
    // connecting.
    context.Add(ping, [o](CommandIo& io) {
        if (auto failure = CheckBounds(o->bounds)) {
            return Report(*failure, io.err);
        }
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Ping(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
