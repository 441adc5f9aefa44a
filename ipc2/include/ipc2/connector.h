// Base of a connector: registers a server under a name and opens connections to
// registered servers.
//
// Two transports. A server registered in this process is reached through an
// in-process connection pair (a client side and a server side, each with its
// own tables) that passes copies of every message from one side to the other.
// Every registration is also published as a Unix-domain stream socket
// <folder>/<server name>, which clients in other processes connect to (see
// TransportOptions for the folder, who may connect and the limits). A
// registration given a TCP address listens there too, for clients on other
// machines, with TLS and certificates on both sides (TlsOptions); a client told
// such an address for a name connects there instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc2/byte_stream.h"
#include "ipc2/connection_handler.h"

namespace trevik::proglibs::ipc2 {

// No server is registered under the name asked for, or its protocol differs.
class ConnectFailed : public std::runtime_error {
  public:
    explicit ConnectFailed(const std::string& what) : std::runtime_error(what) {}
};

// A server name could not be published: a name that would leave the folder,
// a folder that is not safe, or a live server of another process holding it.
class RegisterFailed : public std::runtime_error {
  public:
    explicit RegisterFailed(const std::string& what) : std::runtime_error(what) {}
};

// Certificates and keys of the TLS transport, as PEM files. An empty field
// takes the environment: $IPC2_TLS_CERT, $IPC2_TLS_KEY, $IPC2_TLS_CA and
// $IPC2_TLS_ALLOWED_SUBJECTS (subjects separated by ';').
struct TlsOptions {
    // This side's certificate, followed by any intermediate certificates.
    std::string certificateFile;
    // Its private key, unencrypted; refused when group or others may read it.
    std::string keyFile;
    // The certificates of the CAs that the peer's certificate must chain to;
    // nothing else is trusted.
    std::string caFile;
    // Server: the client certificate subjects allowed, in RFC 2253 form as
    // "CN=service-tool,O=Service"; empty: any client certificate of the CA.
    std::vector<std::string> allowedSubjects;
};

// How a connector's connections across processes behave. The folder is
// $IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<uid>.
struct TransportOptions {
    // A frame (one message) longer than this closes its connection; nothing
    // beyond it is ever allocated for a frame.
    std::size_t maxFrameBytes = 16 * 1024 * 1024;
    // Server: connections through the handshake served at once; a client
    // beyond it is refused.
    std::size_t maxConnections = 64;
    // Server: requests of one connection run at once (each on a thread of
    // that connection); further requests wait in the socket.
    std::size_t maxCallsInFlight = 16;
    // Server: threads beside each connection's first, across all its
    // connections; once they are taken, a connection runs its requests one
    // at a time on its own thread.
    std::size_t maxServerThreads = 256;
    // Server: a client that has not completed its handshake by then is dropped.
    std::chrono::milliseconds handshakeTimeout{5000};
    // Server: connections accepted and not yet through the handshake; they
    // are not counted in maxConnections. Beyond it the oldest is dropped.
    std::size_t maxPendingHandshakes = 64;
    // Server (Unix socket): connections of one uid other than the server's
    // own, handshakes under way included; the server's own uid is bounded by
    // maxConnections alone.
    std::size_t maxConnectionsPerUid = 8;
    // Server (Unix socket): a client that takes no byte of a reply for this
    // long is dropped with a report; zero: never.
    std::chrono::milliseconds writeTimeout{10000};
    // Server: bytes of large requests (over 64 KiB each) one connection, and
    // all connections of a server, hold in memory from reading to replying.
    // A connection whose next request would pass either waits, reading
    // nothing more, until enough is released. Neither is below maxFrameBytes.
    std::size_t maxRequestBytesPerConnection = 16 * 1024 * 1024;
    std::size_t maxRequestBytesPerServer = 256 * 1024 * 1024;
    // Client: a call without its reply by then returns as a lost connection
    // (LastSendError() says kDeadlinePassed) and its late reply is discarded;
    // zero means no deadline.
    std::chrono::milliseconds callDeadline{0};
    // Server: who may connect besides processes of the server's own uid and
    // root, as the kernel reports the client's credentials.
    std::vector<std::uint32_t> allowedUids;
    // Server: a group whose processes may connect too; the socket is then
    // mode 0660 and of that group (0600 otherwise). -1: none.
    std::int64_t allowedGroup = -1;
    // Client: server uids trusted besides this process's own uid and root.
    std::vector<std::uint32_t> trustedServerUids;

