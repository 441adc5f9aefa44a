// The least a client needs: connect, get a session, query, let go.
//
// It finds the server that the spec-database process registered (start
// specdbi_demo_server first).
#include <specdbi/specdbi.h>

#include <exception>
#include <iostream>
#include <memory>

namespace specdbi = trevik::iface::specdbi;

int main() {
    try {
        auto root = specdbi::ISpecdbi::Connect();
        if (!root) {
            return 1;  // the library has reported the lost connection
        }
        auto session = root->registerClient("service-tool");
        specdbi::EiItem item = session->getEiItemBySrvcMriAndCsn("1.1.1", "CSN-1001");
        std::cout << item.getName() << " = " << item.getValue() << "\n";
    } catch (const std::exception& e) {  // no server to connect to
        std::cerr << "specdbi_client_min: " << e.what() << "\n";
        return 1;
    }
    // Dropping the references released the server's objects.
    return 0;
}
