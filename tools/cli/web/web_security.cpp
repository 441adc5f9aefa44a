/*
 * Decides whether a request may be served and supplies the token, cookie and headers that go with
 * that decision. Gate::Check tests Host, Origin, token and path in that order, and the first
 * failure sets the status. A token may arrive as a parameter or in the cookie: CookieHeader writes
 * the cookie that CookieToken later reads back. The address helpers work on text alone and look up
 * no names.
 */
#include "web_security.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace specdbi_cli::web {

std::string MakeToken() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // A call may fill only part of the buffer or be interrupted, so the loop goes on from got.
        // Any other failure throws, so no token is made from unfilled bytes.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("the kernel's random generator did not answer");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xf];
    }
    return token;
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8080"
    // gives host "[::1]", brackets kept, and port 8080, while "::1:8080" is refused below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']')) {
        return false;  // an IPv6 address goes in brackets
    }
    const std::string digits = text.substr(colon + 1);
    // At most five digits keep std::stoi within int, with 99999 the largest value. The range is
    // checked only after the assignment, so for "h:70000" the result is false but host and port
    // are already overwritten.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    return port <= 65535;
}

Gate::Gate(std::string token, std::vector<std::string> hosts, std::string scheme)
    : token_(std::move(token)), hosts_(std::move(hosts)), scheme_(std::move(scheme)) {}

bool Gate::Matches(const std::string& candidate) const {
    // In constant time, so that the answer's timing tells nothing of the token.
    if (candidate.size() != token_.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token_.size(); ++i) {
        // The xor is 0 only for equal characters, and the or keeps any difference found. Leaving
        // the loop early would make its time depend on where the first difference is.
        difference |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
    }
    return difference == 0;
}

std::string CookieToken(const std::string& cookie) {
    // The "=" is part of the prefix, so a cookie whose name merely begins with kTokenCookie does
    // not match. If the name occurs twice, the first value is taken.
    const std::string name = std::string(kTokenCookie) + "=";
    std::size_t at = 0;
    while (at < cookie.size()) {
        while (at < cookie.size() && (cookie[at] == ' ' || cookie[at] == ';')) {
            ++at;
        }
        const auto end = cookie.find(';', at);
        // Without a further ';' end is npos, and substr cuts the oversized count at the string's
        // end. In "a=1; specdbi_token=ab" the first pair ends at 3, at becomes 4, the space moves
        // it to 5, and "ab" is returned.
        const std::string pair = cookie.substr(at, end - at);
        if (pair.rfind(name, 0) == 0) {
            return pair.substr(name.size());
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

bool Gate::TokenInParameter(const RequestFacts& request) const {
    return !request.tokenParameter.empty() && Matches(request.tokenParameter);
}

std::optional<Refusal> Gate::Check(const RequestFacts& request) const {
    // A rebinding attack's name, or a proxy's: not the address listened on.
    bool hostKnown = false;
    for (const std::string& host : hosts_) {
        // An exact comparison, port and letter case included; hosts_ must list each spelling to be
        // answered.
        hostKnown = hostKnown || request.host == host;
    }
    if (!hostKnown) {
        return Refusal{421, "the Host header is not the address listened on"};
    }
    if (!request.origin.empty()) {
        bool ours = false;
        for (const std::string& host : hosts_) {
            ours = ours || request.origin == scheme_ + "://" + host;
        }
        if (!ours) {
            return Refusal{403, "the request comes from another site (Origin)"};
        }
    }
    // Either source is enough: a stale parameter does no harm beside a good cookie. The path is
    // judged only after this, so without the token an unknown path also gets 401.
    if (!TokenInParameter(request) && !Matches(CookieToken(request.cookie))) {
        return Refusal{401, request.tokenParameter.empty() && CookieToken(request.cookie).empty()
                                ? "no access token"
                                : "a wrong access token"};
    }
    // Every path the console answers is a fixed name: one that climbs, or
    // is encoded to, is not among them.
    if (request.path.empty() || request.path.front() != '/' ||
        request.path.find("..") != std::string::npos ||
        request.path.find('\\') != std::string::npos ||
        request.path.find('%') != std::string::npos) {
        return Refusal{404, "no such page"};
    }
    return std::nullopt;
}

std::string Gate::CookieHeader() const {
    // The token goes in unquoted, so it must not contain ';' or spaces; MakeToken's hexadecimal
    // digits meet this. Without an expiry the browser keeps it for its session. Secure is added
    // only under https, as browsers may not keep or return such a cookie over plain http.
    return std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict" +
           (scheme_ == "https" ? "; Secure" : "");
}

const std::vector<HeaderLine>& SecurityHeaders() {
    // Built once, at the first call, and returned by reference. As default-src is 'none', a page
    // that needs another kind of resource, such as a font, needs its own directive here, and
    // inline scripts and styles do not run.
    static const std::vector<HeaderLine> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

std::string LoggedPath(const std::string& path) {
    const auto query = path.find('?');
    // Drops the whole query, not just the token: "/x?token=ab&n=1" keeps only "/x" and the mark
    // that a query was there.
    return query == std::string::npos ? path : path.substr(0, query) + "?…";
}

}  // namespace specdbi_cli::web
