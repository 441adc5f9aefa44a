/*
 * Moves TLS ciphertext between a socket and the two memory buffers of an SSL session. Incoming
 * bytes go from ReadSocket into incoming_, then through Feed into input_; outgoing ones leave
 * output_ through TakeOutput and reach the socket by Send or SendNow. Attach comes before all of
 * these, since it makes the buffers and sizes incoming_. Each read must be fed before the next,
 * which overwrites incoming_ from its start.
 */
#include "tls_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace trevik::proglibs::ipc2::detail {

namespace {

// Ciphertext read from the socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

TlsPump::TlsPump(int fd) : fd_(fd) {
    // Blocking: the socket is read and written outside the lock, and only a
    // deadline makes a read poll first.
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) & ~O_NONBLOCK);
}

bool TlsPump::Attach(SSL* ssl, SslErrors& errors) {
    UniqueBio input(CallOpenSsl([] { return BIO_new(BIO_s_mem()); }, &errors));
    // Skipped when the first buffer failed, so that errors keeps the reason of that failure.
    UniqueBio output(input != nullptr ? CallOpenSsl([] { return BIO_new(BIO_s_mem()); }, &errors)
                                      : nullptr);
    if (output == nullptr) {
        return false;
    }
    // An empty input buffer means "more to come", never the end.
    BIO_set_mem_eof_return(input.get(), -1);
    BIO_set_mem_eof_return(output.get(), -1);
    // SSL_set_bio takes ownership of both, so they are released first, or they would be freed
    // twice. The raw pointers are good only as long as the session lives.
    input_ = input.release();
    output_ = output.release();
    SSL_set_bio(ssl, input_, output_);
    incoming_.resize(kReadChunk);
    return true;
}

std::optional<std::size_t> TlsPump::ReadSocket(Deadline deadline) {
    const std::optional<std::size_t> got =
        detail::ReadSome(fd_.Get(), incoming_.data(), incoming_.size(), deadline);
    if (got && *got > 0) {
        heard_.store(true);
    }
    return got;
}

void TlsPump::Feed(std::size_t n) {
    // A memory buffer takes every byte, growing.
    BIO_write(input_, incoming_.data(), static_cast<int>(n));
}

void TlsPump::TakeOutput(std::vector<std::uint8_t>& into) {
    into.clear();
    const std::size_t pending = BIO_ctrl_pending(output_);
    if (pending == 0) {
        return;
    }
    into.resize(pending);
    const int taken = BIO_read(output_, into.data(), static_cast<int>(pending));
    into.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
}

bool TlsPump::Send(std::span<const std::uint8_t> bytes, Deadline deadline, WriteStall* stall,
                   Channel& channel) {
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    const bool timed = !deadline && stall == nullptr && writeTimeout_.count() > 0;
    // MSG_DONTWAIT makes this one send return on a full socket though the socket is blocking, so
    // that the loop can choose how to wait.
    const int flags = MSG_NOSIGNAL | (deadline || stall != nullptr || timed ? MSG_DONTWAIT : 0);
    while (left > 0) {
        const ssize_t sent = Uninterrupted([&] { return ::send(fd_.Get(), at, left, flags); });
        if (sent > 0) {
            // A send may be partial: of 100000 bytes with 60000 taken, the next round offers the
            // last 40000.
            at += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0 || !WouldBlock()) {
            return false;
        }
        if (deadline) {
            if (WaitReady(fd_.Get(), POLLOUT, deadline) > 0) {
                continue;
            }
            return false;
        }
        if (stall != nullptr) {
            senderStalled_.store(true);
            // It returns no verdict, so the send is simply tried again; the loop ends when all is
            // sent or send fails, as it does after ShutdownSocket.
            stall->WhileStalled(channel);
            senderStalled_.store(false);
            continue;
        }
        if (timed) {
            // Counted from the last byte the peer took.
            const int ready = WaitReady(fd_.Get(), POLLOUT, DeadlineAfter(writeTimeout_));
            if (ready > 0) {
                continue;
            }
            // Only an expired wait sets the flag, which tells a timeout from a broken connection.
            if (ready == 0) {
                writeTimedOut_.store(true);
            }
        }
        return false;
    }
    return true;
}

// The result is dropped and a partial send is not resumed, so this fits only the last bytes of a
// stream: anything sent later could start in the middle of a record.
void TlsPump::SendNow(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        Uninterrupted([&] {
            return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    }
}

void TlsPump::ShutdownSocket() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace trevik::proglibs::ipc2::detail
