#include "tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "report.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRead = "trevik::proglibs::ipc2::Connection::Receive";

// One TLS record holds up to 16 KiB; a frame that fits is sent as one.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Plaintext sealed at a time, so that the ciphertext buffers stay this small
// however large a frame is.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Ciphertext read from the socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// A PEM key file is a few KiB; anything this large is not one.
constexpr off_t kMaxKeyFileBytes = 1024 * 1024;
// A certificate chain or a bundle of CAs (the system's is about 200 KiB).
constexpr off_t kMaxPemFileBytes = 8 * 1024 * 1024;

// The reason of the oldest error in this thread's OpenSSL queue; empties it.
// `alert` becomes the TLS alert that the peer sent, when one is queued.
std::string QueuedReason(int* alert = nullptr) {
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        const int number = ERR_GET_REASON(code);
        if (alert != nullptr && *alert < 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
            number >= SSL_AD_REASON_OFFSET && number < SSL_AD_REASON_OFFSET + 256) {
            *alert = number - SSL_AD_REASON_OFFSET;
        }
        if (!reason.empty()) {
            continue;
        }
        if (const char* text = ERR_reason_error_string(code)) {
            reason = text;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            reason = buffer;
        }
    }
    return reason;
}

std::string SubjectOf(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    const UniqueBio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return {};
    }
    // RFC 2253 escapes control and non-ASCII characters, so the text is safe
    // to trace whatever the peer put in its certificate.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// Never asks for a passphrase: an encrypted key fails to load instead of
// prompting on the terminal of a server.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

// A PEM file's bytes. The file is opened without blocking and, unless
// `followLink`, not through a symbolic link, and refused unless it is a
// regular file before a byte is read: a FIFO in its place cannot hold the
// process. `check` may refuse it by its status first.
template <class Check>
std::string ReadPemFile(const std::string& path, const std::string& what, bool followLink,
                        off_t maxBytes, Check check) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.Valid()) {
        const int error = errno;
        if (error == ELOOP && !followLink) {
            throw std::runtime_error(what + " \"" + path +
                                     "\" is a symbolic link; name the file itself");
        }
        // Certificates keep the wording of their other load failures.
        const char* const cannot = what == "the private key" ? "cannot open " : "cannot load ";
        throw std::runtime_error(cannot + what + " \"" + path + "\": " + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error(what + " \"" + path + "\" is not a regular file");
    }
    check(info);
    if (info.st_size > maxBytes) {
        throw std::runtime_error(what + " \"" + path + "\" is too large to be one");
    }
    std::string pem(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t held = 0;
    while (held < pem.size()) {
        const ssize_t got =
            Uninterrupted([&] { return ::read(fd.Get(), pem.data() + held, pem.size() - held); });
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    pem.resize(held);
    return pem;
}

// Wipes a key's PEM text when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

UniqueKey LoadPrivateKey(const std::string& path) {
    SecretText pem{
        ReadPemFile(path, "the private key", false, kMaxKeyFileBytes, [&](const struct stat& info) {
            // As ssh does: a key that anyone but its owner may touch is no secret.
            if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o",
                              static_cast<unsigned>(info.st_mode & 07777));
                throw std::runtime_error("the private key \"" + path +
                                         "\" may be read or changed by group or others (mode " +
                                         mode + "); allow its owner only (chmod 600)");
            }
            // Another user's key is not this process's to use, even where it
            // may read it (as root may every file).
            const uid_t self = ::geteuid();
            if (info.st_uid != self) {
                throw std::runtime_error("the private key \"" + path + "\" belongs to uid " +
                                         std::to_string(info.st_uid) + ", not to uid " +
                                         std::to_string(self) +
                                         " that uses it; a key must belong to its user");
            }
        })};
    const UniqueBio bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
    UniqueKey key(bio != nullptr
                      ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                      : nullptr);
    if (key == nullptr) {
        const std::string reason = QueuedReason();
        throw std::runtime_error("cannot read the private key \"" + path + "\": " + reason +
                                 " (it must be PEM and not encrypted)");
    }
    return key;
}

