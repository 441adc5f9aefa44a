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

#include <memory>
#include <string>
#include <vector>

#include "ipc2/byte_stream.h"
#include "ipc2/connection_handler.h"
#include "ipc2/errors.h"
#include "ipc2/thread_annotations.h"
#include "ipc2/transport_options.h"

namespace trevik::proglibs::ipc2 {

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
    mutable detail::Mutex optionsMutex_;
    TransportOptions options_ IPC2_GUARDED_BY(optionsMutex_);
};

}  // namespace trevik::proglibs::ipc2
