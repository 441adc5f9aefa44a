// What either side of a TLS connection says when the other refuses it, or
// when it refuses the other: the words for the TLS alerts about certificates,
// and the server's refusal of a certificate subject it does not allow.
//
// A subject is checked once the TLS handshake is through, so its refusal is
// no alert but the runtime's own (a kRefused frame, frame.h) sent in the TLS
// session; its code lets a client word it as it words the alerts. A peer that
// fails the TLS handshake itself learns only what the TLS library's alert says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2::detail {

// Whether the peer's alert `alert` is about this side's certificate.
bool IsCertificateAlert(int alert);

// The server's account of the client's alert `alert` about its certificate.
std::string ClientRefusalText(int alert);

// The client's account of the alert `alert` of the server at `address`
// about this client's certificate, whose subject is `ownSubject`.
std::string ServerRefusalText(int alert, const std::string& address, const std::string& ownSubject);
// The same for a server that does not allow this client's subject.
std::string SubjectRefusalText(const std::string& address, const std::string& ownSubject);

// The server's reason for a subject it does not allow.
inline constexpr const char* kSubjectNotAllowed =
    "its certificate subject is not among the allowed subjects";

// The whole kRefused frame (header and payload) refusing `subject`.
std::vector<std::uint8_t> SubjectRefusalFrame(const std::string& subject);
// Whether `bytes` open with a kRefused frame that refuses a subject; false
// too while they hold less than the whole frame.
bool IsSubjectRefusal(std::span<const std::uint8_t> bytes);

}  // namespace trevik::proglibs::ipc2::detail
