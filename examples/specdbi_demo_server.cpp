// specdbi demo server: serves a spec database as "SPECDBI" to the clients of
// this machine (and, configured so, to TLS clients of others), in the
// foreground, until SIGTERM or SIGINT. Logs go to standard error; "ready" on
// standard output says clients may connect.
//
//   specdbi_demo_server [DATABASE]
//
// DATABASE is a JSON file (see specdb_server/database.h); by default the demo
// engine's, examples/specdb_database.json. A file that is not a database is
// refused before anything is served, with the place of the bad value.
#include <specdbi/specdbi.h>

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace specdbi = trevik::iface::specdbi;

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::cerr << "usage: specdbi_demo_server [DATABASE]   (default " SPECDBI_DEMO_DATABASE
                     ")\n";
        return 2;
    }
    const std::string path = argc == 2 ? argv[1] : SPECDBI_DEMO_DATABASE;

    // Blocked here, before any thread of the runtime starts, so that the
    // signals reach only the sigwait below and every thread inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        auto database =
            std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::LoadDatabase(path));
        specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(database));
        std::cerr << "specdbi_demo_server: serving " << database->items.size() << " items, "
                  << database->tests.size() << " tests and " << database->errors.size()
                  << " errors from " << path << " as SPECDBI\n";
        // Given IPC2_LISTEN_SPECDBI (and the TLS files), it is reachable from
        // other machines too; port 0 there picks a free port, shown here.
        if (const std::string address =
                trevik::proglibs::ipc2::Connector::TlsListenAddress("SPECDBI");
            !address.empty()) {
            // One write, so that a reader of the stream sees the line whole.
            std::cerr << "specdbi_demo_server: listening for TLS clients at " + address + "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "specdbi_demo_server: " << e.what() << '\n';
        return 1;
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    std::cerr << "specdbi_demo_server: stopping on signal " << signal << '\n';
    specdbi::ISpecdbi::UnregisterServer();  // removes the socket
    return 0;
}
