#include "tls_channel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "report.h"
#include "tls_refusal.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr const char* kRead = "trevik::proglibs::ipc2::Connection::Receive";

// One TLS record holds up to 16 KiB; a frame that fits is sent as one.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Plaintext sealed at a time, so that the ciphertext buffers stay this small
// however large a frame is.
constexpr std::size_t kWriteChunk = 64 * 1024;
// What a client looks at of the server's first record: more than a refusal
// of its subject takes (tls_refusal.h).
constexpr std::size_t kFirstLook = 1024;

int ChannelIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

TlsChannel* ChannelOf(const SSL* ssl) {
    return ssl != nullptr ? static_cast<TlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex()))
                          : nullptr;
}

bool IsIpAddress(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

TlsChannel::TlsChannel(int fd, std::shared_ptr<const TlsContext> context, std::string peerAddress)
    : pump_(fd),
      context_(std::move(context)),
      ssl_(CallOpenSsl([&] { return SSL_new(context_->Get()); }, &made_)),
      peerAddress_(std::move(peerAddress)) {
    if (ssl_ == nullptr || !pump_.Attach(ssl_.get(), made_)) {
        broken_ = true;
        failure_ = "cannot make a TLS session: " + made_.reason;
        return;
    }
    SSL_set_ex_data(ssl_.get(), ChannelIndex(), this);
    // The context's mode of checking, with this session's own check.
    SSL_set_verify(ssl_.get(), SSL_get_verify_mode(ssl_.get()), &TlsChannel::Verify);
    SSL_set_msg_callback(ssl_.get(), &TlsChannel::Message);
}

TlsChannel::~TlsChannel() = default;

bool TlsChannel::Broken() {
    MutexLock lock(sslMutex_);
    return broken_;
}

bool TlsChannel::Accept(Deadline deadline, Deadline firstByte) {
    if (Broken()) {
        return false;
    }
    firstByte_ = firstByte;
    SSL_set_accept_state(ssl_.get());
    const bool done = Drive([this] { return SSL_do_handshake(ssl_.get()); }, deadline,
                            "no TLS handshake in time");
    if (!done && refusedByPeer_) {
        failure_ = ClientRefusalText(alert_);
    }
    if (denied_) {
        if (done) {
            RefuseSubject(deadline);
        }
        MutexLock lock(sslMutex_);
        broken_ = true;
        established_ = false;
        return false;
    }
    return done;
}

void TlsChannel::RefuseSubject(Deadline deadline) {
    // Verify let the handshake finish, so that the client learns why in the
    // runtime's words, sealed by OpenSSL, then the session's end.
    const std::vector<std::uint8_t> refusal = SubjectRefusalFrame(subject_);
    MutexLock send(sendMutex_);
    {
        MutexLock lock(sslMutex_);
        std::size_t written = 0;
        if (!CallSsl(ssl_.get(), [&] {
                 return SSL_write_ex(ssl_.get(), refusal.data(), refusal.size(), &written);
             }).Done()) {
            return;
        }
        CallSsl(ssl_.get(), [&] { return SSL_shutdown(ssl_.get()); });
        TakeOutput();
    }
    SendOutput(deadline);
    pump_.ShutdownSocket();
}

bool TlsChannel::Connect(const std::string& host, Deadline deadline) {
    if (Broken()) {
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // The host must be in the subjectAltName: a common name never stands in for it.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool named = CallOpenSsl([&] {
        return IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                 : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                                       SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    });
    if (!named) {
        failure_ = "cannot check the server's certificate for \"" + host + "\"";
        return false;
    }
    SSL_set_connect_state(ssl_.get());
    // In TLS 1.3 the client finishes its handshake before the server has
    // checked the client's certificate; the server's verdict comes with its
    // first record: an alert, the runtime's refusal of this client's
    // subject, or the runtime's handshake, which is left to be read.
    std::array<std::uint8_t, kFirstLook> first{};
    std::size_t got = 0;
    const bool done = Drive([this] { return SSL_do_handshake(ssl_.get()); }, deadline,
                            "no TLS handshake in time") &&
                      Drive(
                          [&] {
                              // One record at most, which a refusal fits in.
                              return SSL_peek_ex(ssl_.get(), first.data(), first.size(), &got);
                          },
                          deadline, "the server said nothing in time after the TLS handshake");
    if (done && IsSubjectRefusal(std::span<const std::uint8_t>(first.data(), got))) {
        refusedByPeer_ = true;
        failure_ = SubjectRefusalText(peerAddress_, context_->OwnSubject());
        return false;
    }
    if (!done && refusedByPeer_) {
        failure_ = ServerRefusalText(alert_, peerAddress_, context_->OwnSubject());
    }
    return done;
}

