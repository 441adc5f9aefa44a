#include "tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

// One TLS record holds up to 16 KiB; a frame that fits is sent as one.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Plaintext sealed at a time, so that the ciphertext buffers stay this small
// however large a frame is.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Ciphertext read from the socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// A PEM key file is a few KiB; anything this large is not one.
constexpr off_t kMaxKeyFileBytes = 1024 * 1024;

int PollTimeout(TlsChannel::Deadline deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The reason of the oldest error in this thread's OpenSSL queue; empties it.
std::string QueuedReason() {
    const unsigned long code = ERR_get_error();
    std::string reason;
    if (code != 0) {
        if (const char* text = ERR_reason_error_string(code)) {
            reason = text;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            reason = buffer;
        }
    }
    ERR_clear_error();
    return reason;
}

std::string SubjectOf(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    // RFC 2253 escapes control and non-ASCII characters, so the text is safe
    // to trace whatever the peer put in its certificate.
    X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string subject(data, static_cast<std::size_t>(std::max(size, 0L)));
    BIO_free(bio);
    return subject;
}

// Never asks for a passphrase: an encrypted key fails to load instead of
// prompting on the terminal of a server.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

EVP_PKEY* LoadPrivateKey(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw std::runtime_error("cannot open the private key \"" + path +
                                 "\": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("the private key \"" + path + "\" is not a regular file");
    }
    // As ssh does: a key that anyone but its owner may touch is no secret.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::runtime_error("the private key \"" + path +
                                 "\" may be read or changed by group or others (mode " + mode +
                                 "); allow its owner only (chmod 600)");
    }
    if (info.st_size > kMaxKeyFileBytes) {
        ::close(fd);
        throw std::runtime_error("the private key \"" + path + "\" is too large to be one");
    }
    std::vector<char> pem(static_cast<std::size_t>(info.st_size));
    std::size_t held = 0;
    while (held < pem.size()) {
        const ssize_t got = ::read(fd, pem.data() + held, pem.size() - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    ::close(fd);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(held));
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (key == nullptr) {
        const std::string reason = QueuedReason();
        throw std::runtime_error("cannot read the private key \"" + path + "\": " + reason +
                                 " (it must be PEM and not encrypted)");
    }
    return key;
}

int ChannelIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool IsIpAddress(const std::string& host) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

// ---------------------------------------------------------------- context

std::shared_ptr<const TlsContext> TlsContext::Make(Role role, const TlsSettings& settings) {
    const char* const missing = settings.certificateFile.empty() ? "certificate (IPC2_TLS_CERT)"
                                : settings.keyFile.empty()       ? "private key (IPC2_TLS_KEY)"
                                : settings.caFile.empty()        ? "CA (IPC2_TLS_CA)"
                                                                 : nullptr;
    if (missing != nullptr) {
        throw std::runtime_error(std::string("no TLS ") + missing + " file is configured");
    }
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        throw std::runtime_error("cannot make a TLS context: " + QueuedReason());
    }
    const auto fail = [&](const std::string& why) {
        SSL_CTX_free(context);
        throw std::runtime_error(why);
    };
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    // Every connection authenticates afresh: no session is kept or resumed.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);

    if (SSL_CTX_use_certificate_chain_file(context, settings.certificateFile.c_str()) != 1) {
        fail("cannot load the certificate \"" + settings.certificateFile + "\": " + QueuedReason());
    }
    EVP_PKEY* key = nullptr;
    try {
        key = LoadPrivateKey(settings.keyFile);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    const bool keyTaken = SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    if (!keyTaken || SSL_CTX_check_private_key(context) != 1) {
        fail("the private key \"" + settings.keyFile + "\" does not belong to the certificate \"" +
             settings.certificateFile + "\": " + QueuedReason());
    }
    if (SSL_CTX_load_verify_file(context, settings.caFile.c_str()) != 1) {
        fail("cannot load the CA certificates \"" + settings.caFile + "\": " + QueuedReason());
    }
    if (role == Role::kServer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           &TlsChannel::Verify);
        // Tells clients which CAs count, so one holding several certificates picks right.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile.c_str())) {
            SSL_CTX_set_client_CA_list(context, names);
        }
        static const unsigned char kSessionContext[] = "ipc2";
        SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsChannel::Verify);
    }
    ERR_clear_error();
    return std::shared_ptr<const TlsContext>(new TlsContext(
        role, context,
        role == Role::kServer ? settings.allowedSubjects : std::vector<std::string>{}));
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

