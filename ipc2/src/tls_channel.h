// TLS 1.3 over a TCP socket: a channel that carries a framed connection's
// bytes through one TLS session made from a side's context (tls_context.h).
//
// One SSL object must never be used by two threads at once, yet a framed
// connection reads on one thread while another writes. So every SSL call runs
// under the channel's lock and returns at once, on memory buffers that the
// pump (tls_pump.h) fills from the socket and empties into it, blocking,
// outside the lock, as the Unix-socket channel does.
//
// The session checks the peer's certificate and counts what the peer sends
// through OpenSSL callbacks that it installs on its own SSL object, so that
// the context knows nothing of it.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "thread_safety.h"
#include "tls_context.h"
#include "tls_openssl.h"
#include "tls_pump.h"

namespace trevik::proglibs::ipc2::detail {

class TlsChannel final : public Channel {
  public:
    using Deadline = detail::Deadline;

    // A peer that sends more KeyUpdate messages than this without any
    // application data in between is dropped: each one costs a key
    // derivation, and an answer when it asks for one. (Below OpenSSL's own
    // bound of 32, so that this side says why.)
    static constexpr int kMaxKeyUpdatesWithoutData = 16;

    // Takes the connected socket `fd`; `peerAddress` names the peer in traces.
    TlsChannel(int fd, std::shared_ptr<const TlsContext> context, std::string peerAddress);
    ~TlsChannel() override;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The server's handshake: false when it fails, `deadline` passes first, or
    // the peer has sent nothing at all by `firstByte`. A client whose subject
    // is not allowed is refused once the TLS handshake is through, by the
    // runtime's refusal (tls_refusal.h) in the session, which then closes.
    bool Accept(Deadline deadline, Deadline firstByte = std::nullopt);
    // The client's handshake with the server dialled as `host`, whose
    // certificate must name it; then waits for the server's first bytes, so
    // that a server refusing this client's certificate, by an alert or by
    // refusing its subject, is a failure here.
    bool Connect(const std::string& host, Deadline deadline);
    // Why the handshake failed, and whether it was for want of time. A
    // client refused by the server says what the server's refusal means.
    const std::string& Failure() const { return failure_; }
    bool TimedOut() const { return timedOut_; }
    // Whether anything at all came from the peer; any thread may ask.
    bool HeardFrom() const { return pump_.HeardFrom(); }
    // The handshake failed on the peer's refusal of this side's certificate.
    bool RefusedByPeer() const { return refusedByPeer_; }
    // The peer certificate's subject (RFC 2253), "" when it sent none.
    const std::string& PeerSubject() const { return subject_; }

    // Server: a write fails once the peer has taken no byte of it for
    // `timeout` (0: it waits as long as the peer lives). Set before the
    // channel is shared.
    void SetWriteTimeout(std::chrono::milliseconds timeout) { pump_.SetWriteTimeout(timeout); }

    bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    std::optional<std::size_t> ReadSome(std::uint8_t* into, std::size_t n,
                                        Deadline deadline) override;
    void Shutdown() override;
    std::string PeerName() const override;
    // The certificate's subject says who the peer is, whatever its address.
    std::string PeerSource() const override { return subject_.empty() ? PeerName() : subject_; }
    bool WriteTimedOut() const override { return pump_.WriteTimedOut(); }
    Readiness WaitFor(Readiness wanted, Deadline deadline) override {
        return WaitForSocket(pump_.Fd(), wanted, deadline);
    }
    // The TCP connection's end (what the peer's TLS says is not waited for:
    // a peer that dies says nothing).
    bool WaitForPeerEnd(int wake) override { return detail::WaitForPeerEnd(pump_.Fd(), wake); }

  private:
    enum class Received { kBytes, kTimedOut, kLost };
    // The certificate check of both roles (SSL_set_verify): OpenSSL's
    // verdict, then the server's list of allowed subjects.
    static int Verify(int ok, X509_STORE_CTX* store);
    // Counts what OpenSSL takes in from the peer, and of it the KeyUpdate
    // messages (SSL_set_msg_callback).
    // Called inside an SSL call, under sslMutex_, which the analysis cannot see.
    static void Message(int write, int version, int type, const void* bytes, std::size_t n,
                        SSL* ssl, void* arg) NO_THREAD_SAFETY_ANALYSIS;

    // Reads what the socket has (waiting until `deadline`) into OpenSSL's
    // input. Only the one reader, or the handshake, calls it.
    Received Receive(Deadline deadline);
    // Sends what OpenSSL wrote (outgoing_), as TlsPump::Send does.
    bool SendOutput(Deadline deadline, WriteStall* stall = nullptr) REQUIRES(sendMutex_);
    // Takes OpenSSL's output into outgoing_.
    void TakeOutput() REQUIRES(sendMutex_, sslMutex_);
    // Whether a fatal TLS error broke the session.
    bool Broken() EXCLUDES(sslMutex_);
    // Runs a handshake step (SSL_do_handshake, SSL_peek) until it succeeds.
    template <class Step>
    bool Drive(Step step, Deadline deadline, const char* timeoutText);
    bool Write(const std::uint8_t* bytes, std::size_t n);
    // Sends what OpenSSL wrote while reading (answers to KeyUpdates), so that
    // it never piles up. While a writer holds the send lock (it may be the
    // reader itself, reading while its write is stalled), that writer sends it.
    void Flush() EXCLUDES(sendMutex_, sslMutex_);
    // The step failed with `error`: the session is broken, and why is kept.
    void Fail(const SslStep& step) REQUIRES(sslMutex_);
    // Server: refuses a subject that is not allowed, in the session, by
    // `deadline`, and closes it.
    void RefuseSubject(Deadline deadline);

    TlsPump pump_;
    const std::shared_ptr<const TlsContext> context_;
    SslErrors made_;  // why the session could not be made, when it could not
    const UniqueSsl ssl_;
    const std::string peerAddress_;
    // Written by the handshake, before the channel is shared.
    std::string subject_;
    std::string failure_;
    bool timedOut_ = false;
    bool established_ = false;
    bool refusedByPeer_ = false;
    bool denied_ = false;  // server: the subject is not allowed; refused once through
    int alert_ = -1;       // the alert the peer sent, -1 for none
    Deadline firstByte_;

    // Lock order: sendMutex_, then sslMutex_. Ciphertext leaves in the order
    // OpenSSL made it: whoever took output sends it before anyone takes more.
    Mutex sendMutex_;
    std::vector<std::uint8_t> outgoing_ GUARDED_BY(sendMutex_);

    Mutex sslMutex_ ACQUIRED_AFTER(sendMutex_);  // every call on ssl_ and the pump's buffers
    // A fatal TLS error: the session may not be used again.
    bool broken_ GUARDED_BY(sslMutex_) = false;
    int keyUpdates_ GUARDED_BY(sslMutex_) = 0;          // received since the last application data
    std::uint64_t messages_ GUARDED_BY(sslMutex_) = 0;  // records and messages taken in
    std::atomic<bool> shut_{false};
    // Output a reader left to the writer that held the send lock.
    std::atomic<bool> flushWanted_{false};

    std::vector<std::uint8_t> record_;  // a frame gathered into one record; one writer at a time
};

}  // namespace trevik::proglibs::ipc2::detail
