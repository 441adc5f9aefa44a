/*
 * Renders a status report as text or JSON and prepares the parts of it that need filtering or
 * judging. ToolEnvironment picks the settings to show and cuts or withholds values before they
 * enter the report, so the printers write them as they are. StatusJson and PrintStatus read the
 * same StatusReport without changing it; both branch on whether the server's info and statistics
 * are there, and leave connections and operations to the functions of stats_table.h.
 */
#include "status_report.h"

#include <algorithm>
#include <cstring>

#include "catalogue.h"
#include "stats_table.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

using trevik::iface::specdbi::Json;

// A value longer than this is cut: an environment is the user's, but a
// ticket is read by people.
constexpr std::size_t kMaxShownValue = 1024;

// The settings the runtime and the trace service read in a client; each
// IPC2_CONNECT_<NAME> too.
constexpr const char* kSettings[] = {
    "IPC2_RUNTIME_DIR",   "IPC2_TRUSTED_SERVER_UIDS",
    "IPC2_TLS_CERT",      "IPC2_TLS_KEY",
    "IPC2_TLS_CA",        "IPC2_TLS_ALLOWED_SUBJECTS",
    "IPC2_TCP_KEEPALIVE", "IPC2_SHM",
    "IPC2_WATCHERS",      "VEMTRACE_LEVEL",
    "VEMTRACE_STAMP",
};

// Names on the list must match whole, while IPC2_CONNECT_ counts as a prefix: rfind with position
// 0 matches only at the start. IPC2_CONNECT_DEMO is shown, MY_IPC2_CONNECT_DEMO is not.
bool IsShown(const std::string& name) {
    return std::any_of(std::begin(kSettings), std::end(kSettings),
                       [&](const char* setting) { return name == setting; }) ||
           name.rfind("IPC2_CONNECT_", 0) == 0;
}

// A key file's variable holds a path; anything else in it (a key pasted in
// by mistake) is not shown.
std::string Shown(const std::string& name, const std::string& value) {
    // This test needs the raw value and must stay ahead of OneLine, which would turn the line
    // breaks it looks for into question marks. Five dashes open and close the marker lines of PEM
    // text.
    if (name == "IPC2_TLS_KEY" &&
        (value.find('\n') != std::string::npos || value.find("-----") != std::string::npos ||
         value.size() > 4096)) {
        return "(set, but not a file path: not shown)";
    }
    std::string shown = OneLine(value);
    // A value of 1024 bytes is shown whole; one of 1025 becomes 1024 bytes and three dots. The cut
    // counts bytes and can split a UTF-8 character, which the replace handler in RunStatus then
    // covers for JSON.
    if (shown.size() > kMaxShownValue) {
        shown.resize(kMaxShownValue);
        shown += "...";
    }
    return shown;
}

const char* StateText(ipc2::PublishedServer::State state) {
    switch (state) {
        case ipc2::PublishedServer::State::kAnswers:
            return "answers";
        case ipc2::PublishedServer::State::kSilent:
            return "silent: its server is gone";
        // Leaves the switch for the text at the end. With no default label, a compiler can warn
        // when a new state is not handled.
        case ipc2::PublishedServer::State::kNotProbed:
            break;
    }
    return "not probed (a TLS target)";
}

std::string PlaceText(const ipc2::PublishedServer& server) {
    return server.transport == ipc2::PublishedServer::Transport::kTls
               ? OneLine(server.tlsAddress)
               : OneLine(server.socketPath) + " (socket of uid " +
                     std::to_string(server.socketUid) + ")";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ToolEnvironment(const char* const* environ) {
    std::vector<std::pair<std::string, std::string>> settings;
    // A null environ is accepted and gives an empty list.
    for (const char* const* entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The first equals sign splits the entry, so a value may hold more of them:
        // IPC2_CONNECT_A=x=y gives the name IPC2_CONNECT_A and the value x=y.
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) {
            continue;
        }
        const std::string name(*entry, equals);
        // The name is checked first, so the value of a setting that is not to be shown is never
        // copied.
        if (IsShown(name)) {
            settings.emplace_back(name, Shown(name, equals + 1));
        }
    }
    std::sort(settings.begin(), settings.end());
    return settings;
}

std::string ChecksumVerdict(const std::string& serverChecksum, const std::string& toolChecksum) {
    // The empty case comes first, or a checksum that was not told would be called different.
    if (serverChecksum.empty()) {
        return "not told";
    }
    if (serverChecksum == toolChecksum) {
        return "matches this tool's";
    }
    return "differs from this tool's (" + toolChecksum +
           "): built from another interface description, it refuses this tool's calls";
}

