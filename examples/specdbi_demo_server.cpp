// specdbi demo server: serves the demo spec database as "SPECDBI" to the
// clients of this machine, in the foreground, until SIGTERM or SIGINT. Logs go
// to standard error; "ready" on standard output says clients may connect.
#include <specdbi/specdbi.h>

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace specdbi = trevik::iface::specdbi;

int main() {
    // Blocked here, before any thread of the runtime starts, so that the
    // signals reach only the sigwait below and every thread inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        auto database =
            std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase());
        specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(database));
        std::cerr << "specdbi_demo_server: serving " << database->items.size() << " items, "
                  << database->tests.size() << " tests and " << database->errors.size()
                  << " errors as SPECDBI\n";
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
