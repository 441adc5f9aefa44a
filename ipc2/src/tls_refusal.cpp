/*
 * Words the refusal of a certificate for either side, and builds and recognises the frame that
 * refuses a subject. Alerts are picked out by IsCertificateAlert, then worded by ClientRefusalText
 * on the server or ServerRefusalText on the client. A refused subject travels as a frame instead:
 * SubjectRefusalFrame puts a code in it, IsSubjectRefusal looks for that code, and
 * SubjectRefusalText supplies the client's words.
 */
#include "tls_refusal.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "frame.h"
#include "handshake.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

// Subjects are short; a refusal names no more of one than this.
constexpr std::size_t kNamedSubject = 256;

}  // namespace

bool IsCertificateAlert(int alert) {
    switch (alert) {
        // A general alert, which a peer also sends when no common cipher is found; before TLS 1.3
        // it is a server's usual answer to a missing client certificate too.
        case SSL_AD_HANDSHAKE_FAILURE:
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

std::string ClientRefusalText(int alert) {
    std::string text = std::string("TLS alert \"") + SSL_alert_desc_string_long(alert) + "\"";
    switch (alert) {
        // Put as a question, since a name mismatch is only one of the causes of this alert.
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

std::string ServerRefusalText(int alert, const std::string& address,
                              const std::string& ownSubject) {
    const std::string server = "the server at " + address;
    const std::string own = "\"" + ownSubject + "\"";
    switch (alert) {
        case SSL_AD_ACCESS_DENIED:  // as a server of an earlier release says it
            // The same words as for a refusal that comes as a frame, so the user reads one message
            // either way.
            return SubjectRefusalText(address, ownSubject);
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
            // Leaves out own, as no certificate was sent that it could describe.
            return server + " requires a client certificate, and this client sent none";
        default:
            return server + " refused this client's certificate " + own + " (TLS alert \"" +
                   SSL_alert_desc_string_long(alert) + "\")";
    }
}

std::string SubjectRefusalText(const std::string& address, const std::string& ownSubject) {
    return "the server at " + address + " does not accept this client's certificate subject \"" +
           ownSubject + "\" (not in its allowed subjects)";
}

// The subject is cut to its first 256 bytes, so one of 300 loses 44, which bounds what a peer's
// certificate can add to the frame. The header's length counts the payload alone, as
// IsSubjectRefusal expects.
std::vector<std::uint8_t> SubjectRefusalFrame(const std::string& subject) {
    // In words too, for a client that knows no code.
    const std::vector<std::uint8_t> payload =
        EncodeRefusal("the certificate subject \"" + subject.substr(0, kNamedSubject) +
                          "\" is not among the server's allowed subjects",
                      RefusalCode::kSubjectNotAllowed);
    const auto header = wire::EncodeHeader(
        wire::Header{static_cast<std::uint32_t>(payload.size()), 0, wire::FrameKind::kRefused});
    std::vector<std::uint8_t> frame(header.size() + payload.size());
    std::copy(header.begin(), header.end(), frame.begin());
    // Relies on wire::kHeaderSize being equal to header.size(); a larger value would make this
    // copy run past the end of frame.
    std::copy(payload.begin(), payload.end(), frame.begin() + wire::kHeaderSize);
    return frame;
}

bool IsSubjectRefusal(std::span<const std::uint8_t> bytes) {
    // DecodeHeader gets a bare pointer and no size, so a whole header must be there first. This
    // also keeps the subtraction below from wrapping.
    if (bytes.size() < wire::kHeaderSize) {
        return false;
    }
    const wire::Header header = wire::DecodeHeader(bytes.data());
    // The order of the tests matters: subspan does not check its bounds, so the length is compared
    // first. A header that announces 100 bytes with 60 after it gives false before the payload is
    // touched. Bytes beyond the frame are ignored.
    return header.kind == wire::FrameKind::kRefused &&
           header.length <= bytes.size() - wire::kHeaderSize &&
           RefusalCodeOf(bytes.subspan(wire::kHeaderSize, header.length)) ==
               RefusalCode::kSubjectNotAllowed;
}

}  // namespace trevik::proglibs::ipc2::detail
