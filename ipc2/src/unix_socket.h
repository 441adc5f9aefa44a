// The Unix-domain socket transport: a registration published as
// <folder>/<server name>, and connections to such a socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "ipc2/errors.h"
#include "ipc2/transport_options.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2::detail {

// One published server name: its socket, the lock that says a live server
// holds the name, and the thread that accepts clients.
class UnixListener {
  public:
    // Publishes `server` under `name` in the current folder. RegisterFailed
    // (after a report) when the name or the folder is unfit or a live server
    // holds the name.
    static std::shared_ptr<UnixListener> Publish(const std::string& name,
                                                 std::shared_ptr<const Registration> server);

    // Later clients are served `server` (a newer registration of the name).
    virtual void Serve(std::shared_ptr<const Registration> server) = 0;
    // Stops accepting and removes the socket; open connections go on.
    virtual void Withdraw() = 0;
    virtual ~UnixListener() = default;
};

// Connects to the socket of `name` in the current folder, checks that a
// trusted user serves it and completes the handshake. ConnectFailed otherwise.
std::shared_ptr<ConnectionHandler> ConnectUnix(const std::string& name, const std::string& text,
                                               const std::string& checksum,
                                               const std::vector<std::string>& moduleNames,
                                               const TransportOptions& options);

}  // namespace trevik::proglibs::ipc2::detail