    // Server: names whose registrations also listen on TCP, TLS only, and
    // where: "tls://ADDRESS:PORT" (an IPv6 address in brackets; port 0 picks
    // a free one, see Connector::TlsListenAddress). A name not here takes
    // $IPC2_LISTEN_<name>.
    std::map<std::string, std::string> tlsListen;
    // Client: names reached over TLS at "tls://HOST:PORT" instead of on this
    // machine; the server's certificate must name HOST. A name not here takes
    // $IPC2_CONNECT_<name>; without either, connecting is as without TLS.
    std::map<std::string, std::string> tlsConnect;
    TlsOptions tls;
    // TCP keep-alive: a TLS peer that vanishes without closing (its machine
    // switched off, the cable pulled) is noticed within about this time and
    // its connection closed. Zero: $IPC2_TCP_KEEPALIVE (seconds), else 30 s.
    std::chrono::seconds tcpKeepAlive{0};
};

class Connector : public std::enable_shared_from_this<Connector> {
  public:
    Connector();
    virtual ~Connector();  // withdraws this connector's registration
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Hooks of the transport. The registering connector hears of its clients
    // connecting and of their connections closing; the defaults do nothing.
    virtual void LogCall(const std::string& text);
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection);
    virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection);
    virtual void ClientConnected(std::shared_ptr<ConnectionHandler> connection);

    // Taken by registrations and connections made after the call.
    void SetTransportOptions(const TransportOptions& options);
    TransportOptions GetTransportOptions() const;

    // Where this process listens for TLS clients of `serverName`, as
    // "tls://ADDRESS:PORT" with the port actually bound; empty when it does not.
    static std::string TlsListenAddress(const std::string& serverName);

  protected:
    // Opens a connection to the server registered as `serverName` and returns its
    // client side: over TLS when a TLS address is configured for the name, else
    // in process when this process registered the name, else over its socket. `text` is not
    // interpreted. Module ids on the connection are 1 + the index of the name in the server's
    // module names (in process: in `moduleNames`). ConnectFailed when no server is registered under
    // that name, when it refuses this process or is not trusted (over TLS: when either side's
    // certificate does not pass), or when both sides set protocol checksums and they differ.
    std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serverName,
                                                   const std::string& text,
                                                   const std::vector<std::string>& moduleNames);
    // Registers `object` as `serverName`, replacing an earlier registration of
    // that name in this process, and publishes it as the name's socket.
    // On each connection the root stub (object id 0) comes from
    // factory(object, 0, server-side connection) on the first request for it.
    // Connections already open keep working with what they were opened with.
    // With a TLS address configured for the name, it listens there as well
    // (a later registration of the name keeps the address and certificates).
    // RegisterFailed (after a report) when the name cannot be published, or
    // the TLS address, certificates or key are unfit.
    void RegisterServerImpl(const std::string& serverName, bool flag,
                            const std::string& interfaceName, void* object, StubFactory factory,
                            const std::vector<std::string>& moduleNames);
    // Withdraws this connector's registrations, removes their sockets and stops
    // listening on TCP; nothing happens when it has none. Open connections
    // keep working.
    void UnregisterServerImpl();
    // Taken into the registrations made after it, and checked on connecting.
    void SetProtocolChecksum(const std::string& checksum);

  private:
    mutable std::mutex optionsMutex_;
    TransportOptions options_;
};

}  // namespace trevik::proglibs::ipc2
