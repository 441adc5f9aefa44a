// How connections across processes behave: limits, who may connect, and the
// TLS transport's addresses and certificates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2 {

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

// What a connection keeps of message buffers by default (keptBufferBytes).
inline constexpr std::size_t kDefaultKeptBufferBytes = 4 * 1024 * 1024;

// How a connector's connections across processes behave. The folder is
// runtimeFolder, else $IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else
// /tmp/ipc2-<uid>.
struct TransportOptions {
    // Server and client (watchers too): the folder of the sockets, taken as
    // $IPC2_RUNTIME_DIR is (and checked the same way); empty: the environment.
    std::string runtimeFolder;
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
    // Client: a connect and its handshake give up after it, also when the
    // server's backlog is full. 0: no bound.
    std::chrono::milliseconds handshakeTimeout{5000};
    // Server: connections accepted and not yet through the handshake; they
    // are not counted in maxConnections. Beyond it the oldest is dropped.
    std::size_t maxPendingHandshakes = 64;
    // Server (Unix socket): connections of one uid other than the server's
    // own, handshakes under way included; the server's own uid is bounded by
    // maxConnections alone.
    std::size_t maxConnectionsPerUid = 8;
    // Server (Unix socket and TLS): a client that takes no byte of a reply
    // for this long is dropped with a report; zero: never.
    std::chrono::milliseconds writeTimeout{10000};
    // Server: bytes of large requests (over 64 KiB each) one connection, and
    // all connections of a server, hold in memory from reading to replying.
    // A connection whose next request would pass either waits, reading
    // nothing more, until enough is released. Neither is below maxFrameBytes.
    std::size_t maxRequestBytesPerConnection = 16 * 1024 * 1024;
    std::size_t maxRequestBytesPerServer = 256 * 1024 * 1024;
    // Server: bytes of large replies (over 64 KiB each, made through the
    // connection's Allocate, as every stub's are) that one connection, and
    // all connections of a server, hold from their making until they are
    // written. A reply that would pass either is made only once enough is
    // written (or dropped with its connection: see writeTimeout), the call's
    // result waiting with it, and a connection whose replies wait so reads
    // no further request meanwhile. Neither is below maxFrameBytes.
    std::size_t maxReplyBytesPerConnection = 16 * 1024 * 1024;
    std::size_t maxReplyBytesPerServer = 256 * 1024 * 1024;
    // Server and client: message buffers (requests, replies, what frames are
    // read into) that one connection keeps between its calls, in bytes, so
    // that the next messages take no fresh memory; a buffer that would pass
    // it, such as one of a rare huge message, is freed once its message is
    // done with. Zero: $IPC2_KEPT_BUFFER_BYTES (0 there keeps none), else
    // kDefaultKeptBufferBytes (4 MiB).
    std::size_t keptBufferBytes = 0;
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
    // Client: server uids trusted besides this process's own uid and root,
    // on the Unix-domain socket (watchers too). Every connect adds those of
    // $IPC2_TRUSTED_SERVER_UIDS: comma-separated uids in decimal or user
    // names; an entry that is neither (an empty one too) fails the connect
    // with ConnectFailed naming it.
    std::vector<std::uint32_t> trustedServerUids;
    // Server and client: a connection through the Unix-domain socket carries
    // its messages in memory shared by the two processes when both allow it
    // (the socket stays open for the connection's end); false, or
    // $IPC2_SHM=off in either process, keeps every message on the socket.
    bool sharedMemory = true;

    // Server: names whose registrations also listen on TCP, TLS only, and
    // where: "tls://ADDRESS:PORT" (an IPv6 address in brackets; port 0 picks
    // a free one, see Connector::TlsListenAddress). A name not here takes
    // $IPC2_LISTEN_<name>.
    std::map<std::string, std::string> tlsListen;
    // Client: names reached over TLS at "tls://HOST:PORT" instead of on this
    // machine; the server's certificate must name HOST. A name not here takes
    // $IPC2_CONNECT_<name>; without either, or with an empty address here,
    // connecting is as without TLS.
    std::map<std::string, std::string> tlsConnect;
    // Client: for a name reached over TLS, the name the server's certificate
    // must carry in its subjectAltName instead of HOST: a DNS name when HOST
    // is an IP address (a certificate for "printer-17.example" dialled at
    // 10.1.2.3), or an IP address. A name not here takes
    // $IPC2_TLS_NAME_<name>; without either, the certificate must name HOST.
    std::map<std::string, std::string> tlsServerNames;
    TlsOptions tls;
    // TCP keep-alive: a TLS peer that vanishes without closing (its machine
    // switched off, the cable pulled) is noticed within about this time and
    // its connection closed. Zero: $IPC2_TCP_KEEPALIVE (seconds), else 30 s.
    std::chrono::seconds tcpKeepAlive{0};
};

}  // namespace trevik::proglibs::ipc2
