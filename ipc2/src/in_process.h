// The in-process transport: a connection pair to a server registered in this
// process, its messages passed between the sides without a socket.
#pragma once

#include <memory>
#include <string>

#include "transport.h"

namespace trevik::proglibs::ipc2::detail {

class InProcessTransport final : public Transport {
  public:
    // Reaches a name registered in this process, before its socket.
    detail::Reach Reach(const ConnectRequest& request) const override;
    // The client side of a new pair serving the registration. ConnectFailed
    // when both sides set protocol checksums and they differ.
    std::shared_ptr<ConnectionHandler> Connect(const ConnectRequest& request) const override;
    // Nothing to listen on: the registry's entry is what it serves.
    std::shared_ptr<Listener> Prepare(const std::string& name,
                                      std::shared_ptr<const Registration> server,
                                      std::shared_ptr<Admission> admission) const override;
};

}  // namespace trevik::proglibs::ipc2::detail
