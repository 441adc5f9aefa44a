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
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// OpenSSL objects owned as std::unique_ptr, freed with their free function.
template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using UniqueSslContext = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using UniqueSsl = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using UniqueBio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using UniqueX509 = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using UniqueKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;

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

    // Loads the certificate, key and CA. std::runtime_error naming the file and
    // saying why not: a file missing, unreadable, no regular file or a link
    // (certificate and key); a key that group or others may read, or that
    // belongs to another user; a certificate expired, not yet valid or not for
    // this side's role (serverAuth, clientAuth); a key that does not belong to
    // the certificate. No file is read before it is known to be a regular
    // file, so a FIFO in its place cannot block.
    static std::shared_ptr<const TlsContext> Make(Role role, const TlsSettings& settings);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* Get() const { return context_.get(); }
    Role GetRole() const { return role_; }
    bool SubjectAllowed(const std::string& subject) const;
    bool RestrictsSubjects() const { return !allowedSubjects_.empty(); }
    // This side's own certificate subject (RFC 2253).
    const std::string& OwnSubject() const { return ownSubject_; }

  private:
    TlsContext(Role role, UniqueSslContext context, std::vector<std::string> allowedSubjects,
               std::string ownSubject)
        : role_(role),
          context_(std::move(context)),
          allowedSubjects_(std::move(allowedSubjects)),
          ownSubject_(std::move(ownSubject)) {}

    const Role role_;
    const UniqueSslContext context_;
    const std::vector<std::string> allowedSubjects_;
    const std::string ownSubject_;
};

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
    // the peer has sent nothing at all by `firstByte`.
    bool Accept(Deadline deadline, Deadline firstByte = std::nullopt);
    // The client's handshake with the server dialled as `host`, whose
    // certificate must name it; then waits for the server's first bytes, so
    // that a server refusing this client's certificate is a failure here.
    bool Connect(const std::string& host, Deadline deadline);
    // Why the handshake failed, and whether it was for want of time. A
    // client refused by the server says what the server's alert means.
    const std::string& Failure() const { return failure_; }
    bool TimedOut() const { return timedOut_; }
    // Whether anything at all came from the peer; any thread may ask.
    bool HeardFrom() const { return heard_.load(); }
    // The handshake failed on the peer's alert about this side's
    // certificate (the peer refused it).
    bool RefusedByPeer() const { return refusedByPeer_; }
    // The peer certificate's subject (RFC 2253), "" when it sent none.
    const std::string& PeerSubject() const { return subject_; }

    // Server: a write fails once the peer has taken no byte of it for
    // `timeout` (0: it waits as long as the peer lives). Set before the
    // channel is shared.
    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }

    bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    std::optional<std::size_t> ReadSome(std::uint8_t* into, std::size_t n,
                                        Deadline deadline) override;
    void Shutdown() override;
    std::string PeerName() const override;
    // The certificate's subject says who the peer is, whatever its address.
    std::string PeerSource() const override { return subject_.empty() ? PeerName() : subject_; }
    bool WriteTimedOut() const override { return writeTimedOut_.load(); }
    short WaitFor(short events, Deadline deadline) override;
    // The TCP connection's end (what the peer's TLS says is not waited for:
    // a peer that dies says nothing).
    bool WaitForPeerEnd(int wake) override { return detail::WaitForPeerEnd(fd_.Get(), wake); }

    // The certificate check of both roles (SSL_CTX_set_verify): OpenSSL's
    // verdict, then the server's list of allowed subjects.
    static int Verify(int ok, X509_STORE_CTX* store);
    // Counts what OpenSSL takes in from the peer, and of it the KeyUpdate
    // messages (SSL_set_msg_callback).
    // Called inside an SSL call, under sslMutex_, which the analysis cannot see.
    static void Message(int write, int version, int type, const void* bytes, std::size_t n,
                        SSL* ssl, void* arg) NO_THREAD_SAFETY_ANALYSIS;
    // Keeps the server's application traffic secret until the handshake is
    // over, for the one alert that OpenSSL cannot send (SSL_CTX_set_keylog_callback).
    static void KeyLog(const SSL* ssl, const char* line);

  private:
    enum class Received { kBytes, kTimedOut, kLost };
    // Reads what the socket has (waiting until `deadline`) into OpenSSL's
    // input. Only the one reader, or the handshake, calls it.
    Received Receive(Deadline deadline);
    // Sends what OpenSSL wrote. A write without a deadline that cannot go on
    // asks `stall` when there is one, else blocks.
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
    void Fail(int error) REQUIRES(sslMutex_);
    // The server's access_denied alert for a subject not allowed, sealed
    // with the first application traffic key.
    void SendAccessDenied();
    // The client's account of the server's alert `alert`.
    std::string RefusalBy(int alert) const;
    // The server's account of the client's alert `alert` about its certificate.
    static std::string RefusalOf(int alert);

    const UniqueFd fd_;
    const std::shared_ptr<const TlsContext> context_;
    const UniqueSsl ssl_;
    BIO* input_ = nullptr;   // ciphertext from the peer, owned by ssl_
    BIO* output_ = nullptr;  // ciphertext to the peer, owned by ssl_
    const std::string peerAddress_;
    // Written by the handshake, before the channel is shared.
    std::string subject_;
    std::string failure_;
    bool timedOut_ = false;
    bool established_ = false;
    bool refusedByPeer_ = false;
    bool denied_ = false;  // server: the subject is not allowed; refused once the keys are set
    int alert_ = -1;       // the alert the peer sent, -1 for none
    std::vector<unsigned char> serverSecret_;  // wiped once the handshake is over
    Deadline firstByte_;
    std::atomic<bool> heard_{false};
    std::chrono::milliseconds writeTimeout_{0};
    std::atomic<bool> writeTimedOut_{false};

    // Lock order: sendMutex_, then sslMutex_. Ciphertext leaves in the order
    // OpenSSL made it: whoever took output sends it before anyone takes more.
    Mutex sendMutex_;
    std::vector<std::uint8_t> outgoing_ GUARDED_BY(sendMutex_);

    Mutex sslMutex_ ACQUIRED_AFTER(sendMutex_);  // every call on ssl_ and its two buffers
    // A fatal TLS error: the session may not be used again.
    bool broken_ GUARDED_BY(sslMutex_) = false;
    int keyUpdates_ GUARDED_BY(sslMutex_) = 0;          // received since the last application data
    std::uint64_t messages_ GUARDED_BY(sslMutex_) = 0;  // records and messages taken in
    std::atomic<bool> shut_{false};
    // Output a reader left to the writer that held the send lock.
    std::atomic<bool> flushWanted_{false};
    // The writer that holds the send lock waits for the peer, and may read,
    // flush and shut down on its own thread meanwhile: nobody tries the lock
    // then (the holder may not), as it would fail for anyone else too.
    std::atomic<bool> writerStalled_{false};

    std::vector<std::uint8_t> incoming_;  // the reader's only
    std::vector<std::uint8_t> record_;    // a frame gathered into one record; one writer at a time
};

}  // namespace trevik::proglibs::ipc2::detail