template <class Step>
bool TlsChannel::Drive(Step step, Deadline deadline, const char* timeoutText) {
    // Only this thread uses the channel yet; the locks keep the helpers' rules.
    for (;;) {
        bool through = false;
        {
            MutexLock send(sendMutex_);
            {
                MutexLock lock(sslMutex_);
                const SslStep taken = CallSsl(ssl_.get(), step);
                through = taken.Done();
                if (!through && taken.error != SSL_ERROR_WANT_READ) {
                    Fail(taken);
                }
                TakeOutput();
            }
            // Also an alert of a failed handshake, so that the peer learns why.
            const bool sent = SendOutput(deadline);
            if (Broken()) {
                return false;
            }
            if (!sent) {
                failure_ = "the peer closed the connection";
                return false;
            }
        }
        if (through) {
            established_ = true;
            return true;
        }
        switch (Receive(deadline)) {
            case Received::kBytes:
                break;
            case Received::kTimedOut:
                timedOut_ = true;
                failure_ = timeoutText;
                return false;
            case Received::kLost:
                failure_ = shut_.load() ? "the connection was shut down"
                                        : "the peer closed the connection";
                return false;
        }
    }
}

void TlsChannel::Fail(const SslStep& step) {
    broken_ = true;
    if (alert_ < 0) {
        alert_ = step.queued.alert;
    }
    // A peer's alert about a certificate, where this side's was the one sent.
    if (IsCertificateAlert(alert_)) {
        refusedByPeer_ = failure_.empty();
    }
    if (!failure_.empty()) {
        return;  // the certificate check said why, which is the better reason
    }
    failure_ = step.queued.reason;
    if (failure_.empty()) {
        failure_ = step.error == SSL_ERROR_SYSCALL && step.systemError != 0
                       ? std::strerror(step.systemError)
                       : "the peer closed the connection";
    }
}

int TlsChannel::Verify(int ok, X509_STORE_CTX* store) {
    TlsChannel* const channel = ChannelOf(static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
    if (channel == nullptr) {
        return ok;
    }
    if (channel->subject_.empty()) {
        channel->subject_ = SubjectOf(X509_STORE_CTX_get0_cert(store));
    }
    if (ok == 0) {
        const int error = X509_STORE_CTX_get_error(store);
        if (channel->failure_.empty()) {
            channel->failure_ =
                std::string("certificate verify failed: ") + X509_verify_cert_error_string(error);
        }
        // The alert that says it: certificate_expired also stands for "not
        // yet valid", where OpenSSL would send bad_certificate.
        if (error == X509_V_ERR_CERT_NOT_YET_VALID) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
        }
        return 0;
    }
    if (X509_STORE_CTX_get_error_depth(store) == 0 &&
        !channel->context_->SubjectAllowed(channel->subject_)) {
        // A certificate that is good, of a subject not allowed: refused once
        // the handshake is through (Accept), where the runtime can say why.
        channel->failure_ = kSubjectNotAllowed;
        channel->denied_ = true;
    }
    return 1;
}

void TlsChannel::Message(int write, int, int type, const void* bytes, std::size_t n, SSL* ssl,
                         void*) {
    TlsChannel* const channel = ChannelOf(ssl);
    if (write != 0 || channel == nullptr) {
        return;
    }
    // Called inside an SSL call, under sslMutex_.
    ++channel->messages_;
    if (type == SSL3_RT_HANDSHAKE && n > 0 &&
        *static_cast<const unsigned char*>(bytes) == SSL3_MT_KEY_UPDATE) {
        ++channel->keyUpdates_;
    }
}

TlsChannel::Received TlsChannel::Receive(Deadline deadline) {
    if (shut_.load()) {
        return Received::kLost;
    }
    // A peer that says nothing at all is given less time than one under way.
    const Deadline until =
        firstByte_ && !pump_.HeardFrom() && (!deadline || *firstByte_ < *deadline) ? firstByte_
                                                                                   : deadline;
    const std::optional<std::size_t> got = pump_.ReadSocket(until);
    if (!got) {
        return Received::kTimedOut;
    }
    if (*got == 0) {
        return Received::kLost;
    }
    MutexLock lock(sslMutex_);
    pump_.Feed(*got);
    return Received::kBytes;
}

void TlsChannel::TakeOutput() {
    pump_.TakeOutput(outgoing_);
}

bool TlsChannel::SendOutput(Deadline deadline, WriteStall* stall) {
    return pump_.Send(outgoing_, deadline, deadline ? nullptr : stall, *this);
}

bool TlsChannel::WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                          std::size_t bodySize) {
    if (headSize + bodySize <= kRecordBytes) {
        record_.resize(headSize + bodySize);
        std::memcpy(record_.data(), head, headSize);
        if (bodySize > 0) {
            std::memcpy(record_.data() + headSize, body, bodySize);
        }
        return Write(record_.data(), record_.size());
    }
    return Write(head, headSize) && Write(body, bodySize);
}

