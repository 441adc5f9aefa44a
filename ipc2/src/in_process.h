// The in-process transport: a connection pair to a server registered in this
// process, its messages passed between the sides without a socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc2/connection_handler.h"
#include "server_side.h"

namespace trevik::proglibs::ipc2::detail {

// The client side of a new pair serving `server`. ConnectFailed when both
// sides set protocol checksums and they differ.
std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::string& serverName,
                                                    std::shared_ptr<const Registration> server,
                                                    const std::string& checksum,
                                                    const std::vector<std::string>& moduleNames);

}  // namespace trevik::proglibs::ipc2::detail
