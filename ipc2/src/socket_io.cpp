/*
 * Implements the descriptor, deadline and polling helpers. A deadline is an absolute time that
 * PollTimeout turns into poll's relative timeout just before each poll, so waits restarted by
 * signals do not add up.
 */
#include "socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trevik::proglibs::ipc2::detail {

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        // Not retried on EINTR: Linux has released the descriptor either
        // way, and another thread may already have been given its number.
        ::close(fd_);
    }
    fd_ = fd;
}

bool OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    return true;
}

Deadline DeadlineAfter(std::chrono::milliseconds wait) {
    if (wait <= std::chrono::milliseconds::zero()) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + wait;
}

int PollTimeout(Deadline deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Rounding down would turn 0.4 ms into 0 and make poll return before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap, about 12 days, keeps the count within int.
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

int WaitReady(int fd, short events, Deadline deadline) {
    // The timeout is computed inside the lambda, so a retry waits only for the time left.
    return Uninterrupted([&] {
        pollfd wait{fd, events, 0};
        return ::poll(&wait, 1, PollTimeout(deadline));
    });
}

short PollEvents(int fd, short events, Deadline deadline) {
    pollfd wait{fd, events, 0};
    const int ready = Uninterrupted([&] { return ::poll(&wait, 1, PollTimeout(deadline)); });
    if (ready < 0) {
        return POLLERR;
    }
    return ready == 0 ? 0 : wait.revents;
}

std::optional<std::size_t> ReadSome(int fd, void* into, std::size_t n, Deadline deadline) {
    // Only a timeout ends here; when poll fails, recv runs and its result decides. Without a
    // deadline, a blocking socket waits in recv itself.
    if (deadline && WaitReady(fd, POLLIN, deadline) == 0) {
        return std::nullopt;
    }
    const ssize_t got = Uninterrupted([&] { return ::recv(fd, into, n, 0); });
    return got >= 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace trevik::proglibs::ipc2::detail
