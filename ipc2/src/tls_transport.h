// The TLS transport over TCP, for peers on other machines: a registration
// listening at "tls://ADDRESS:PORT", and connections to such an address. Both
// sides authenticate with certificates of a CA they are configured with; there
// is no plaintext mode. After the TLS handshake the bytes are those of the
// Unix-domain socket transport (frame.h), served by the same framed
// connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "ipc2/connector.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2::detail {

// The TLS address configured for `name`: the options' own, else
// $IPC2_LISTEN_<name> (listening) or $IPC2_CONNECT_<name>; empty when none.
// Characters of the name other than letters, digits and '_' are '_' in the
// variable's name.
std::string TlsListenAddressFor(const TransportOptions& options, const std::string& name);
std::string TlsConnectAddressFor(const TransportOptions& options, const std::string& name);

class TlsListener {
  public:
    // Listens for clients of `name` at `address`, handing every client that
    // passes the TLS handshake to the framed server connection. RegisterFailed
    // (after a report) when the address, the certificates or the key are unfit,
    // or the address cannot be bound.
    static std::shared_ptr<TlsListener> Open(const std::string& name, const std::string& address,
                                             std::shared_ptr<const Registration> server);

    // Later clients are served `server` (a newer registration of the name).
    virtual void Serve(std::shared_ptr<const Registration> server) = 0;
    // Stops accepting and closes the port; open connections go on.
    virtual void Withdraw() = 0;
    // "tls://ADDRESS:PORT" with the port actually bound.
    virtual std::string Address() const = 0;
    virtual ~TlsListener() = default;
};

// Connects to `address` ("tls://HOST:PORT"), completes the TLS handshake (the
// server's certificate must chain to the CA and name HOST) and then the
// runtime's own. ConnectFailed otherwise.
std::shared_ptr<ConnectionHandler> ConnectTls(const std::string& name, const std::string& address,
                                              const std::string& text, const std::string& checksum,
                                              const std::vector<std::string>& moduleNames,
                                              const TransportOptions& options);

}  // namespace trevik::proglibs::ipc2::detail
