/*
 * Builds two self-signed CAs and leaf certificates signed by either of them, and writes each one
 * as a PEM certificate and key in a fresh folder under /tmp. The constructor makes the folder
 * before the CAs, because MakeCa writes into it; Make then signs with one of the two authorities,
 * whose keys stay in memory until the destructor. Both paths share NewCertificate, AddExtension
 * and WriteFiles, and sign only after the last extension, since the signature covers them all. A
 * step that fails its Check throws std::runtime_error.
 */
#include "test_certificates.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace specdbi_test {

namespace {

constexpr const char* kOrganisation = "ipc2 tests";
// In seconds, the unit X509_gmtime_adj takes: 30 days come to 2592000.
constexpr long kDay = 24 * 60 * 60;

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making test certificates: ") + what);
    }
}

// For a self-signed certificate, `issuer` is the certificate itself. Both go into the context
// because values such as "hash" and "keyid:always" are computed from them rather than spelled out
// in `value`.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "an extension");
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(extension);
}

FILE* OpenPrivate(const std::string& path) {
    // The mode is given at creation, so a new key file is at no moment readable by other users.
    // O_TRUNC lets a repeated name replace the earlier contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "a file");
    FILE* file = ::fdopen(fd, "w");
    Check(file != nullptr, "a file");
    return file;
}

void WriteFiles(const CertificateFiles& files, X509* certificate, EVP_PKEY* key) {
    FILE* out = OpenPrivate(files.certificate);
    Check(PEM_write_X509(out, certificate) == 1, "a certificate file");
    std::fclose(out);
    out = OpenPrivate(files.key);
    Check(PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "a key file");
    std::fclose(out);
}

// A certificate of `key` for `commonName`, valid over the days given.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long fromDays, long toDays) {
    static long serial = 1;
    X509* certificate = X509_new();
    Check(certificate != nullptr, "a certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // The start lies an hour early, so a certificate from day 0 is valid at once even for a clock
    // slightly behind; from day 2 it starts in 47 hours.
    X509_gmtime_adj(X509_getm_notBefore(certificate), fromDays * kDay - 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), toDays * kDay);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The caller owns the result and must still set the issuer name, add extensions and sign.
    return certificate;
}

}  // namespace

// Owns its key and certificate. Both free functions accept null, so a half-filled Authority can be
// deleted.
struct TestCertificates::Authority {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    ~Authority() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

TestCertificates::TestCertificates() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/ipc2-tls-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    Check(made != nullptr, "a folder");
    folder_ = made;
    ca_ = MakeCa("ipc2 test CA", trusted_);
    otherCa_ = MakeCa("ipc2 untrusted CA", untrusted_);
}

TestCertificates::~TestCertificates() {
    delete trusted_;
    delete untrusted_;
    // Tests keep runtime folders of their servers here too.
    ::nftw(
        folder_.c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return std::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

CertificateFiles TestCertificates::MakeCa(const std::string& name, Authority*& made) {
    made = new Authority;
    made->key = EVP_EC_gen("P-256");
    Check(made->key != nullptr, "a key");
    made->certificate = NewCertificate(made->key, name, 0, 30);
    X509* certificate = made->certificate;
    // Issuer and subject are the same name, which makes this a root.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Make needs this identifier: "keyid:always" in a leaf copies it from the issuer and fails if
    // there is none.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    Check(X509_sign(certificate, made->key, EVP_sha256()) > 0, "signing");
    std::string file = name;
    for (char& c : file) {
        c = c == ' ' ? '-' : c;
    }
    const CertificateFiles files{folder_ + "/" + file + ".crt", folder_ + "/" + file + ".key"};
    WriteFiles(files, certificate, made->key);
    return files;
}

CertificateFiles TestCertificates::Make(const CertificateSpec& spec) {
    const Authority& issuer = spec.otherCa ? *untrusted_ : *trusted_;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "a key");
    // `expired` wins if both flags are set. Its range ended 24 hours ago.
    X509* certificate = spec.expired       ? NewCertificate(key, spec.commonName, -30, -1)
                        : spec.notYetValid ? NewCertificate(key, spec.commonName, 2, 30)
                                           : NewCertificate(key, spec.commonName, 0, 30);
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer.certificate));
    AddExtension(certificate, issuer.certificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, issuer.certificate, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate, issuer.certificate, NID_ext_key_usage,
                 spec.server ? "serverAuth" : "clientAuth");
    AddExtension(certificate, issuer.certificate, NID_subject_key_identifier, "hash");
    AddExtension(certificate, issuer.certificate, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const std::string& host : spec.hosts) {
        const bool ip = host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
                        host.find_first_of(".:") != std::string::npos;
        names.append(names.empty() ? "" : ",").append(ip ? "IP:" : "DNS:").append(host);
    }
    if (!names.empty()) {
        AddExtension(certificate, issuer.certificate, NID_subject_alt_name, names);
    }
    // Signed with the CA's key, not the leaf's own `key`.
    Check(X509_sign(certificate, issuer.key, EVP_sha256()) > 0, "signing");
    const CertificateFiles files{folder_ + "/" + spec.commonName + ".crt",
                                 folder_ + "/" + spec.commonName + ".key"};
    WriteFiles(files, certificate, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

// The name is built as O, then CN; this text form lists the last entry first, as in
// "CN=client,O=ipc2 tests".
std::string TestCertificates::Subject(const std::string& commonName) {
    return "CN=" + commonName + ",O=" + kOrganisation;
}

}  // namespace specdbi_test
