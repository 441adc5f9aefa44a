// Base of a connector: registers a server under a name and opens connections to
// registered servers.
//
// This runtime's transport is in-process: a server registered in the process
// is reached through a connection pair (a client side and a server side, each
// with its own tables) that passes copies of every message from one side to the
// other. The registry of servers is process-wide.
#pragma once

#include <cstdint>
#include <memory>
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

  protected:
    // Opens a connection to the server registered as `serverName` and returns its
    // client side. `text` is not interpreted. Module ids on the connection are
    // 1 + the index of the name in `moduleNames`. ConnectFailed when no server is
    // registered under that name, or when both sides set protocol checksums and
    // they differ.
    std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serverName,
                                                   const std::string& text,
                                                   const std::vector<std::string>& moduleNames);
    // Registers `object` as `serverName`, replacing an earlier registration of
    // that name. On each connection the root stub (object id 0) comes from
    // factory(object, 0, server-side connection) on the first request for it.
    // Connections already open keep working with what they were opened with.
    void RegisterServerImpl(const std::string& serverName, bool flag,
                            const std::string& interfaceName, void* object, StubFactory factory,
                            const std::vector<std::string>& moduleNames);
    // Withdraws this connector's registrations; nothing happens when it has none.
    void UnregisterServerImpl();
    // Taken into the registrations made after it, and checked on connecting.
    void SetProtocolChecksum(const std::string& checksum);
};

}  // namespace trevik::proglibs::ipc2
