// TLS 1.3 over a TCP socket: the context of one side (its certificate, key and
// the CA it trusts) and a channel that carries a framed connection's bytes
// through one TLS session.
//
// One SSL object must never be used by two threads at once, yet a framed
// connection reads on one thread while another writes. So OpenSSL never
// touches the socket: it reads ciphertext from one memory buffer and writes
// it to another, every SSL call runs under the channel's lock and returns at
// once, and the socket is read and written outside the lock, blocking, as the
// Unix-socket channel does (one system call per frame, no poll, on the path
// that matters for latency).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"

namespace trevik::proglibs::ipc2::detail {

// The PEM files of one side, as the options and the environment name them.
struct TlsSettings {
    std::string certificateFile;
    std::string keyFile;
    std::string caFile;
    std::vector<std::string> allowedSubjects;  // server only; empty: every subject
};

class TlsContext {
  public:
    enum class Role { kServer, kClient };

    // Loads the certificate, key and CA. std::runtime_error saying why not: a
    // file missing or unreadable, a key that group or others may read, a key
    // that does not belong to the certificate.
    static std::shared_ptr<const TlsContext> Make(Role role, const TlsSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* Get() const { return context_; }
    Role GetRole() const { return role_; }
    bool SubjectAllowed(const std::string& subject) const;

  private:
    TlsContext(Role role, SSL_CTX* context, std::vector<std::string> allowedSubjects)
        : role_(role), context_(context), allowedSubjects_(std::move(allowedSubjects)) {}

    const Role role_;
    SSL_CTX* const context_;
    const std::vector<std::string> allowedSubjects_;
};

class TlsChannel final : public Channel {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Takes the connected socket `fd`; `peerAddress` names the peer in traces.
    TlsChannel(int fd, std::shared_ptr<const TlsContext> context, std::string peerAddress);
    ~TlsChannel() override;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The server's handshake: false when it fails or `deadline` passes first.
    bool Accept(Deadline deadline);
    // The client's handshake with the server dialled as `host`, whose
    // certificate must name it; then waits for the server's first bytes, so
    // that a server refusing this client's certificate is a failure here.
    bool Connect(const std::string& host, Deadline deadline);
    // Why the handshake failed, and whether it was for want of time.
    const std::string& Failure() const { return failure_; }
    bool TimedOut() const { return timedOut_; }
    // The peer certificate's subject (RFC 2253), "" when it sent none.
    const std::string& PeerSubject() const { return subject_; }

    bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    std::optional<std::size_t> ReadSome(std::uint8_t* into, std::size_t n,
                                        Deadline deadline) override;
    void Shutdown() override;
    std::string PeerName() const override;

    // The certificate check of both roles (SSL_CTX_set_verify): OpenSSL's
    // verdict, then the server's list of allowed subjects.
    static int Verify(int ok, X509_STORE_CTX* store);

  private:
    enum class Received { kBytes, kTimedOut, kLost };
    // Reads what the socket has (waiting until `deadline`) into OpenSSL's
    // input. Only the one reader, or the handshake, calls it.
    Received Receive(Deadline deadline);
    // Sends what OpenSSL wrote; the caller holds sendMutex_.
    bool SendOutput(Deadline deadline);
    // Takes OpenSSL's output into outgoing_; the caller holds both locks.
    void TakeOutput();
    // Runs a handshake step (SSL_do_handshake, SSL_peek) until it succeeds.
    template <class Step>
    bool Drive(Step step, Deadline deadline, const char* timeoutText);
    bool Write(const std::uint8_t* bytes, std::size_t n);
    void Fail(int error);

    const int fd_;
    const std::shared_ptr<const TlsContext> context_;
    SSL* const ssl_;
    BIO* input_ = nullptr;   // ciphertext from the peer, owned by ssl_
    BIO* output_ = nullptr;  // ciphertext to the peer, owned by ssl_
    const std::string peerAddress_;
    // Written by the handshake, before the channel is shared.
    std::string subject_;
    std::string failure_;
    bool timedOut_ = false;
    bool established_ = false;

    std::mutex sslMutex_;  // every call on ssl_ and its two buffers
    bool broken_ = false;  // a fatal TLS error: the session may not be used again
    std::atomic<bool> shut_{false};

    // Ciphertext leaves in the order OpenSSL made it: whoever took output
    // sends it before anyone takes more.
    std::mutex sendMutex_;
    std::vector<std::uint8_t> outgoing_;  // guarded by sendMutex_
    std::vector<std::uint8_t> incoming_;  // the reader's only
    std::vector<std::uint8_t> record_;    // a frame gathered into one record; one writer at a time
};

}  // namespace trevik::proglibs::ipc2::detail
