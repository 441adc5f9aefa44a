// The connector: where a server publishes its root object and a client
// connects to it. One connector serves the whole process; the static entry
// points of ISpecdbi (Connect, RegisterServer, ...) all work on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>
#include <specdbi/thread_annotations.h>

namespace trevik::iface::specdbi {

class ISpecdbi;

class ISpecdbiConnector : public ipc2::Connector {
  public:
    ISpecdbiConnector();
    ~ISpecdbiConnector() override;

    // The process-wide connector, made when the library is loaded and never
    // destroyed, so that it serves callers during the process's exit too.
    static const std::shared_ptr<ISpecdbiConnector>& Instance();

    // Opens a connection to the server, sends the root query and returns the
    // root object as a proxy made through `brokers`. A server of another
    // interface version is reported, and its root object returned all the same;
    // a root query without a reply is reported and gives an empty reference.
    // Empty `brokers` (or brokers without a broker) are reported, and nothing
    // is connected: the result is an empty reference. Raises what
    // ISpecdbi::Connect raises (<specdbi/interfaces.h>): ipc2::ConnectFailed
    // when the server cannot be reached, refuses or is refused.
    std::shared_ptr<ISpecdbi> Connect(std::shared_ptr<InterfaceBrokers> brokers);
    std::shared_ptr<ISpecdbi> Connect(const std::string& text,
                                      std::shared_ptr<InterfaceBrokers> brokers);

    // Publishes `implementation` (an empty one is allowed: its requests then
    // fail), replacing an earlier one. The root stub of each connection is
    // made through `brokers` and keeps the implementation registered when it
    // is made. Empty `brokers` (or brokers without a broker) are reported, and
    // nothing is registered or replaced. Raises ipc2::RegisterFailed, after a
    // report, when the name cannot be published (see ISpecdbi::RegisterServer).
    void RegisterServer(std::shared_ptr<ISpecdbi> implementation, bool flag,
                        std::shared_ptr<InterfaceBrokers> brokers);
    void UnregisterServer();

    // The registered implementation; empty while none is.
    std::shared_ptr<ISpecdbi> Server() const;

    // Opens a connection to the server registered as `serverName` (Connect's
    // is "SPECDBI") and does what Connect does, raising what it raises;
    // ipc2::ConnectFailed also for a name no server can have (empty, ".",
    // "..", with a '/' or a NUL, starting with a dot, too long for a socket).
    std::shared_ptr<ISpecdbi> ConnectTo(const std::string& serverName,
                                        std::shared_ptr<InterfaceBrokers> brokers);

    // On the server side: runs `listener` once for each client connection as it
    // closes (the client went away or dropped its last proxy), with the
    // server's end of that connection, on the thread that closes it; it must
    // not block. Connections count from their first request on, which Connect
    // sends at once. Replaces the listener before; an empty one removes it.
    using ClientClosedListener = std::function<void(ipc2::ConnectionHandler& connection)>;
    void SetClientClosedListener(ClientClosedListener listener);

  private:
    std::shared_ptr<ISpecdbi> Open(const std::string& serverName, const std::string& text,
                                   std::shared_ptr<InterfaceBrokers> brokers);
    void NotifyClientClosed(ipc2::ConnectionHandler& connection);

    // The runtime makes root stubs, and so reads `server`, on whatever thread a
    // client's first request arrives; registration may run meanwhile.
    mutable detail::Mutex serverMutex_;
    std::shared_ptr<ISpecdbi> server SPECDBI_GUARDED_BY(serverMutex_);

    detail::Mutex listenerMutex_;
    // Called outside the lock.
    std::shared_ptr<const ClientClosedListener> clientClosed_ SPECDBI_GUARDED_BY(listenerMutex_);
};

}  // namespace trevik::iface::specdbi