// A certificate file's certificates, in their order.
std::vector<UniqueX509> ReadCertificates(const std::string& pem) {
    std::vector<UniqueX509> certificates;
    const UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio != nullptr) {
        UniqueX509 certificate(
            certificates.empty() ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr)
                                 : PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
        if (certificate == nullptr) {
            break;
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

std::string TimeText(const ASN1_TIME* time) {
    const UniqueBio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return "?";
    }
    ASN1_TIME_print(bio.get(), time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// Empty when this side's own certificate is fit to present now; otherwise why not.
std::string UnfitOwnCertificate(X509* certificate, TlsContext::Role role) {
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
        return "has expired (valid until " + TimeText(X509_get0_notAfter(certificate)) + ")";
    }
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
        return "is not valid yet (valid from " + TimeText(X509_get0_notBefore(certificate)) + ")";
    }
    const bool server = role == TlsContext::Role::kServer;
    if (X509_check_purpose(certificate, server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT,
                           0) != 1) {
        return server ? "is not for a TLS server (its extended key usage lacks serverAuth)"
                      : "is not for a TLS client (its extended key usage lacks clientAuth)";
    }
    return {};
}

// OpenSSL decodes a certificate's extensions on its first use and keeps them
// in it. A certificate of the context is shared by every handshake: decoded
// here, before the context is, the handshakes only read it. Left to the first
// handshakes, one fills it while others read it past a lock-free check whose
// ordering ThreadSanitizer cannot see inside OpenSSL, which it reports as a
// race. A certificate whose extensions do not decode fails verification later
// as it would have.
void DecodeExtensionsNow(X509* certificate) {
    X509_check_purpose(certificate, -1, 0);
    ERR_clear_error();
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
    UniqueSslContext owned(SSL_CTX_new(TLS_method()));
    if (owned == nullptr) {
        throw std::runtime_error("cannot make a TLS context: " + QueuedReason());
    }
    SSL_CTX* const context = owned.get();
    const auto fail = [](const std::string& why) { throw std::runtime_error(why); };
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    // Every connection authenticates afresh: no session is kept or resumed.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);

    // Every file is read here, through ReadPemFile, never by OpenSSL's own
    // fopen, which would follow links and wait on a FIFO.
    std::string ownSubject;
    {
        const std::string& file = settings.certificateFile;
        const std::vector<UniqueX509> chain = ReadCertificates(ReadPemFile(
            file, "the certificate", false, kMaxPemFileBytes, [](const struct stat&) {}));
        if (chain.empty()) {
            throw std::runtime_error("cannot load the certificate \"" + file +
                                     "\": " + QueuedReason());
        }
        ERR_clear_error();
        if (const std::string unfit = UnfitOwnCertificate(chain.front().get(), role);
            !unfit.empty()) {
            throw std::runtime_error("the certificate \"" + file + "\" " + unfit);
        }
        ownSubject = SubjectOf(chain.front().get());
        if (SSL_CTX_use_certificate(context, chain.front().get()) != 1) {
            throw std::runtime_error("cannot load the certificate \"" + file +
                                     "\": " + QueuedReason());
        }
        for (std::size_t i = 1; i < chain.size(); ++i) {
            DecodeExtensionsNow(chain[i].get());
            if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) {
                throw std::runtime_error("cannot load the certificate \"" + file +
                                         "\": " + QueuedReason());
            }
        }
    }
    UniqueKey key;
    try {
        key = LoadPrivateKey(settings.keyFile);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    const bool keyTaken = SSL_CTX_use_PrivateKey(context, key.get()) == 1;
    key.reset();
    if (!keyTaken || SSL_CTX_check_private_key(context) != 1) {
        fail("the private key \"" + settings.keyFile + "\" does not belong to the certificate \"" +
             settings.certificateFile + "\": " + QueuedReason());
    }
    // The CA file may be a link, as the system's certificate folders are.
    std::vector<UniqueX509> authorities;
    try {
        authorities = ReadCertificates(ReadPemFile(settings.caFile, "the CA certificates", true,
                                                   kMaxPemFileBytes, [](const struct stat&) {}));
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    if (authorities.empty()) {
        fail("cannot load the CA certificates \"" + settings.caFile + "\": " +
             (ERR_peek_error() != 0 ? QueuedReason() : std::string("no certificate in it")));
    }
    ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const UniqueX509& authority : authorities) {
        DecodeExtensionsNow(authority.get());
        if (X509_STORE_add_cert(store, authority.get()) != 1 ||
            (role == Role::kServer && SSL_CTX_add_client_CA(context, authority.get()) != 1)) {
            fail("cannot load the CA certificates \"" + settings.caFile + "\": " + QueuedReason());
        }
    }
    authorities.clear();
    if (role == Role::kServer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           &TlsChannel::Verify);
        static const unsigned char kSessionContext[] = "ipc2";
        SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
        if (!settings.allowedSubjects.empty()) {
            SSL_CTX_set_keylog_callback(context, &TlsChannel::KeyLog);
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsChannel::Verify);
    }
    SSL_CTX_set_msg_callback(context, &TlsChannel::Message);
    ERR_clear_error();
    return std::shared_ptr<const TlsContext>(new TlsContext(
        role, std::move(owned),
        role == Role::kServer ? settings.allowedSubjects : std::vector<std::string>{},
        std::move(ownSubject)));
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
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) & ~O_NONBLOCK);
    UniqueBio input(ssl_ != nullptr ? BIO_new(BIO_s_mem()) : nullptr);
    UniqueBio output(input != nullptr ? BIO_new(BIO_s_mem()) : nullptr);
    if (output == nullptr) {
        broken_ = true;
        failure_ = "cannot make a TLS session: " + QueuedReason();
        return;
    }
    // An empty input buffer means "more to come", never the end.
    BIO_set_mem_eof_return(input.get(), -1);
    BIO_set_mem_eof_return(output.get(), -1);
    input_ = input.release();
    output_ = output.release();
    SSL_set_bio(ssl_.get(), input_, output_);
    SSL_set_ex_data(ssl_.get(), ChannelIndex(), this);
    incoming_.resize(kReadChunk);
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
        failure_ = RefusalOf(alert_);
    }
    if (done && denied_) {
        // Verify let the handshake finish so that this alert, which no
        // certificate error of OpenSSL's maps to, can say why.
        SendAccessDenied();
    }
    OPENSSL_cleanse(serverSecret_.data(), serverSecret_.size());
    serverSecret_.clear();
    if (denied_) {
        MutexLock lock(sslMutex_);
        broken_ = true;
        established_ = false;
        return false;
    }
    return done;
}