bool TlsChannel::Write(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const std::size_t chunk = std::min(n, kWriteChunk);
        MutexLock send(sendMutex_);
        {
            MutexLock lock(sslMutex_);
            if (shut_.load() || broken_) {
                return false;
            }
            // Into memory, a record at a time: it never waits, and a failure is for good.
            for (std::size_t sealed = 0; sealed < chunk;) {
                std::size_t written = 0;
                if (!CallSsl(ssl_.get(), [&] {
                         return SSL_write_ex(ssl_.get(), bytes + sealed, chunk - sealed, &written);
                     }).Done()) {
                    broken_ = true;
                    return false;
                }
                sealed += written;
            }
            TakeOutput();
        }
        if (!SendOutput(std::nullopt, stall_)) {
            return false;
        }
        bytes += chunk;
        n -= chunk;
    }
    if (flushWanted_.load()) {
        Flush();
    }
    return true;
}

std::optional<std::size_t> TlsChannel::ReadSome(std::uint8_t* into, std::size_t n,
                                                Deadline deadline) {
    UniqueLock lock(sslMutex_);
    for (;;) {
        if (shut_.load() || broken_) {
            return 0;
        }
        // Every record held is read before the socket is: a record without
        // data (a KeyUpdate) may have arrived with a request behind it in the
        // same read, and the socket may have nothing more to say.
        std::optional<std::size_t> got;
        while (SSL_has_pending(ssl_.get()) == 1 || pump_.InputHeld() > 0) {
            // OpenSSL may take a record from the buffer in one call and
            // handle it in the next: a call that did neither waits for more.
            const std::size_t held = pump_.InputHeld();
            const int pending = SSL_has_pending(ssl_.get());
            const std::uint64_t messages = messages_;
            std::size_t read = 0;
            const SslStep step =
                CallSsl(ssl_.get(), [&] { return SSL_read_ex(ssl_.get(), into, n, &read); });
            if (step.Done()) {
                keyUpdates_ = 0;
                got = read;
                break;
            }
            if (step.error != SSL_ERROR_WANT_READ) {
                // A close_notify ends the session cleanly; anything else breaks it.
                broken_ = step.error != SSL_ERROR_ZERO_RETURN;
                return 0;
            }
            if (keyUpdates_ > kMaxKeyUpdatesWithoutData) {
                broken_ = true;
                WarnRuntime(__LINE__, kRead,
                            "Dropped the TLS peer %s: more than %d key updates without data",
                            PeerName().c_str(), kMaxKeyUpdatesWithoutData);
                return 0;
            }
            if (pump_.InputHeld() == held && SSL_has_pending(ssl_.get()) == pending &&
                messages_ == messages) {
                break;  // part of a record: the rest is still in the socket
            }
        }
        // What TLS has to say meanwhile (the answer to a KeyUpdate that asks
        // for one) goes out now, not with the next frame this side sends.
        // OpenSSL itself would send it with this side's next record only.
        if (SSL_get_key_update_type(ssl_.get()) == SSL_KEY_UPDATE_NOT_REQUESTED) {
            CallOpenSsl([&] {
                return SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
                       SSL_do_handshake(ssl_.get()) == 1;
            });
        }
        if (pump_.OutputPending()) {
            lock.Unlock();
            Flush();
            lock.Lock();
        }
        if (got) {
            return got;
        }
        lock.Unlock();
        const Received received = Receive(deadline);
        if (received == Received::kTimedOut) {
            return std::nullopt;
        }
        if (received == Received::kLost) {
            return 0;
        }
        lock.Lock();
    }
}

void TlsChannel::Flush() {
    // Said before the lock is tried: a writer that holds it sees this once
    // it lets go.
    flushWanted_.store(true);
    if (pump_.SenderStalled() || !sendMutex_.try_lock()) {
        return;
    }
    flushWanted_.store(false);
    bool taken = false;
    {
        MutexLock lock(sslMutex_);
        if (!shut_.load()) {
            TakeOutput();
            taken = true;
        }
    }
    if (taken && !outgoing_.empty() && !SendOutput(std::nullopt)) {
        MutexLock lock(sslMutex_);
        broken_ = true;
    }
    sendMutex_.unlock();
}

void TlsChannel::Shutdown() {
    if (shut_.exchange(true)) {
        return;
    }
    // A close_notify if it goes out at once; the peer sees the end either way.
    // A writer stuck on a peer that does not read keeps the send lock: then
    // there is none, and the socket's shutdown below frees that writer.
    if (!pump_.SenderStalled() && sendMutex_.try_lock()) {
        {
            MutexLock lock(sslMutex_);
            if (established_ && !broken_) {
                CallSsl(ssl_.get(), [&] { return SSL_shutdown(ssl_.get()); });
                TakeOutput();
            } else {
                outgoing_.clear();
            }
        }
        pump_.SendNow(outgoing_);
        sendMutex_.unlock();
    }
    pump_.ShutdownSocket();
}

std::string TlsChannel::PeerName() const {
    return subject_.empty() ? peerAddress_ : peerAddress_ + " (" + subject_ + ")";
}

}  // namespace trevik::proglibs::ipc2::detail
