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

#include "ipc2/transport_options.h"
#include "transport.h"

namespace trevik::proglibs::ipc2::detail {

// The TLS address configured for `name`: the options' own, else
// $IPC2_LISTEN_<name> (listening) or $IPC2_CONNECT_<name>; empty when none.
// Characters of the name other than letters, digits and '_' are '_' in the
// variable's name.
std::string TlsListenAddressFor(const TransportOptions& options, const std::string& name);
std::string TlsConnectAddressFor(const TransportOptions& options, const std::string& name);
// The name the server's certificate must carry when `name` is reached over
// TLS: the options' own, else $IPC2_TLS_NAME_<name>; empty: the dialled host.
std::string TlsServerNameFor(const TransportOptions& options, const std::string& name);
// Empty when `text` is fit to stand for a server in its certificate check (a
// DNS name or an IP address); otherwise what is wrong with it.
std::string TlsServerNameProblem(const std::string& text);

// A name configured to be reached over TLS, and where.
struct TlsTarget {
    std::string name;
    std::string address;
};
// Every name with a TLS address to connect to: those of the options, then
// those of the environment's IPC2_CONNECT_<NAME> variables (each named by its
// <NAME>) that the options do not stand in for, each sorted by name; at most
// `limit` of them, in case the environment is huge.
std::vector<TlsTarget> TlsConnectTargets(const TransportOptions& options, std::size_t limit);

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

class TlsTransport final : public Transport {
  public:
    // Reaches a name with a TLS address to connect to, before any other.
    detail::Reach Reach(const ConnectRequest& request) const override;
    // Connects to that address ("tls://HOST:PORT"), completes the TLS
    // handshake (the server's certificate must chain to the CA and name HOST)
    // and then the runtime's own.
    std::shared_ptr<ConnectionHandler> Connect(const ConnectRequest& request) const override;
    // A listener for a name with a TLS address to listen at, its address
    // checked and the certificates and key for its clients loaded; its Open
    // hands every client that passes the TLS handshake to the framed server
    // connection, and fails when the address cannot be bound. Its Withdraw
    // closes the port.
    std::shared_ptr<Listener> Prepare(const std::string& name,
                                      std::shared_ptr<const Registration> server,
                                      std::shared_ptr<Admission> admission) const override;
};

}  // namespace trevik::proglibs::ipc2::detail
