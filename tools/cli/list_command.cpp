// specdbi list [--server NAME] [--json]: the servers published in the
// runtime folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "tool.h"
#include "watching.h"

namespace specdbi_cli {

namespace {

struct ListOptions {
    ConnectOptions connect;
    std::optional<std::string> listServer;
    bool json = false;
};

std::string RuntimeFolder() {
    if (const char* dir = std::getenv("IPC2_RUNTIME_DIR"); dir && *dir) {
        return dir;
    }
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        return std::string(dir) + "/ipc2";
    }
    return "/tmp/ipc2-" + std::to_string(::getuid());
}

// Whether something accepts on the socket at `path`.
bool Listens(const std::string& path) {
    // Without blocking: a server whose backlog is full (it accepts nobody)
    // is alive all the same, and is not waited for.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN;
    ::close(fd);
    return live;
}

int List(const ListOptions& o, std::ostream& out, std::ostream& err) {
    const std::string folder = RuntimeFolder();
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_socket(ec)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    if (o.listServer) {
        if (std::find(names.begin(), names.end(), *o.listServer) == names.end()) {
            err << "specdbi: no server " << OneLine(*o.listServer) << " is published in " << folder
                << "\n";
            return kUnreachable;
        }
        names = {*o.listServer};
    }
    sdb::Json all = sdb::Json::array();
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::stat(path.c_str(), &st);
        sdb::Json item = {{"name", name}, {"socket_uid", st.st_uid}};
        const bool live = Listens(path);
        item["state"] = live ? "live" : "stale";
        std::string line = OneLine(name) + (live ? "  live" : "  stale");
        if (live) {
            std::unique_ptr<ipc2::Watcher> watcher;
            ipc2::WatchServerInfo info;
            ConnectOptions one = o.connect;
            one.server = name;
            if (auto failed = AttachWatcher(one, watcher)) {
                item["details"] = failed->message;
                line += "  (" + failed->message + ")";
            } else if (watcher->Info(info)) {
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
                std::string modules;
                for (const std::string& m : info.moduleNames) {
                    modules += (modules.empty() ? "" : ",") + OneLine(m);
                }
                line += (info.version.empty() ? "" : "  " + OneLine(info.version)) + "  pid " +
                        std::to_string(info.pid) + " uid " + std::to_string(info.uid) +
                        "  checksum " + OneLine(info.checksum) +
                        (matches ? " (matches this tool)" : " (differs from this tool's)") +
                        "  modules " + modules +
                        (info.tlsAddress.empty() ? "" : "  " + OneLine(info.tlsAddress)) +
                        "  since " + DateText(info.startedUs) + "  connections " +
                        std::to_string(info.connectionsNow);
            } else {
                // The next server is listed all the same.
                const std::string failed = WatcherLost(name).message;
                item["details"] = failed;
                line += "  (" + failed + ")";
            }
        } else {
            line += "  (nothing listens: its server is gone)";
        }
        if (o.json) {
            all.push_back(item);
        } else {
            out << line << "\n";
        }
    }
    if (o.json) {
        out << all.dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
    } else if (names.empty()) {
        out << "no server is published in " << folder << "\n";
    }
    return kSuccess;
}

}  // namespace

void AddListCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<ListOptions>();
    auto* list = app.add_subcommand(
        "list", "Every server published in the runtime folder, live or stale, with what it is");
    list->add_option("--server", o->listServer, "Just this server")->type_name("NAME");
    list->add_flag("--json", o->json, "Print them as a JSON array");
    AddTrustOption(*list, o->connect);
    context.Add(list, [o](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return List(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
