// The least a client needs: connect, get a session, query, let go.
//
// A client normally runs in a process of its own and finds the server that the
// spec-database process registered. The runtime stand-in connects within one
// process only, so this program registers the demo server first.
#include <specdbi/specdbi.h>

#include <iostream>
#include <memory>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace specdbi = trevik::iface::specdbi;

int main() {
    specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase())));

    {
        // The client part.
        auto root = specdbi::ISpecdbi::Connect();
        auto session = root->registerClient("service-tool");
        specdbi::EiItem item = session->getEiItemBySrvcMriAndCsn("1.1.1", "CSN-1001");
        std::cout << item.getName() << " = " << item.getValue() << "\n";
    }  // dropping the references releases the server's objects

    specdbi::ISpecdbi::UnregisterServer();
    return 0;
}
