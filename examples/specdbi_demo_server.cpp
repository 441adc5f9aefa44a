// specdbi demo server: serves a spec database as "SPECDBI" to the clients of
// this machine (and, configured so, to TLS clients of others), in the
// foreground, until SIGTERM or SIGINT. Logs go to standard error, each line
// in one write; "ready" on standard output says clients may connect.
//
//   specdbi_demo_server [--no-watchers] [DATABASE]
//   specdbi_demo_server --help | --version
//
// DATABASE is a JSON file (see specdb_server/database.h) of at most 16 MiB;
// by default the demo engine's, DATADIR/specdbi-demo-server/specdb_database.json
// of the prefix the program lies in (the build tree keeps a copy there). A
// file that is not a database is refused before anything is served, with the
// place of the bad value. Exit status: 0 stopped by a signal (or --help, --version), 1 the
// database or the registration failed, 2 a usage error. --no-watchers (or
// IPC2_WATCHERS=off) refuses every watcher (specdbi monitor, stats, capture).
#include <ipc2/watch.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace specdbi = trevik::iface::specdbi;

namespace {

// One line of the log in one write, so that another process writing to the
// same pipe never lands inside it.
// A control byte of a text from outside (a file name, a peer's text) is
// shown as '?', so that it cannot end the line or forge another.
void Log(const std::string& text) {
    std::string line = "specdbi_demo_server: " + text;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// The shipped database, found from the program's own place: PREFIX/sbin's
// program reads PREFIX/share's file, and the build tree keeps a copy at the
// same place relative to its program. No other path is compiled in, so an
// installed program never reads a build tree's file, whether or not that
// tree is still there.
std::string DefaultDatabase() {
    const std::filesystem::path beside = SPECDBI_DEMO_DATABASE_FROM_PROGRAM;
    if (beside.is_absolute()) {
        return beside.string();
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return beside.string();  // refused at loading, naming what was looked for
    }
    return (program.parent_path() / beside).lexically_normal().string();
}

void Usage(std::ostream& out) {
    out << "usage: specdbi_demo_server [--no-watchers] [DATABASE]\n"
           "Serves the spec database DATABASE (a JSON file of at most 16 MiB; default "
        << DefaultDatabase()
        << ") as SPECDBI until SIGTERM or SIGINT.\n"
           "Exit status: 0 stopped by a signal, 1 the database or the registration failed, "
           "2 usage error.\n"
           "--no-watchers: refuse every watcher (specdbi monitor, stats, capture), as "
           "IPC2_WATCHERS=off does.\n"
           "See specdbi_demo_server(8) for the environment (IPC2_*, VEMTRACE_*).\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--no-watchers") {
        trevik::proglibs::ipc2::SetWatchersAllowed(false);
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    const std::string first = argc >= 2 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        Usage(std::cout);
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::cout << "specdbi_demo_server " SPECDBI_VERSION " (interface "
                  << specdbi::kInterfaceVersion << ", protocol checksum "
                  << specdbi::kProtocolChecksum << ")\n";
        return 0;
    }
    if (argc > 2 || (argc == 2 && first[0] == '-')) {
        Usage(std::cerr);
        return 2;
    }
    const std::string path = argc == 2 ? first : DefaultDatabase();
    trevik::proglibs::ipc2::SetServerVersion("specdbi_demo_server " SPECDBI_VERSION);

    // Blocked here, before any thread of the runtime starts, so that the
    // signals reach only the sigwait below and every thread inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The runtime reports a failed registration and throws it too; the log
    // says each thing once.
    std::optional<std::string> failure;
    std::vector<vemtrace::Entry> reports;
    std::shared_ptr<const specdb_demo::SpecDatabase> database;
    {
        vemtrace::Capture capture;
        try {
            database =
                std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::LoadDatabase(path));
            specdb_demo::SpecdbServer::Register(
                std::make_shared<specdb_demo::SpecdbServer>(database));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        reports = capture.Entries();
    }
    for (const vemtrace::Entry& report : reports) {
        if (report.message != failure) {
            Log("[" + report.component + "] " + report.message);
        }
    }
    if (failure) {
        Log(*failure);
        return 1;
    }
    Log("serving " + std::to_string(database->items.size()) + " items, " +
        std::to_string(database->tests.size()) + " tests and " +
        std::to_string(database->errors.size()) + " errors from " + path + " as SPECDBI");
    // Given IPC2_LISTEN_SPECDBI (and the TLS files), it is reachable from
    // other machines too; port 0 there picks a free port, shown here.
    if (const std::string address = trevik::proglibs::ipc2::Connector::TlsListenAddress("SPECDBI");
        !address.empty()) {
        Log("listening for TLS clients at " + address);
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    Log("stopping on signal " + std::to_string(signal));
    specdbi::ISpecdbi::UnregisterServer();  // removes the socket
    return 0;
}
