#include "tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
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

#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

// A PEM key file is a few KiB; anything this large is not one.
constexpr off_t kMaxKeyFileBytes = 1024 * 1024;
// A certificate chain or a bundle of CAs (the system's is about 200 KiB).
constexpr off_t kMaxPemFileBytes = 8 * 1024 * 1024;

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
    SslErrors errors;
    UniqueKey key(CallOpenSsl(
        [&]() -> EVP_PKEY* {
            const UniqueBio bio(
                BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
            return bio != nullptr
                       ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                       : nullptr;
        },
        &errors));
    if (key == nullptr) {
        throw std::runtime_error("cannot read the private key \"" + path + "\": " + errors.reason +
                                 " (it must be PEM and not encrypted)");
    }
    return key;
}

// A certificate file's certificates, in their order. When there is none,
// `why` says why the first could not be read ("" when nothing said so).
std::vector<UniqueX509> ReadCertificates(const std::string& pem, std::string& why) {
    std::vector<UniqueX509> certificates;
    const UniqueBio bio(
        CallOpenSsl([&] { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); }));
    while (bio != nullptr) {
        SslErrors errors;
        UniqueX509 certificate(CallOpenSsl(
            [&] {
                return certificates.empty()
                           ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr)
                           : PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
            },
            &errors));
        if (certificate == nullptr) {
            // The end of the file is an error too, for the certificate after the last.
            if (certificates.empty()) {
                why = errors.reason;
            }
            break;
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

std::string TimeText(const ASN1_TIME* time) {
    const UniqueBio bio(CallOpenSsl([] { return BIO_new(BIO_s_mem()); }));
    if (bio == nullptr) {
        return "?";
    }
    CallOpenSsl([&] { return ASN1_TIME_print(bio.get(), time); });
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
    if (CallOpenSsl([&] {
            return X509_check_purpose(
                certificate, server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT, 0);
        }) != 1) {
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
    CallOpenSsl([&] { return X509_check_purpose(certificate, -1, 0); });
}

// What the loading of `file` (`what` it holds) failed on.
std::runtime_error CannotLoad(const std::string& what, const std::string& file,
                              const std::string& why) {
    return std::runtime_error("cannot load " + what + " \"" + file + "\": " + why);
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::Make(Role role, const TlsSettings& settings) {
    const char* const missing = settings.certificateFile.empty() ? "certificate (IPC2_TLS_CERT)"
                                : settings.keyFile.empty()       ? "private key (IPC2_TLS_KEY)"
                                : settings.caFile.empty()        ? "CA (IPC2_TLS_CA)"
                                                                 : nullptr;
    if (missing != nullptr) {
        throw std::runtime_error(std::string("no TLS ") + missing + " file is configured");
    }
    SslErrors errors;
    UniqueSslContext owned(CallOpenSsl([] { return SSL_CTX_new(TLS_method()); }, &errors));
    if (owned == nullptr) {
        throw std::runtime_error("cannot make a TLS context: " + errors.reason);
    }
    SSL_CTX* const context = owned.get();
    const auto fail = [](const std::string& why) { throw std::runtime_error(why); };
    CallOpenSsl([&] {
        return SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) &
               SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    });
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
        std::string why;
        const std::vector<UniqueX509> chain =
            ReadCertificates(ReadPemFile(file, "the certificate", false, kMaxPemFileBytes,
                                         [](const struct stat&) {}),
                             why);
        if (chain.empty()) {
            throw CannotLoad("the certificate", file, why);
        }
        if (const std::string unfit = UnfitOwnCertificate(chain.front().get(), role);
            !unfit.empty()) {
            throw std::runtime_error("the certificate \"" + file + "\" " + unfit);
        }
        ownSubject = SubjectOf(chain.front().get());
        if (CallOpenSsl([&] { return SSL_CTX_use_certificate(context, chain.front().get()); },
                        &errors) != 1) {
            throw CannotLoad("the certificate", file, errors.reason);
        }
        for (std::size_t i = 1; i < chain.size(); ++i) {
            DecodeExtensionsNow(chain[i].get());
            if (CallOpenSsl([&] { return SSL_CTX_add1_chain_cert(context, chain[i].get()); },
                            &errors) != 1) {
                throw CannotLoad("the certificate", file, errors.reason);
            }
        }
    }
    UniqueKey key;
    try {
        key = LoadPrivateKey(settings.keyFile);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    const bool keyFits = CallOpenSsl(
        [&] {
            return SSL_CTX_use_PrivateKey(context, key.get()) == 1 &&
                   SSL_CTX_check_private_key(context) == 1;
        },
        &errors);
    key.reset();
    if (!keyFits) {
        fail("the private key \"" + settings.keyFile + "\" does not belong to the certificate \"" +
             settings.certificateFile + "\": " + errors.reason);
    }
    // The CA file may be a link, as the system's certificate folders are.
    std::vector<UniqueX509> authorities;
    std::string why;
    try {
        authorities = ReadCertificates(ReadPemFile(settings.caFile, "the CA certificates", true,
                                                   kMaxPemFileBytes, [](const struct stat&) {}),
                                       why);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    if (authorities.empty()) {
        throw CannotLoad("the CA certificates", settings.caFile,
                         why.empty() ? std::string("no certificate in it") : why);
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const UniqueX509& authority : authorities) {
        DecodeExtensionsNow(authority.get());
        if (!CallOpenSsl(
                [&] {
                    return X509_STORE_add_cert(store, authority.get()) == 1 &&
                           (role != Role::kServer ||
                            SSL_CTX_add_client_CA(context, authority.get()) == 1);
                },
                &errors)) {
            throw CannotLoad("the CA certificates", settings.caFile, errors.reason);
        }
    }
    authorities.clear();
    // The mode only: each session installs its own check (tls_channel.h).
    if (role == Role::kServer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        static const unsigned char kSessionContext[] = "ipc2";
        CallOpenSsl([&] {
            return SSL_CTX_set_session_id_context(context, kSessionContext,
                                                  sizeof kSessionContext - 1);
        });
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    return std::shared_ptr<const TlsContext>(new TlsContext(
        role, std::move(owned),
        role == Role::kServer ? settings.allowedSubjects : std::vector<std::string>{},
        std::move(ownSubject)));
}

bool TlsContext::SubjectAllowed(const std::string& subject) const {
    return allowedSubjects_.empty() || std::find(allowedSubjects_.begin(), allowedSubjects_.end(),
                                                 subject) != allowedSubjects_.end();
}

}  // namespace trevik::proglibs::ipc2::detail
