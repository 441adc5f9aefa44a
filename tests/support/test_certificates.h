// Certificates for tests of the TLS transport, made at run time: a CA, another
// CA that nobody trusts, and certificates signed by either, as PEM files in a
// private folder of their own (keys mode 0600). EC P-256 keys, so that making
// them takes milliseconds.
#pragma once

#include <string>
#include <vector>

namespace specdbi_test {

struct CertificateFiles {
    std::string certificate;
    std::string key;
};

struct CertificateSpec {
    std::string commonName;          // also names the files
    std::vector<std::string> hosts;  // subject alternative names: IP addresses or DNS names
    bool server = false;             // for server authentication, else for client authentication
    bool otherCa = false;            // signed by the CA that nobody trusts
    bool expired = false;            // valid until yesterday only
    bool notYetValid = false;        // valid from tomorrow only
};

class TestCertificates {
  public:
    TestCertificates();   // makes the folder and both CAs
    ~TestCertificates();  // removes the folder and everything in it
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& Folder() const { return folder_; }
    const std::string& CaFile() const { return ca_.certificate; }
    const std::string& OtherCaFile() const { return otherCa_.certificate; }

    CertificateFiles Make(const CertificateSpec& spec);
    // The subject of a certificate of `Make`, as the transport compares it.
    static std::string Subject(const std::string& commonName);

  private:
    struct Authority;
    CertificateFiles MakeCa(const std::string& name, Authority*& made);

    std::string folder_;
    CertificateFiles ca_;
    CertificateFiles otherCa_;
    Authority* trusted_ = nullptr;
    Authority* untrusted_ = nullptr;
};

}  // namespace specdbi_test