bool TlsContext::SubjectAllowed(const std::string& subject) const {
    return allowedSubjects_.empty() || std::find(allowedSubjects_.begin(), allowedSubjects_.end(),
                                                 subject) != allowedSubjects_.end();
}

// ---------------------------------------------------------------- channel

TlsChannel::TlsChannel(int fd, std::shared_ptr<const TlsContext> context, std::string peerAddress)
    : fd_(fd),
      context_(std::move(context)),
      ssl_(SSL_new(context_->Get())),
      peerAddress_(std::move(peerAddress)) {
    // Blocking: the socket is read and written outside the lock, and only a
    // deadline makes a read poll first.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    input_ = ssl_ != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    output_ = input_ != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    if (output_ == nullptr) {
        BIO_free(input_);
        input_ = nullptr;
        broken_ = true;
        failure_ = "cannot make a TLS session: " + QueuedReason();
        return;
    }
    // An empty input buffer means "more to come", never the end.
    BIO_set_mem_eof_return(input_, -1);
    BIO_set_mem_eof_return(output_, -1);
    SSL_set_bio(ssl_, input_, output_);
    SSL_set_ex_data(ssl_, ChannelIndex(), this);
    incoming_.resize(kReadChunk);
}

TlsChannel::~TlsChannel() {
    SSL_free(ssl_);
    ::close(fd_);
}

bool TlsChannel::Accept(Deadline deadline) {
    if (broken_) {
        return false;
    }
    SSL_set_accept_state(ssl_);
    return Drive([this] { return SSL_do_handshake(ssl_); }, deadline, "no TLS handshake in time");
}

bool TlsChannel::Connect(const std::string& host, Deadline deadline) {
    if (broken_) {
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                         : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                                               SSL_set1_host(ssl_, host.c_str()) == 1;
    if (!named) {
        failure_ = "cannot check the server's certificate for \"" + host + "\"";
        ERR_clear_error();
        return false;
    }
    SSL_set_connect_state(ssl_);
    // In TLS 1.3 the client finishes its handshake before the server has
    // checked the client's certificate; the server's verdict comes with its
    // first record, which the runtime's handshake then reads.
    return Drive([this] { return SSL_do_handshake(ssl_); }, deadline, "no TLS handshake in time") &&
           Drive(
               [this] {
                   char byte = 0;
                   std::size_t got = 0;
                   return SSL_peek_ex(ssl_, &byte, 1, &got);
               },
               deadline, "the server said nothing in time after the TLS handshake");
}

template <class Step>
bool TlsChannel::Drive(Step step, Deadline deadline, const char* timeoutText) {
    // Only this thread uses the channel yet; the locks keep the helpers' rules.
    for (;;) {
        int result = 0;
        int error = SSL_ERROR_NONE;
        {
            std::lock_guard send(sendMutex_);
            {
                std::lock_guard lock(sslMutex_);
                ERR_clear_error();
                result = step();
                error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
                if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
                    Fail(error);
                }
                TakeOutput();
            }
            // Also an alert of a failed handshake, so that the peer learns why.
            const bool sent = SendOutput(deadline);
            if (broken_) {
                return false;
            }
            if (!sent) {
                failure_ = "the peer closed the connection";
                return false;
            }
        }
        if (result == 1) {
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

void TlsChannel::Fail(int error) {
    broken_ = true;
    const int saved = errno;
    std::string reason = QueuedReason();
    if (!failure_.empty()) {
        return;  // the certificate check said why, which is the better reason
    }
    if (reason.empty()) {
        reason = error == SSL_ERROR_SYSCALL && saved != 0 ? std::strerror(saved)
                                                          : "the peer closed the connection";
    }
    failure_ = reason;
}

int TlsChannel::Verify(int ok, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* channel =
        ssl != nullptr ? static_cast<TlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex())) : nullptr;
    if (channel == nullptr) {
        return ok;
    }
    if (channel->subject_.empty()) {
        channel->subject_ = SubjectOf(X509_STORE_CTX_get0_cert(store));
    }
    if (ok == 0) {
        if (channel->failure_.empty()) {
            channel->failure_ = std::string("certificate verify failed: ") +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        }
        return 0;
    }
    if (X509_STORE_CTX_get_error_depth(store) == 0 &&
        !channel->context_->SubjectAllowed(channel->subject_)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        channel->failure_ = "its certificate subject is not among the allowed subjects";
        return 0;
    }
    return 1;
}

TlsChannel::Received TlsChannel::Receive(Deadline deadline) {
    for (;;) {
        if (shut_.load()) {
            return Received::kLost;
        }
        if (deadline) {
            pollfd wait{fd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, PollTimeout(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return Received::kTimedOut;
            }
        }
        const ssize_t got = ::recv(fd_, incoming_.data(), incoming_.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Received::kLost;
        }
        std::lock_guard lock(sslMutex_);
        BIO_write(input_, incoming_.data(), static_cast<int>(got));
        return Received::kBytes;
    }
}

void TlsChannel::TakeOutput() {
    outgoing_.clear();
    const std::size_t pending = BIO_ctrl_pending(output_);
    if (pending == 0) {
        return;
    }
    outgoing_.resize(pending);
    const int taken = BIO_read(output_, outgoing_.data(), static_cast<int>(pending));
    outgoing_.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
}

bool TlsChannel::SendOutput(Deadline deadline) {
    const std::uint8_t* at = outgoing_.data();
    std::size_t left = outgoing_.size();
    // With a deadline (the handshake), a peer that does not read cannot hold
    // this thread past it.
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    while (left > 0) {
        const ssize_t sent = ::send(fd_, at, left, flags);
        if (sent > 0) {
            at += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd_, POLLOUT, 0};
            if (::poll(&wait, 1, PollTimeout(deadline)) > 0 || errno == EINTR) {
                continue;
            }
        }
        return false;
    }
    return true;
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
        std::lock_guard send(sendMutex_);
        {
            std::lock_guard lock(sslMutex_);
            if (shut_.load() || broken_) {
                return false;
            }
            // Into memory, a record at a time: it never waits, and a failure is for good.
            for (std::size_t sealed = 0; sealed < chunk;) {
                ERR_clear_error();
                std::size_t written = 0;
                if (SSL_write_ex(ssl_, bytes + sealed, chunk - sealed, &written) != 1) {
                    broken_ = true;
                    ERR_clear_error();
                    return false;
                }
                sealed += written;
            }
            TakeOutput();
        }
        if (!SendOutput(std::nullopt)) {
            return false;
        }
        bytes += chunk;
        n -= chunk;
    }
    return true;
}

