// libFuzzer entry: arbitrary requests reach the stubs of a live server (the
// demo's in-memory spec database) through the in-process runtime. Whatever a
// peer sends, neither side may crash, leak or misbehave: a malformed request
// is answered as a lost connection and the server serves the next one.
//
// Input: one byte choosing the target object (the root, the client's session,
// or an object id taken from the next four bytes), then the request after its
// object id: module byte, method id and arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "specdb_server/server.h"

namespace {

namespace specdbi = trevik::iface::specdbi;
namespace ipc2 = trevik::proglibs::ipc2;

struct Server {
    Server() {
        // A runtime folder of its own: the registration also publishes a
        // socket, which must not meet another server of the machine.
        static char folder[] = "/tmp/specdbi-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::abort();
        }
        ::setenv("IPC2_RUNTIME_DIR", folder, 1);
        specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(
            std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase())));
    }
};

std::int32_t TargetId(const std::uint8_t*& data, std::size_t& size, std::int32_t sessionId) {
    const std::uint8_t choice = data[0];
    ++data;
    --size;
    switch (choice % 3) {
        case 0:
            return 0;
        case 1:
            return sessionId;
        default: {
            std::uint8_t bytes[4] = {};
            const std::size_t n = size < 4 ? size : 4;
            std::memcpy(bytes, data, n);
            data += n;
            size -= n;
            return static_cast<std::int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                             static_cast<std::uint32_t>(bytes[3]) << 24);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    if (size == 0) {
        return 0;
    }
    vemtrace::Capture quiet;  // the reports of malformed requests are expected

    // A connection of its own per input, so that a release message in one input
    // cannot change what the next one finds.
    const auto root = specdbi::ISpecdbi::Connect();
    const auto session = root->registerClient("fuzz");
    const auto connection =
        std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(root)->GetConnectionHandler();
    const std::int32_t sessionId = std::dynamic_pointer_cast<ipc2::IProxy>(session)->GetObjectId();

    const std::int32_t target = TargetId(data, size, sessionId);
    const auto request = connection->Allocate(ipc2::IntMarshaller::SizeOf(target) + size);
    ipc2::IntMarshaller::Encode(request, target, connection);
    request->Write(data, size);
    connection->Free(connection->Send(request, true));

    // The server goes on serving (unless the input released the session itself,
    // which makes this call report a lost connection: also fine).
    session->isTestImplemented("10.5.1", "2.1.1");
    return 0;
}
