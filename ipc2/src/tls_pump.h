// The ciphertext of one TLS session, between OpenSSL's two memory buffers and
// the TCP socket.
//
// OpenSSL never touches the socket: it reads what the peer sent from one
// memory buffer and writes what goes to the peer into another. The socket is
// read and written here, blocking and outside the session's lock (one system
// call each way per frame, no poll on the path that matters for latency),
// while what touches the buffers runs under the session's lock, as every SSL
// call does (tls_channel.h). It costs a copy each way that a socket buffer
// inside OpenSSL would not, and is as fast for frames up to a record and
// faster for large ones, which one send takes out as 64 KiB of records where
// OpenSSL writes each record by itself (bench/tls: BM_TlsPump_*).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "channel.h"
#include "socket_io.h"
#include "tls_openssl.h"

namespace trevik::proglibs::ipc2::detail {

class TlsPump {
  public:
    // Takes the connected socket `fd`, and makes it blocking.
    explicit TlsPump(int fd);
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // Gives `ssl` its two buffers, which it owns then; false when none can
    // be made, and `errors` says why.
    bool Attach(SSL* ssl, SslErrors& errors);
    int Fd() const { return fd_.Get(); }

    // Reads what the socket has, waiting until `deadline`: the count read,
    // 0 at the end of the stream, none when the deadline passed. The bytes
    // wait for Feed. One reader at a time; no lock held.
    std::optional<std::size_t> ReadSocket(Deadline deadline);
    // Whether the socket ever had a byte; any thread may ask.
    bool HeardFrom() const { return heard_.load(); }
    // Hands the `n` bytes ReadSocket read to OpenSSL. Under the session's lock.
    void Feed(std::size_t n);
    // Ciphertext OpenSSL has not taken in yet. Under the session's lock.
    std::size_t InputHeld() const { return BIO_ctrl_pending(input_); }
    // Whether OpenSSL wrote what is not sent yet. Under the session's lock.
    bool OutputPending() const { return BIO_ctrl_pending(output_) > 0; }
    // Takes what OpenSSL wrote into `into`. Under the session's lock.
    void TakeOutput(std::vector<std::uint8_t>& into);

    // A write fails once the peer has taken no byte of it for `timeout` (0:
    // it waits as long as the peer lives). Set before the session is shared.
    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
    bool WriteTimedOut() const { return writeTimedOut_.load(); }
    // Sends every byte of `bytes`, or returns false. With `deadline` (the
    // handshake) a peer that does not read holds it no longer than that;
    // else, with `stall`, it asks stall->WhileStalled(channel) each time the
    // socket takes no more; else with a write timeout, it gives up after it;
    // else it blocks.
    bool Send(std::span<const std::uint8_t> bytes, Deadline deadline, WriteStall* stall,
              Channel& channel);
    // A sender is in WriteStall::WhileStalled.
    bool SenderStalled() const { return senderStalled_.load(); }
    // Sends what the socket takes at once, no more (a close_notify).
    void SendNow(std::span<const std::uint8_t> bytes);
    // Ends both directions of the socket: blocked reads and writes return.
    void ShutdownSocket();

  private:
    const UniqueFd fd_;
    BIO* input_ = nullptr;                // ciphertext from the peer, owned by the session
    BIO* output_ = nullptr;               // ciphertext to the peer, owned by the session
    std::vector<std::uint8_t> incoming_;  // the reader's only
    std::atomic<bool> heard_{false};
    std::chrono::milliseconds writeTimeout_{0};
    std::atomic<bool> writeTimedOut_{false};
    std::atomic<bool> senderStalled_{false};
};

}  // namespace trevik::proglibs::ipc2::detail
