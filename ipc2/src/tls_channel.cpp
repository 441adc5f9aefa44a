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
#include <cstring>
#include <stdexcept>
#include <utility>

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

// One TLS record holds up to 16 KiB; a frame that fits is sent as one.
constexpr std::size_t kRecordBytes = 16 * 1024;
// A PEM key file is a few KiB; anything this large is not one.
constexpr off_t kMaxKeyFileBytes = 1024 * 1024;
// A write that needs to read first waits for the socket in slices this long,
// since the connection's reader may take what arrives.
constexpr auto kWriteReadSlice = std::chrono::milliseconds(10);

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

// A BIO over the socket that writes with MSG_NOSIGNAL: no SIGPIPE ever
// reaches the host from a peer that went away.
int fdOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t sent = ::send(fdOf(bio), data, n, MSG_NOSIGNAL);
        if (sent >= 0) {
            *written = static_cast<std::size_t>(sent);
            return 1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return 0;
    }
}

int SocketRead(BIO* bio, char* into, std::size_t n, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t read = ::recv(fdOf(bio), into, n, 0);
        if (read > 0) {
            *got = static_cast<std::size_t>(read);
            return 1;
        }
        if (read == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return 0;
    }
}

long SocketControl(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_C_GET_FD:
            if (pointer != nullptr) {
                *static_cast<int*>(pointer) = fdOf(bio);
            }
            return fdOf(bio);
        default:
            return 0;
    }
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ipc2 socket");
        BIO_meth_set_write_ex(made, SocketWrite);
        BIO_meth_set_read_ex(made, SocketRead);
        BIO_meth_set_ctrl(made, SocketControl);
        return made;
    }();
    return method;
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
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    // Whole records with one read where the socket has them.
    SSL_CTX_set_read_ahead(context, 1);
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
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        broken_ = true;
        failure_ = "cannot make a TLS session: " + QueuedReason();
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, ChannelIndex(), this);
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
    return Handshake(deadline);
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
    return Handshake(deadline) && AwaitFirstBytes(deadline);
}

bool TlsChannel::Handshake(Deadline deadline) {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            established_ = true;
            return true;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            Fail(error);
            return false;
        }
        const Wait wait = WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (wait != Wait::kReady) {
            timedOut_ = wait == Wait::kTimedOut;
            failure_ = timedOut_ ? "no TLS handshake in time" : "the connection was shut down";
            return false;
        }
    }
}

// In TLS 1.3 the client finishes its handshake before the server has checked
// the client's certificate; the server's verdict comes with its first record.
bool TlsChannel::AwaitFirstBytes(Deadline deadline) {
    for (;;) {
        ERR_clear_error();
        char byte = 0;
        std::size_t got = 0;
        const int result = SSL_peek_ex(ssl_, &byte, 1, &got);
        if (result == 1) {
            return true;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            Fail(error);
            return false;
        }
        const Wait wait = WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (wait != Wait::kReady) {
            timedOut_ = wait == Wait::kTimedOut;
            failure_ = timedOut_ ? "the server said nothing in time after the TLS handshake"
                                 : "the connection was shut down";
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

TlsChannel::Wait TlsChannel::WaitFor(short events, Deadline deadline) {
    for (;;) {
        if (shut_.load()) {
            return Wait::kClosed;
        }
        pollfd wait{fd_, events, 0};
        const int ready = ::poll(&wait, 1, PollTimeout(deadline));
        if (ready > 0) {
            return Wait::kReady;
        }
        if (ready == 0) {
            return Wait::kTimedOut;
        }
        if (errno != EINTR) {
            return Wait::kClosed;
        }
    }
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
        int error = SSL_ERROR_NONE;
        {
            std::lock_guard lock(sslMutex_);
            if (shut_.load() || broken_) {
                return false;
            }
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_, bytes, n, &written);
            if (result == 1) {
                bytes += written;
                n -= written;
                continue;
            }
            error = SSL_get_error(ssl_, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                broken_ = true;
                ERR_clear_error();
                return false;
            }
        }
        const Wait wait = error == SSL_ERROR_WANT_WRITE
                              ? WaitFor(POLLOUT, std::nullopt)
                              : WaitFor(POLLIN, Clock::now() + kWriteReadSlice);
        if (wait == Wait::kClosed) {
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> TlsChannel::ReadSome(std::uint8_t* into, std::size_t n,
                                                Deadline deadline) {
    for (;;) {
        int error = SSL_ERROR_NONE;
        {
            std::lock_guard lock(sslMutex_);
            if (shut_.load() || broken_) {
                return 0;
            }
            ERR_clear_error();
            std::size_t got = 0;
            const int result = SSL_read_ex(ssl_, into, n, &got);
            if (result == 1) {
                return got;
            }
            error = SSL_get_error(ssl_, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // A close_notify ends the session cleanly; anything else breaks it.
                broken_ = error != SSL_ERROR_ZERO_RETURN;
                ERR_clear_error();
                return 0;
            }
        }
        switch (WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            case Wait::kReady:
                break;
            case Wait::kTimedOut:
                return std::nullopt;
            case Wait::kClosed:
                return 0;
        }
    }
}

void TlsChannel::Shutdown() {
    if (shut_.exchange(true)) {
        return;
    }
    {
        // A close_notify if it goes out at once; the peer sees the end either way.
        std::lock_guard lock(sslMutex_);
        if (established_ && !broken_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
}

std::string TlsChannel::PeerName() const {
    return subject_.empty() ? peerAddress_ : peerAddress_ + " (" + subject_ + ")";
}

}  // namespace trevik::proglibs::ipc2::detail