bool TlsChannel::Connect(const std::string& host, Deadline deadline) {
    if (Broken()) {
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // The host must be in the subjectAltName: a common name never stands in for it.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool named = IsIpAddress(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                                 SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    if (!named) {
        failure_ = "cannot check the server's certificate for \"" + host + "\"";
        ERR_clear_error();
        return false;
    }
    SSL_set_connect_state(ssl_.get());
    // In TLS 1.3 the client finishes its handshake before the server has
    // checked the client's certificate; the server's verdict comes with its
    // first record, which the runtime's handshake then reads.
    const bool done = Drive([this] { return SSL_do_handshake(ssl_.get()); }, deadline,
                            "no TLS handshake in time") &&
                      Drive(
                          [this] {
                              char byte = 0;
                              std::size_t got = 0;
                              return SSL_peek_ex(ssl_.get(), &byte, 1, &got);
                          },
                          deadline, "the server said nothing in time after the TLS handshake");
    if (!done && refusedByPeer_) {
        failure_ = RefusalBy(alert_);
    }
    return done;
}

std::string TlsChannel::RefusalOf(int alert) {
    std::string text = std::string("TLS alert \"") + SSL_alert_desc_string_long(alert) + "\"";
    switch (alert) {
        case SSL_AD_BAD_CERTIFICATE:
            return text + " (does it name the host the client dialled in its subjectAltName?)";
        case SSL_AD_UNKNOWN_CA:
            return text + " (the client does not trust the CA that signed it)";
        case SSL_AD_CERTIFICATE_EXPIRED:
            return text + " (expired or not yet valid by the client's clock)";
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
            return text + " (does its extended key usage allow serverAuth?)";
        default:
            return text;
    }
}

