// The TLS context of one side: its certificate and key, the CA it trusts and,
// for a server, the certificate subjects it accepts; the files read for them.
//
// The context knows nothing of the sessions made from it: it sets how peers
// are checked, and each session (tls_channel.h) installs its own callbacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tls_openssl.h"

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

}  // namespace trevik::proglibs::ipc2::detail
