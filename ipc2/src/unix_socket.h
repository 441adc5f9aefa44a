// The Unix-domain socket transport: a registration published as
// <folder>/<server name>, and connections to such a socket.
#pragma once

#include <memory>
#include <string>

#include "transport.h"

namespace trevik::proglibs::ipc2::detail {

class UnixSocketTransport final : public Transport {
  public:
    // Reaches every name, the least preferred: a socket in the current folder.
    detail::Reach Reach(const ConnectRequest& request) const override;
    // Connects to the socket of the name in the current folder, checks that a
    // trusted user serves it and completes the handshake.
    std::shared_ptr<ConnectionHandler> Connect(const ConnectRequest& request) const override;
    // Every name is published; its Open fails when the name or the folder is
    // unfit or a live server holds the name.
    std::shared_ptr<Listener> Prepare(const std::string& name,
                                      std::shared_ptr<const Registration> server,
                                      std::shared_ptr<Admission> admission) const override;
};

}  // namespace trevik::proglibs::ipc2::detail