std::optional<std::size_t> TlsChannel::ReadSome(std::uint8_t* into, std::size_t n,
                                                Deadline deadline) {
    std::unique_lock lock(sslMutex_);
    for (;;) {
        if (shut_.load() || broken_) {
            return 0;
        }
        // Nothing held, decrypted or not: straight to the socket.
        if (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(input_) > 0) {
            ERR_clear_error();
            std::size_t got = 0;
            const int result = SSL_read_ex(ssl_, into, n, &got);
            if (result == 1) {
                return got;
            }
            const int error = SSL_get_error(ssl_, result);
            if (error != SSL_ERROR_WANT_READ) {
                // A close_notify ends the session cleanly; anything else breaks it.
                broken_ = error != SSL_ERROR_ZERO_RETURN;
                ERR_clear_error();
                return 0;
            }
        }
        lock.unlock();
        const Received received = Receive(deadline);
        if (received == Received::kTimedOut) {
            return std::nullopt;
        }
        if (received == Received::kLost) {
            return 0;
        }
        lock.lock();
    }
}

void TlsChannel::Shutdown() {
    if (shut_.exchange(true)) {
        return;
    }
    // A close_notify if it goes out at once; the peer sees the end either way.
    // A writer stuck on a peer that does not read keeps the send lock: then
    // there is none, and the socket's shutdown below frees that writer.
    std::unique_lock send(sendMutex_, std::try_to_lock);
    if (send.owns_lock()) {
        {
            std::lock_guard lock(sslMutex_);
            if (established_ && !broken_) {
                ERR_clear_error();
                SSL_shutdown(ssl_);
                ERR_clear_error();
                TakeOutput();
            } else {
                outgoing_.clear();
            }
        }
        if (!outgoing_.empty()) {
            ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
}

std::string TlsChannel::PeerName() const {
    return subject_.empty() ? peerAddress_ : peerAddress_ + " (" + subject_ + ")";
}

}  // namespace trevik::proglibs::ipc2::detail
