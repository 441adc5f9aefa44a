// The accept loop both socket transports' listeners run.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>

#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

struct AcceptLoopParts {
    // The listening socket, asked each round (a listener may replace it).
    std::function<int()> listenFd;
    // Milliseconds the next wait may take; -1: until something happens.
    std::function<int()> timeout;
    // Runs after each wait; false: accept nothing this round.
    std::function<bool()> between;
    // A client accepted (with accept4's `acceptFlags`), and its address.
    std::function<void(UniqueFd fd, const sockaddr_storage& address, socklen_t size)> admit;
    int acceptFlags = 0;
    // Readable when the loop is to go round again (timeout asked anew): an
    // eventfd, drained here. -1: none.
    int nudgeFd = -1;
};

// Accepts clients until a byte arrives at `wakeFd` or `stopped` is set. When
// descriptors run out it pauses, giving connections time to close.
void RunAcceptLoop(const std::atomic<bool>& stopped, int wakeFd, const AcceptLoopParts& parts);

}  // namespace trevik::proglibs::ipc2::detail
