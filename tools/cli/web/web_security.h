// What every request to the web console must show before it is served: the
// access token, a Host that is the address listened on, no other site's
// Origin, a path inside what the console serves. Each refusal has its HTTP
// status and a reason that never contains the token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace specdbi_cli::web {

// Bounds on a request (README "Web console"): larger ones are refused with
// 414 (the URL) or 413 (the body) before they are read.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxUrlBytes = 8192;  // the HTTP library's own bound
// Browsers streaming the live calls at once; one more is answered 503.
inline constexpr std::size_t kMaxStreams = 4;

inline constexpr const char* kTokenCookie = "specdbi_token";

// 32 bytes of the kernel's random generator, as 64 hexadecimal digits.
std::string MakeToken();

// Whether `host` (an address without a port, IPv6 with or without brackets,
// or "localhost") is this machine's loopback.
bool IsLoopback(const std::string& host);

// "HOST:PORT" split; false when it is not one (an IPv6 address in brackets).
bool SplitHostPort(const std::string& text, std::string& host, int& port);

struct Refusal {
    int status;
    std::string reason;
};

struct RequestFacts {
    std::string path;            // without the query
    std::string host;            // the Host header
    std::string origin;          // the Origin header, or empty
    std::string cookie;          // the Cookie header, or empty
    std::string tokenParameter;  // ?token=, or empty
};

class Gate {
  public:
    // `hosts`: the Host values the console answers to ("127.0.0.1:8080",
    // "localhost:8080"); `scheme`: "http" or "https".
    Gate(std::string token, std::vector<std::string> hosts, std::string scheme);

    // Why the request is refused, or nothing.
    std::optional<Refusal> Check(const RequestFacts& request) const;
    // Whether the request showed the token by its parameter (then it is to
    // be kept in the cookie).
    bool TokenInParameter(const RequestFacts& request) const;

    // The Set-Cookie value that holds the token.
    std::string CookieHeader() const;
    const std::string& Scheme() const { return scheme_; }
    const std::vector<std::string>& Hosts() const { return hosts_; }

  private:
    bool Matches(const std::string& candidate) const;
    std::string token_;
    std::vector<std::string> hosts_;
    std::string scheme_;
};

// The token's value in a Cookie header, or empty.
std::string CookieToken(const std::string& cookie);

// The headers every answer carries: a content security policy that allows
// only the console's own scripts, styles and connections, and no framing,
// sniffing, referrer or caching.
struct HeaderLine {
    const char* name;
    const char* value;
};
const std::vector<HeaderLine>& SecurityHeaders();

// A request line's path with the token parameter taken out, for the log.
std::string LoggedPath(const std::string& path);

}  // namespace specdbi_cli::web
