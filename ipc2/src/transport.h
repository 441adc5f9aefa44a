// What every transport offers the registry: listening for a published name,
// connecting to one, and withdrawing. A transport sees the registration it
// serves (server_side.h), never the connector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "ipc2/connection_handler.h"
#include "ipc2/transport_options.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2::detail {

// One connection asked for.
struct ConnectRequest {
    std::string name;  // the server name
    std::string text;  // the connecting side's description, for the server's trace
    std::string checksum;
    std::vector<std::string> moduleNames;
    TransportOptions options;
    // The name's registration in this process, or empty.
    std::shared_ptr<const Registration> local;
};

// A published name's listener on one transport.
class Listener {
  public:
    // Starts listening. RegisterFailed (after a report) when it cannot.
    virtual void Open() = 0;
    // Later clients are served `server` (a newer registration of the name).
    virtual void Serve(std::shared_ptr<const Registration> server) = 0;
    // Stops accepting and gives the name up; open connections go on.
    virtual void Withdraw() = 0;
    // Waits for the accepting thread that Withdraw stopped. Called without
    // the registry's locks, since that thread may run a server's hooks.
    virtual void Join() {}
    // Where clients on other machines reach it ("tls://ADDRESS:PORT"), or empty.
    virtual std::string Address() const { return {}; }
    virtual ~Listener() = default;
};

// How well a transport reaches a server, lowest first: a connection goes
// through the transport that answers highest. The gaps leave room for a
// transport between two of today's. Memory shared with a server in another
// process of this machine needs no rank of its own: a connection of the
// socket moves to it once its handshake agrees (shm_channel.h), the socket
// staying its control.
enum class Reach : int {
    kNone = 0,
    kUnixSocket = 10,    // every name, through a socket in the current folder
    kSharedMemory = 20,  // unused: the socket's connections carry it
    kInProcess = 30,     // a name registered in this process
    kRemote = 40,        // a name with a TLS address to connect to
};

class Transport {
  public:
    // How well this transport reaches the server `request` names
    // (Reach::kNone: not at all).
    virtual detail::Reach Reach(const ConnectRequest& request) const = 0;
    // ConnectFailed (after a report where the transport makes one) when it
    // cannot connect.
    virtual std::shared_ptr<ConnectionHandler> Connect(const ConnectRequest& request) const = 0;
    // A listener for `name`, checked and ready to Open, publishing nothing
    // yet; empty when this transport has nothing to listen on for it. Its
    // clients are admitted by `admission`, which every listener of the name
    // shares. RegisterFailed (after a report) when what it would listen with
    // is unfit.
    virtual std::shared_ptr<Listener> Prepare(const std::string& name,
                                              std::shared_ptr<const Registration> server,
                                              std::shared_ptr<Admission> admission) const = 0;
    virtual ~Transport() = default;
};

}  // namespace trevik::proglibs::ipc2::detail