Json StatusJson(const StatusReport& report) {
    // Braced pairs of name and value become objects. The single "name" pair needs its outer braces
    // too, or it would become an array of two strings.
    Json json = {{"tool",
                  {{"version", report.toolVersion},
                   {"interface_version", report.interfaceVersion},
                   {"protocol_checksum", report.toolChecksum}}},
                 {"server", {{"name", report.server}}}};
    // Writes through this reference end before "options" is added to the outer object, so it does
    // not matter whether adding a key there moves the entries.
    Json& server = json["server"];
    if (report.info) {
        const ipc2::WatchServerInfo& info = *report.info;
        server["version"] = info.version;
        server["pid"] = info.pid;
        server["uid"] = info.uid;
        server["protocol_checksum"] = info.checksum;
        server["checksum_verdict"] = ChecksumVerdict(info.checksum, report.toolChecksum);
        // A plain comparison, which cannot tell a server that gave no checksum from one with
        // another checksum; the verdict beside it can.
        server["checksum_matches"] = info.checksum == report.toolChecksum;
        server["running_since"] = DateText(info.startedUs);
        server["tls_address"] = info.tlsAddress;
        server["connections_now"] = info.connectionsNow;
        server["watchers"] = info.watchers;
        server["modules"] = info.moduleNames;
    } else {
        server["unanswered"] = report.unanswered;
    }
    // Without statistics these three keys are absent, not empty, so a reader of the JSON has to
    // test for them.
    if (report.stats) {
        const ipc2::WatchStats& stats = *report.stats;
        server["connections_total"] = stats.connectionsTotal;
        server["connections"] = ConnectionsJson(stats.connections);
        server["operations"] = OperationsJson(stats.operations);
    }
    Json published = Json::array();
    for (const ipc2::PublishedServer& place : report.published) {
        const bool tls = place.transport == ipc2::PublishedServer::Transport::kTls;
        Json entry = {{"transport", tls ? "tls" : "socket"}, {"state", StateText(place.state)}};
        if (tls) {
            entry["address"] = place.tlsAddress;
        } else {
            entry["socket"] = place.socketPath;
            entry["socket_uid"] = place.socketUid;
        }
        published.push_back(std::move(entry));
    }
    server["published"] = std::move(published);
    // Starting from an empty object makes a report without options print {} where a default Json
    // would print null.
    Json options = Json::object();
    for (const auto& [name, value] : report.options) {
        options[name] = value;
    }
    json["options"] = std::move(options);
    Json environment = Json::object();
    for (const auto& [name, value] : report.environment) {
        environment[name] = value;
    }
    json["environment"] = std::move(environment);
    return json;
}

void PrintStatus(const StatusReport& report, std::ostream& out) {
    out << "tool        specdbi " << report.toolVersion << " (interface " << report.interfaceVersion
        << ", protocol checksum " << report.toolChecksum << ")\n";
    out << "server      " << OneLine(report.server) << "\n";
    for (const ipc2::PublishedServer& place : report.published) {
        out << "  found     " << PlaceText(place) << ": " << StateText(place.state) << "\n";
    }
    if (report.published.empty()) {
        out << "  found     nowhere this tool searches (specdbi list shows the folders)\n";
    }
    if (report.info) {
        const ipc2::WatchServerInfo& info = *report.info;
        out << "  version   " << (info.version.empty() ? "not told" : OneLine(info.version)) << "\n"
            << "  process   pid " << info.pid << ", uid " << info.uid << "\n"
            << "  checksum  " << (info.checksum.empty() ? "not told" : OneLine(info.checksum))
            << ": " << ChecksumVerdict(info.checksum, report.toolChecksum) << "\n"
            << "  since     " << DateText(info.startedUs) << "\n"
            << "  TLS       "
            << (info.tlsAddress.empty() ? "not listening" : OneLine(info.tlsAddress)) << "\n"
            << "  clients   " << info.connectionsNow << " connections now";
        // The total comes from the statistics, which can be missing although the info is there.
        if (report.stats) {
            out << ", " << report.stats->connectionsTotal << " in total";
        }
        // The count is shown as the server gave it, while the stats command takes one off for its
        // own watcher.
        out << "; " << info.watchers << " watchers (this report's included)\n";
    } else {
        out << "  " << OneLine(report.unanswered) << "\n";
    }
    if (report.stats) {
        for (const auto& c : report.stats->connections) {
            out << "  " << ConnectionLine(c) << "\n";
        }
        out << "statistics since " << DateText(report.stats->startedUs) << "\n";
        PrintOperations(report.stats->operations, out);
    }
    if (!report.options.empty()) {
        out << "options\n";
        for (const auto& [name, value] : report.options) {
            out << "  " << name << " " << OneLine(value) << "\n";
        }
    }
    // The line is left open so that the note for an empty list can follow on it.
    out << "environment";
    if (report.environment.empty()) {
        out << " (no IPC2_ or VEMTRACE_ setting)\n";
    } else {
        out << "\n";
        for (const auto& [name, value] : report.environment) {
            // Shown has already put these values on one line and cut them; the options above are
            // stored raw and need OneLine here.
            out << "  " << name << "=" << value << "\n";
        }
    }
}

}  // namespace specdbi_cli
