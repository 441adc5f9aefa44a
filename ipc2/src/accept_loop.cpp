#include "accept_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace trevik::proglibs::ipc2::detail {

void RunAcceptLoop(const std::atomic<bool>& stopped, int wakeFd, const AcceptLoopParts& parts) {
    while (!stopped.load()) {
        const int listenFd = parts.listenFd();
        pollfd waits[3] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {parts.nudgeFd, POLLIN, 0}};
        const nfds_t count = parts.nudgeFd >= 0 ? 3 : 2;
        const int ready = Uninterrupted([&] { return ::poll(waits, count, parts.timeout()); });
        if (ready < 0) {
            break;
        }
        if (waits[1].revents != 0 || stopped.load()) {
            break;
        }
        if (count == 3 && waits[2].revents != 0) {
            std::uint64_t nudges = 0;
            [[maybe_unused]] const auto read =
                Uninterrupted([&] { return ::read(parts.nudgeFd, &nudges, sizeof nudges); });
        }
        if (!parts.between() || ready == 0 || (waits[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        UniqueFd fd(Uninterrupted([&] {
            return ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &size,
                             parts.acceptFlags);
        }));
        if (!fd.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give the connections time to close.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        parts.admit(std::move(fd), peer, size);
    }
}

}  // namespace trevik::proglibs::ipc2::detail