std::string TlsChannel::RefusalBy(int alert) const {
    const std::string server = "the server at " + peerAddress_;
    const std::string own = "\"" + context_->OwnSubject() + "\"";
    switch (alert) {
        case SSL_AD_ACCESS_DENIED:
            return server + " does not accept this client's certificate subject " + own +
                   " (not in its allowed subjects)";
        case SSL_AD_UNKNOWN_CA:
            return server + " does not trust the CA of this client's certificate " + own +
                   " (it is not signed by a CA in the server's IPC2_TLS_CA)";
        case SSL_AD_CERTIFICATE_EXPIRED:
            return server + " finds this client's certificate " + own +
                   " expired or not yet valid (check its dates and the clocks of both machines)";
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
            return server + " does not accept this client's certificate " + own +
                   " for a client (its extended key usage lacks clientAuth)";
        case SSL_AD_CERTIFICATE_REQUIRED:
            return server + " requires a client certificate, and this client sent none";
        default:
            return server + " refused this client's certificate " + own + " (TLS alert \"" +
                   SSL_alert_desc_string_long(alert) + "\")";
    }
}

template <class Step>
bool TlsChannel::Drive(Step step, Deadline deadline, const char* timeoutText) {
    // Only this thread uses the channel yet; the locks keep the helpers' rules.
    for (;;) {
        int result = 0;
        int error = SSL_ERROR_NONE;
        {
            MutexLock send(sendMutex_);
            {
                MutexLock lock(sslMutex_);
                ERR_clear_error();
                result = step();
                error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
                if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
                    Fail(error);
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
    std::string reason = QueuedReason(&alert_);
    // A peer's alert about a certificate, where this side's was the one sent.
    switch (alert_) {
        case SSL_AD_HANDSHAKE_FAILURE:
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_CERTIFICATE_REQUIRED:
            refusedByPeer_ = failure_.empty();
            break;
        default:
            break;
    }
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
        channel->failure_ = "its certificate subject is not among the allowed subjects";
        if (channel->serverSecret_.empty()) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        // Refused with access_denied once the handshake is over (Accept).
        channel->denied_ = true;
    }
    return 1;
}

void TlsChannel::Message(int write, int, int type, const void* bytes, std::size_t n, SSL* ssl,
                         void*) {
    auto* channel = static_cast<TlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex()));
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

void TlsChannel::KeyLog(const SSL* ssl, const char* line) {
    static constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
    auto* channel = static_cast<TlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex()));
    const std::string_view text(line);
    if (channel == nullptr || text.substr(0, kLabel.size()) != kLabel) {
        return;
    }
    // "LABEL CLIENT_RANDOM SECRET", both in hex.
    const std::size_t space = text.find(' ', kLabel.size());
    if (space == std::string_view::npos) {
        return;
    }
    const std::string_view hex = text.substr(space + 1);
    std::vector<unsigned char> secret;
    for (std::size_t i = 0; i + 1 < hex.size() && secret.size() < EVP_MAX_MD_SIZE; i += 2) {
        const auto nibble = [](char c) {
            return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
        };
        secret.push_back(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    channel->serverSecret_ = std::move(secret);
}

namespace {

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(const EVP_MD* digest, const std::vector<unsigned char>& secret,
                 std::string_view label, unsigned char* out, std::size_t n) {
    // Length (2 bytes), "tls13 " and the label with its length byte, and an
    // empty context (its length byte 0).
    static constexpr std::string_view kPrefix = "tls13 ";
    unsigned char info[2 + 1 + 32 + 1] = {};
    if (kPrefix.size() + label.size() > 32) {
        return false;
    }
    std::size_t size = 0;
    info[size++] = static_cast<unsigned char>(n >> 8);
    info[size++] = static_cast<unsigned char>(n & 0xff);
    info[size++] = static_cast<unsigned char>(kPrefix.size() + label.size());
    std::memcpy(info + size, kPrefix.data(), kPrefix.size());
    size += kPrefix.size();
    std::memcpy(info + size, label.data(), label.size());
    size += label.size();
    info[size++] = 0;
    const std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>> owned(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    EVP_PKEY_CTX* const kdf = owned.get();
    std::size_t length = n;
    const bool ok =
        kdf != nullptr && EVP_PKEY_derive_init(kdf) == 1 &&
        EVP_PKEY_CTX_set_hkdf_mode(kdf, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(kdf, digest) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(kdf, secret.data(), static_cast<int>(secret.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(kdf, info, static_cast<int>(size)) == 1 &&
        EVP_PKEY_derive(kdf, out, &length) == 1 && length == n;
    return ok;
}

}  // namespace

void TlsChannel::SendAccessDenied() {
    // The first record the server seals with its application traffic key
    // (no session tickets are sent, so nothing came before): sequence 0.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    const EVP_CIPHER* aead = nullptr;
    const EVP_MD* digest = nullptr;
    std::size_t keySize = 0;
    switch (cipher != nullptr ? SSL_CIPHER_get_protocol_id(cipher) : 0) {
        case 0x1301:
            aead = EVP_aes_128_gcm();
            digest = EVP_sha256();
            keySize = 16;
            break;
        case 0x1302:
            aead = EVP_aes_256_gcm();
            digest = EVP_sha384();
            keySize = 32;
            break;
        case 0x1303:
            aead = EVP_chacha20_poly1305();
            digest = EVP_sha256();
            keySize = 32;
            break;
        default:
            return;  // the client sees the connection end instead
    }
    constexpr std::size_t kNonce = 12;
    constexpr std::size_t kTag = 16;
    unsigned char key[32];
    unsigned char nonce[kNonce];
    // Fatal alert access_denied, then the inner content type "alert".
    const unsigned char plain[] = {2, SSL_AD_ACCESS_DENIED, SSL3_RT_ALERT};
    unsigned char record[5 + sizeof plain + kTag] = {
        SSL3_RT_APPLICATION_DATA, 3, 3, 0, static_cast<unsigned char>(sizeof plain + kTag)};
    bool sealed = serverSecret_.size() == static_cast<std::size_t>(EVP_MD_get_size(digest)) &&
                  ExpandLabel(digest, serverSecret_, "key", key, keySize) &&
                  ExpandLabel(digest, serverSecret_, "iv", nonce, kNonce);
    const std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>> owned(
        sealed ? EVP_CIPHER_CTX_new() : nullptr);
    EVP_CIPHER_CTX* const seal = owned.get();
    int written = 0;
    sealed = seal != nullptr && EVP_EncryptInit_ex(seal, aead, nullptr, key, nonce) == 1 &&
             EVP_EncryptUpdate(seal, nullptr, &written, record, 5) == 1 &&
             EVP_EncryptUpdate(seal, record + 5, &written, plain, sizeof plain) == 1 &&
             EVP_EncryptFinal_ex(seal, record + 5 + written, &written) == 1 &&
             EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, kTag, record + 5 + sizeof plain) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(nonce, sizeof nonce);
    ERR_clear_error();
    if (sealed) {
        ::send(fd_.Get(), record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

TlsChannel::Received TlsChannel::Receive(Deadline deadline) {
    if (shut_.load()) {
        return Received::kLost;
    }
    // A peer that says nothing at all is given less time than one under way.
    const Deadline until = firstByte_ && !heard_.load() && (!deadline || *firstByte_ < *deadline)
                               ? firstByte_
                               : deadline;
    const std::optional<std::size_t> got =
        detail::ReadSome(fd_.Get(), incoming_.data(), incoming_.size(), until);
    if (!got) {
        return Received::kTimedOut;
    }
    if (*got == 0) {
        return Received::kLost;
    }
    heard_.store(true);
    MutexLock lock(sslMutex_);
    BIO_write(input_, incoming_.data(), static_cast<int>(*got));
    return Received::kBytes;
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

bool TlsChannel::SendOutput(Deadline deadline, WriteStall* stall) {
    const std::uint8_t* at = outgoing_.data();
    std::size_t left = outgoing_.size();
    // With a deadline (the handshake), a peer that does not read cannot hold
    // this thread past it; with a write timeout (the server's replies), not
    // longer than that without taking a byte.
    const bool timed = !deadline && stall == nullptr && writeTimeout_.count() > 0;
    const int flags = MSG_NOSIGNAL | (deadline || stall != nullptr || timed ? MSG_DONTWAIT : 0);
    while (left > 0) {
        const ssize_t sent = Uninterrupted([&] { return ::send(fd_.Get(), at, left, flags); });
        if (sent > 0) {
            at += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitReady(fd_.Get(), POLLOUT, deadline) > 0) {
                continue;
            }
        }
        if (sent < 0 && timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = WaitReady(fd_.Get(), POLLOUT, DeadlineAfter(writeTimeout_));
            if (ready > 0) {
                continue;
            }
            if (ready == 0) {
                writeTimedOut_.store(true);
            }
            return false;
        }
        if (sent < 0 && !deadline && stall != nullptr &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writerStalled_.store(true);
            stall->WhileStalled(*this);
            writerStalled_.store(false);
            continue;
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
        MutexLock send(sendMutex_);
        {
            MutexLock lock(sslMutex_);
            if (shut_.load() || broken_) {
                return false;
            }
            // Into memory, a record at a time: it never waits, and a failure is for good.
            for (std::size_t sealed = 0; sealed < chunk;) {
                ERR_clear_error();
                std::size_t written = 0;
                if (SSL_write_ex(ssl_.get(), bytes + sealed, chunk - sealed, &written) != 1) {
                    broken_ = true;
                    ERR_clear_error();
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
        while (SSL_has_pending(ssl_.get()) == 1 || BIO_ctrl_pending(input_) > 0) {
            // OpenSSL may take a record from the buffer in one call and
            // handle it in the next: a call that did neither waits for more.
            const std::size_t held = BIO_ctrl_pending(input_);
            const int pending = SSL_has_pending(ssl_.get());
            const std::uint64_t messages = messages_;
            ERR_clear_error();
            std::size_t read = 0;
            const int result = SSL_read_ex(ssl_.get(), into, n, &read);
            if (result == 1) {
                keyUpdates_ = 0;
                got = read;
                break;
            }
            const int error = SSL_get_error(ssl_.get(), result);
            if (error != SSL_ERROR_WANT_READ) {
                // A close_notify ends the session cleanly; anything else breaks it.
                broken_ = error != SSL_ERROR_ZERO_RETURN;
                ERR_clear_error();
                return 0;
            }
            if (keyUpdates_ > kMaxKeyUpdatesWithoutData) {
                broken_ = true;
                WarnRuntime(__LINE__, kRead,
                            "Dropped the TLS peer %s: more than %d key updates without data",
                            PeerName().c_str(), kMaxKeyUpdatesWithoutData);
                return 0;
            }
            if (BIO_ctrl_pending(input_) == held && SSL_has_pending(ssl_.get()) == pending &&
                messages_ == messages) {
                break;  // part of a record: the rest is still in the socket
            }
        }
        // What TLS has to say meanwhile (the answer to a KeyUpdate that asks
        // for one) goes out now, not with the next frame this side sends.
        // OpenSSL itself would send it with this side's next record only.
        if (SSL_get_key_update_type(ssl_.get()) == SSL_KEY_UPDATE_NOT_REQUESTED) {
            ERR_clear_error();
            if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
                SSL_do_handshake(ssl_.get());
            }
            ERR_clear_error();
        }
        if (BIO_ctrl_pending(output_) > 0) {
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
    if (writerStalled_.load() || !sendMutex_.try_lock()) {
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
    if (!writerStalled_.load() && sendMutex_.try_lock()) {
        {
            MutexLock lock(sslMutex_);
            if (established_ && !broken_) {
                ERR_clear_error();
                SSL_shutdown(ssl_.get());
                ERR_clear_error();
                TakeOutput();
            } else {
                outgoing_.clear();
            }
        }
        if (!outgoing_.empty()) {
            ::send(fd_.Get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        sendMutex_.unlock();
    }
    ::shutdown(fd_.Get(), SHUT_RDWR);
}

short TlsChannel::WaitFor(short events, Deadline deadline) {
    return PollEvents(fd_.Get(), events, deadline);
}

std::string TlsChannel::PeerName() const {
    return subject_.empty() ? peerAddress_ : peerAddress_ + " (" + subject_ + ")";
}

}  // namespace trevik::proglibs::ipc2::detail
