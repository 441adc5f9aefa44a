// The TLS transport over TCP, for peers on other machines: a registration
// listening at "tls://ADDRESS:PORT", and connections to such an address. Both
// sides authenticate with certificates of a CA they are configured with; there
// is no plaintext mode. After the TLS handshake the bytes are those of the
// Unix-domain socket transport (frame.h), served by the same framed
// connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "ipc2/errors.h"
#include "ipc2/transport_options.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2::detail {

// The TLS address configured for `name`: the options' own, else
// $IPC2_LISTEN_<name> (listening) or $IPC2_CONNECT_<name>; empty when none.
// Characters of the name other than letters, digits and '_' are '_' in the
// variable's name.
std::string TlsListenAddressFor(const TransportOptions& options, const std::string& name);
std::string TlsConnectAddressFor(const TransportOptions& options, const std::string& name);

// TLS handshakes under way (accepted, not yet through) are held apart from
// the established connections that `maxConnections` bounds: at most
// kPendingHandshakes at once, kPendingPerSource of them from one source (an
// IPv4 address, or the /64 of an IPv6 one). A newcomer beyond either bound
// has the oldest pending handshake of its source (beyond the total: of all)
// dropped in its place, one that has not sent a byte before one under way.
// A peer that sends nothing is dropped after kFirstByteTimeout (or the
// handshake timeout, when shorter).
inline constexpr std::size_t kPendingHandshakes = 128;
inline constexpr std::size_t kPendingPerSource = 16;
inline constexpr std::chrono::milliseconds kFirstByteTimeout{2000};

class TlsListener {
  public:
    // Checks `address` and loads the certificates and key for clients of
    // `name`, publishing nothing yet. RegisterFailed (after a report) when the
    // address, the certificates or the key are unfit.
    static std::shared_ptr<TlsListener> Prepare(const std::string& name, const std::string& address,
                                                std::shared_ptr<const Registration> server);
    // Listens, handing every client that passes the TLS handshake to the
    // framed server connection. RegisterFailed (after a report) when the
    // address cannot be bound.
    virtual void Listen() = 0;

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
