// Socket I/O both socket transports share: an owned descriptor, deadlines,
// and waiting and reading with EINTR retried here alone.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace trevik::proglibs::ipc2::detail {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A descriptor, closed once, by its last owner.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes what it holds, and holds `fd` instead.
    void Reset(int fd = -1);
    int Release() { return std::exchange(fd_, -1); }
    void Swap(UniqueFd& other) { std::swap(fd_, other.fd_); }

  private:
    int fd_;
};

// Makes the system call `call` (an answer below 0 with errno set on failure)
// again for as long as a signal interrupts it; the one place EINTR is retried.
template <class Call>
auto Uninterrupted(Call call) {
    for (;;) {
        const auto answer = call();
        if (answer >= 0 || errno != EINTR) {
            return answer;
        }
    }
}

// A pipe (close-on-exec): false, with errno set, when none can be made.
bool OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// `wait` from now; none for zero or less.
Deadline DeadlineAfter(std::chrono::milliseconds wait);
// Milliseconds for poll until `deadline`, rounded up; -1 without one.
int PollTimeout(Deadline deadline);
// Waits until `fd` has one of `events` or `deadline` passes: poll's answer,
// above 0 when ready, 0 when the deadline passed, below 0 on an error.
int WaitReady(int fd, short events, Deadline deadline);
// Waits as WaitReady does: the events `fd` has (of `events`, or POLLERR,
// POLLHUP), 0 when the deadline passed, POLLERR when poll itself failed.
short PollEvents(int fd, short events, Deadline deadline);
// Reads what `fd` has, waiting until `deadline` first when there is one:
// the bytes read (0 at the end of the stream or on an error), none when the
// deadline passed with nothing to read.
std::optional<std::size_t> ReadSome(int fd, void* into, std::size_t n, Deadline deadline);

}  // namespace trevik::proglibs::ipc2::detail
