// specdbi list [--server NAME] [--names] [--json]: the servers of this
// machine as the runtime finds them (its folder, the service units' folders,
// the TLS targets configured), each attached to as a watcher and asked what
// it is.
#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <ipc2/discovery.h>

#include "command_docs.h"
#include "commands.h"
#include "tool.h"
#include "transport_settings.h"

namespace specdbi_cli {

namespace {

using Clock = std::chrono::steady_clock;
using ipc2::PublishedServer;

struct ListOptions {
    ConnectOptions connect;
    std::optional<std::string> server;  // --server: just this one
    bool json = false;
    bool names = false;
};

// "A, B or C"
std::string Either(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        joined += (i == 0 ? "" : i + 1 == texts.size() ? " or " : ", ") + OneLine(texts[i]);
    }
    return joined;
}

// Attaches to the server and asks what it is: the line's details and the
// JSON item's, or why not.
void Describe(const ConnectOptions& options, sdb::Json& item, std::string& line) {
    std::unique_ptr<ipc2::Watcher> watcher;
    ipc2::WatchServerInfo info;
    if (auto failed = AttachWatcher(options, watcher)) {
        item["details"] = failed->message;
        line += "  (" + failed->message + ")";
        return;
    }
    const auto asked = Clock::now();
    if (!watcher->Info(info)) {
        // The next server is listed all the same.
        const std::string failed = WatcherLost(options.server).message;
        item["details"] = failed;
        line += "  (" + failed + ")";
        return;
    }
    const auto roundTrip =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
    const bool matches = info.checksum == sdb::kProtocolChecksum;
    item["pid"] = info.pid;
    item["version"] = info.version;
    item["uid"] = info.uid;
    item["protocol_checksum"] = info.checksum;
    item["checksum_matches"] = matches;
    item["modules"] = info.moduleNames;
    item["tls"] = info.tlsAddress;
    item["since"] = DateText(info.startedUs);
    item["connections"] = info.connectionsNow;
    item["round_trip_us"] = roundTrip;
    std::string modules;
    for (const std::string& m : info.moduleNames) {
        modules += (modules.empty() ? "" : ",") + OneLine(m);
    }
    line += (info.version.empty() ? "" : "  " + OneLine(info.version)) + "  pid " +
            std::to_string(info.pid) + " uid " + std::to_string(info.uid) + "  checksum " +
            OneLine(info.checksum) +
            (matches ? " (matches this tool)" : " (differs from this tool's)") + "  modules " +
            modules + (info.tlsAddress.empty() ? "" : "  " + OneLine(info.tlsAddress)) +
            "  since " + DateText(info.startedUs) + "  connections " +
            std::to_string(info.connectionsNow);
}

int List(const ListOptions& o, std::ostream& out, std::ostream& err) {
    ipc2::TransportOptions transport;
    ApplyTransportSettings(o.connect.transport, o.server.value_or(o.connect.server), transport);
    const ipc2::PublishedServers found = ipc2::ListPublishedServers(transport);
    std::vector<std::string> folders;
    for (const ipc2::SearchedFolder& folder : found.folders) {
        folders.push_back(folder.path);
    }
    std::vector<PublishedServer> servers;
    for (const PublishedServer& server : found.servers) {
        if (!o.server || server.name == *o.server) {
            servers.push_back(server);
        }
    }
    if (o.names) {
        // For completion: the names a command may be given, quickly.
        std::set<std::string> names;
        for (const PublishedServer& server : servers) {
            if (server.state != PublishedServer::State::kSilent) {
                names.insert(OneLine(server.name));
            }
        }
        for (const std::string& name : names) {
            out << name << "\n";
        }
        return kSuccess;
    }
    if (o.server && servers.empty()) {
        return Report(Failure{kUnreachable, "no server " + OneLine(*o.server) +
                                                " is published in " + Either(folders)},
                      err);
    }
    const std::string runtimeFolder = folders.empty() ? std::string() : folders.front();
    sdb::Json all = sdb::Json::array();
    for (const PublishedServer& server : servers) {
        sdb::Json item = {{"name", server.name}};
        std::string line = OneLine(server.name);
        ConnectOptions options = o.connect;
        options.server = server.name;
        if (server.transport == PublishedServer::Transport::kTls) {
            item["transport"] = "tls";
            item["address"] = server.tlsAddress;
            options.transport.connect = server.tlsAddress;
            line += "  " + OneLine(server.tlsAddress);
            sdb::Json details;
            std::string said;
            Describe(options, details, said);
            const bool reached = !details.contains("details");
            item["state"] = reached ? "live" : "unreachable";
            item.update(details);
            line += (reached ? "  live" : "  unreachable") + said;
            if (reached) {
                line += "  round trip " +
                        std::to_string(details["round_trip_us"].get<long long>()) + " µs";
            }
        } else {
            item["transport"] = "socket";
            item["folder"] = server.folder;
            item["socket"] = server.socketPath;
            item["socket_uid"] = server.socketUid;
            const bool live = server.state == PublishedServer::State::kAnswers;
            item["state"] = live ? "live" : "stale";
            line += live ? "  live" : "  stale";
            // On this machine, in the folder it was found in, whatever
            // --connect or IPC2_CONNECT_<NAME> say of the name.
            options.transport.runtimeDir = server.folder;
            options.transport.connect = "";
            if (live) {
                Describe(options, item, line);
            } else {
                line += "  (nothing listens: its server is gone)";
            }
            if (server.folder != runtimeFolder) {
                line += "  in " + OneLine(server.folder);
            }
        }
        if (o.json) {
            all.push_back(item);
        } else {
            out << line << "\n";
        }
    }
    if (o.json) {
        out << all.dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
        return kSuccess;
    }
    if (servers.empty()) {
        out << "no server is published in " << Either(folders) << "\n";
    }
    for (const ipc2::SearchedFolder& folder : found.folders) {
        if (!folder.problem.empty()) {
            out << OneLine(folder.path) << ": " << OneLine(folder.problem) << "\n";
        }
    }
    return kSuccess;
}

}  // namespace

void AddListCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<ListOptions>();
    auto* list = app.add_subcommand(
        "list",
        "Every server of this machine, live or stale, and every TLS target configured, with what "
        "it is");
    list->add_option("--server", o->server, "Just this server")->type_name("NAME");
    list->add_flag("--json", o->json, "Print them as a JSON array");
    list->add_flag("--names", o->names,
                   "Print only the names of the servers that answer (and of the TLS targets), one "
                   "a line, without attaching to them");
    AddTrustOption(*list, o->connect);
    Document(*list, {"",
                     {"specdbi list", "sudo specdbi list --trust-uid specdbi-demo-server",
                      "specdbi list --server SPECDBI --json"},
                     {{kSuccess, "the servers are listed (those that could not be asked, too)"},
                      {kUsageError, ""},
                      {kUnreachable, "no server of the name given with --server is published"}}});
    context.Add(list, [o](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return List(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
