/*
 * Turns the caller's options and the IPC2_* environment variables into the addresses, certificate
 * settings and socket tuning that TLS connections use. An option wins over its variable, and the
 * environment is read afresh on each call, since nothing is cached here. The lookups by name yield
 * address text, ParseAddress splits and checks it, and Resolve takes the resulting HostPort.
 * Parsing, resolving and name checks report a problem as returned text, where an empty string
 * means success; a bad keep-alive value is instead reported and replaced by the default.
 */
#include "tls_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tls_transport.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr std::chrono::seconds kDefaultKeepAlive{30};
// One day, 86400 s. The bound also keeps ConfigureTcp's milliseconds, at most 86,400,000, well
// inside 32 bits.
constexpr long long kMaxKeepAliveSeconds = 24 * 60 * 60;
// Keep-alive probes sent, after the idle time, before the peer counts as gone.
constexpr int kKeepAliveProbes = 3;

// An unset variable and an empty one look the same to callers: both give "".
std::string Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

// Characters that a variable name cannot carry become '_', and case is kept: "my-svc.1" after
// "IPC2_LISTEN_" gives IPC2_LISTEN_my_svc_1. Different names can therefore meet in one variable,
// as "a-b" and "a.b" do. The cast matters because isalnum is undefined for negative char values.
std::string VariableName(const char* prefix, const std::string& name) {
    std::string variable = prefix;
    for (const char c : name) {
        variable += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ? c : '_';
    }
    return variable;
}

// Subjects separated by ';' (RFC 2253 escapes a ';' inside a value as "\;").
std::vector<std::string> SplitSubjects(const std::string& text) {
    std::vector<std::string> subjects;
    std::string current;
    // Trims blanks around the entry and drops one that has nothing else, so ";;" or a trailing ';'
    // adds no empty subject.
    const auto finish = [&] {
        const auto first = current.find_first_not_of(" \t");
        const auto last = current.find_last_not_of(" \t");
        if (first != std::string::npos) {
            subjects.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escaped pair is copied whole, backslash included, so its ';' does not split and the
        // subject stays in its escaped spelling: "CN=a\;b; CN=c" gives "CN=a\;b" and "CN=c".
        if (text[i] == '\\' && i + 1 < text.size()) {
            current += text[i];
            current += text[++i];
        } else if (text[i] == ';') {
            finish();
        } else {
            current += text[i];
        }
    }
    // The last subject has no ';' after it, so it is taken here.
    finish();
    return subjects;
}

}  // namespace

// Call it straight after the failing call, before anything else can overwrite errno.
std::string Errno() {
    return std::strerror(errno);
}

// Empty when `text` is "tls://HOST:PORT"; otherwise what is wrong with it.
std::string ParseAddress(const std::string& text, bool listening, HostPort& address) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. On any error returned below, `address` may already be partly filled and should not be
    // used.
    if (text.rfind(kScheme, 0) != 0) {
        return text.find("://") != std::string::npos
                   ? "\"" + text + "\" is not a tls:// address (there is no plaintext TCP mode)"
                   : "\"" + text + "\" is not of the form tls://HOST:PORT";
    }
    const std::string rest = text.substr(std::strlen(kScheme));
    std::size_t colon = std::string::npos;
    // Brackets set an IPv6 host's own colons apart from the port's: for "[::1]:7450", `close` is
    // 4, the host is "::1" and `colon` is 5.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return "\"" + text + "\" is not of the form tls://[IPV6]:PORT";
        }
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon starts the port. A colon still left in the host means a bare IPv6
        // address, where "::1:7450" could be read in two ways, so it is refused.
        colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return "\"" + text + "\" names no port";
        }
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos) {
            return "\"" + text + "\": an IPv6 address goes in brackets, as tls://[::1]:PORT";
        }
    }
    address.port = rest.substr(colon + 1);
    // 253 characters is the longest DNS name in text form. ':' can get here only from the
    // bracketed form, and '%' admits an IPv6 scope such as "fe80::1%eth0".
    const bool hostFit = !address.host.empty() && address.host.size() <= 253 &&
                         std::all_of(address.host.begin(), address.host.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                                    c == '-' || c == ':' || c == '_' || c == '%';
                         });
    if (!hostFit) {
        return "\"" + text + "\" names no fit host";
    }
    // Checked before strtol, which would otherwise accept a sign or leading blanks; five digits
    // also cannot overflow a long.
    const bool digits = !address.port.empty() && address.port.size() <= 5 &&
                        std::all_of(address.port.begin(), address.port.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    const long port = digits ? std::strtol(address.port.c_str(), nullptr, 10) : -1;
    // Port 0 passes for a listener, where the system picks a free port, but nothing can be dialled
    // there. Text that is not all digits arrives as -1 and fails in both cases.
    if (port < (listening ? 0 : 1) || port > 65535) {
        return "\"" + text + "\" does not name a usable port";
    }
    return {};
}

TlsSettings SettingsOf(const TlsOptions& options) {
    TlsSettings settings;
    // Each setting falls back by itself, so a certificate from the options can be paired with a CA
    // file from the environment. An empty subject list in the options counts as not given.
    settings.certificateFile =
        options.certificateFile.empty() ? Variable("IPC2_TLS_CERT") : options.certificateFile;
    settings.keyFile = options.keyFile.empty() ? Variable("IPC2_TLS_KEY") : options.keyFile;
    settings.caFile = options.caFile.empty() ? Variable("IPC2_TLS_CA") : options.caFile;
    settings.allowedSubjects = options.allowedSubjects.empty()
                                   ? SplitSubjects(Variable("IPC2_TLS_ALLOWED_SUBJECTS"))
                                   : options.allowedSubjects;
    return settings;
}

std::chrono::seconds KeepAliveOf(const TransportOptions& options, const char* function) {
    // Zero or a negative time means "not set" and leads on to the environment. A time that is too
    // long is cut to the maximum here, whereas in the variable it is rejected.
    if (options.tcpKeepAlive > std::chrono::seconds::zero()) {
        return std::min(options.tcpKeepAlive, std::chrono::seconds(kMaxKeepAliveSeconds));
    }
    const std::string text = Variable("IPC2_TCP_KEEPALIVE");
    if (text.empty()) {
        return kDefaultKeepAlive;
    }
    // Six digits hold the maximum of 86400 and cannot overflow. Anything else becomes 0, which the
    // range check below turns down along with a literal "0".
    const bool digits = text.size() <= 6 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    const long long seconds = digits ? std::strtoll(text.c_str(), nullptr, 10) : 0;
    if (seconds < 1 || seconds > kMaxKeepAliveSeconds) {
        ReportRuntime(__LINE__, function,
                      "IPC2_TCP_KEEPALIVE=\"%s\" is no number of seconds from 1 to %lld; the "
                      "default of %lld s holds",
                      text.c_str(), kMaxKeepAliveSeconds,
                      static_cast<long long>(kDefaultKeepAlive.count()));
        return kDefaultKeepAlive;
    }
    return std::chrono::seconds(seconds);
}

// No delay for small frames, and a peer that vanished noticed within about
// `keepAlive`: the probes cover an idle connection, the user timeout one whose
// data goes unacknowledged.
void ConfigureTcp(int fd, std::chrono::seconds keepAlive) {
    const int one = 1;
    // A third of the time passes idle and the probes share the rest. For 30 s: idle 10, interval
    // 20 / 3 = 6, so the last probe's wait ends at 10 + 3 * 6 = 28 s, and the user timeout is
    // 30000 ms. The floors of 1 keep short times valid, since the kernel refuses 0 for these
    // options.
    const int total = static_cast<int>(std::max<long long>(2, keepAlive.count()));
    const int idle = std::max(1, total / 3);
    const int interval = std::max(1, (total - idle) / kKeepAliveProbes);
    const unsigned timeout = static_cast<unsigned>(total) * 1000u;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// "127.0.0.1:7450" or "[::1]:7450".
std::string AddressText(const sockaddr* address, socklen_t size) {
    // Preset so that there is terminated text to return even if the lookup writes nothing. The
    // numeric flags keep it from asking a name service, so it does not wait on DNS.
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    ::getnameinfo(address, size, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    return address->sa_family == AF_INET6 ? std::string("[").append(host).append("]:") + port
                                          : std::string(host) + ":" + port;
}

// Empty when resolved; otherwise why not.
std::string Resolve(const HostPort& address, bool listening, AddressList& list) {
    // AF_UNSPEC asks for IPv4 and IPv6 alike, and SOCK_STREAM avoids repeats of an address for
    // other socket types. The port must be digits, as ParseAddress ensures. `list` must come in
    // empty: its `first` is overwritten, and its destructor frees the result. Resolving a host
    // name can block.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (listening ? AI_PASSIVE : 0);
    const int error =
        ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list.first);
    if (error != 0 || list.first == nullptr) {
        return "cannot resolve \"" + address.host + "\": " + ::gai_strerror(error);
    }
    return {};
}

// Where a peer's connections count from, for the shares of pending
// handshakes and of reports: an IPv4 address, or the /64 of an IPv6 one (what
// one host is commonly given).
std::string SourceOf(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        in6_addr prefix = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // An IPv4 peer on an IPv6 socket shows up as ::ffff:127.0.0.1. Its last four bytes are the
        // IPv4 address, so it counts as the same source as over a plain IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&prefix)) {
            ::inet_ntop(AF_INET, prefix.s6_addr + 12, text, sizeof text);
            return text;
        }
        // Clears the lower 64 bits, so all hosts of one /64 give the same text: "::1" becomes
        // "::/64".
        std::memset(prefix.s6_addr + 8, 0, 8);
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    // Other address families all share the source "?".
    return text;
}

// A peer that says nothing at all is dropped sooner than one under way.
std::chrono::milliseconds FirstByteTimeout(const TransportOptions& options) {
    // A handshake timeout of zero or less sets no bound here, so the first-byte limit stands
    // alone; a positive one can only shorten it.
    return options.handshakeTimeout > std::chrono::milliseconds::zero()
               ? std::min(kFirstByteTimeout, options.handshakeTimeout)
               : kFirstByteTimeout;
}

std::string TlsListenAddressFor(const TransportOptions& options, const std::string& name) {
    // An entry in the options counts even when its address is empty, and so hides the environment
    // variable for that name.
    if (const auto it = options.tlsListen.find(name); it != options.tlsListen.end()) {
        return it->second;
    }
    return Variable(VariableName("IPC2_LISTEN_", name));
}

std::string TlsConnectAddressFor(const TransportOptions& options, const std::string& name) {
    // TlsConnectTargets follows this same precedence; change both together, or the listed targets
    // will differ from the addresses looked up here.
    if (const auto it = options.tlsConnect.find(name); it != options.tlsConnect.end()) {
        return it->second;
    }
    return Variable(VariableName("IPC2_CONNECT_", name));
}

std::string TlsServerNameFor(const TransportOptions& options, const std::string& name) {
    if (const auto it = options.tlsServerNames.find(name); it != options.tlsServerNames.end()) {
        return it->second;
    }
    return Variable(VariableName("IPC2_TLS_NAME_", name));
}

std::string TlsServerNameProblem(const std::string& text) {
    unsigned char bytes[sizeof(in6_addr)];
    // Addresses are tried first because the DNS rules below would refuse an IPv6 one for its
    // colons. The buffer has IPv6 size, which holds the four bytes of IPv4 too.
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        return {};
    }
    // A DNS name: labels of letters, digits and '-', as a certificate's
    // dNSName carries them (no wildcard: that is the certificate's to have).
    bool fit = !text.empty() && text.size() <= 253 && text.front() != '.' && text.front() != '-' &&
               text.find("..") == std::string::npos;
    fit = fit && std::all_of(text.begin(), text.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
          });
    return fit ? std::string() : "\"" + text + "\" is neither a DNS name nor an IP address";
}

// Lists up to `limit` targets, those of the options before those of the environment, so a tight
// limit drops environment entries first. The walk over `environ` needs the environment to stay
// unchanged by other threads meanwhile.
std::vector<TlsTarget> TlsConnectTargets(const TransportOptions& options, std::size_t limit) {
    std::vector<TlsTarget> targets;
    for (const auto& [name, address] : options.tlsConnect) {
        if (targets.size() >= limit) {
            return targets;
        }
        if (!address.empty()) {  // an empty one keeps the name on this machine
            targets.push_back({name, address});
        }
    }
    std::vector<TlsTarget> fromEnvironment;
    constexpr std::string_view kPrefix = "IPC2_CONNECT_";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // Skips other variables, a bare prefix with no name after it, and an empty value, which
        // TlsConnectAddressFor would also see as no address.
        if (text.substr(0, kPrefix.size()) != kPrefix || equals == std::string_view::npos ||
            equals == kPrefix.size() || equals + 1 == text.size()) {
            continue;
        }
        // The name comes in the variable's spelling: IPC2_CONNECT_my_svc yields "my_svc", even if
        // the program calls it "my-svc".
        const std::string name(text.substr(kPrefix.size(), equals - kPrefix.size()));
        // A name of the options reads no variable, whichever its spelling.
        const bool shadowed = std::any_of(
            options.tlsConnect.begin(), options.tlsConnect.end(),
            [&name](const auto& entry) { return VariableName("", entry.first) == name; });
        if (!shadowed) {
            fromEnvironment.push_back({name, std::string(text.substr(equals + 1))});
        }
    }
    // The environment has no dependable order; sorting makes the result, and which entries the
    // limit cuts, the same from run to run.
    std::sort(fromEnvironment.begin(), fromEnvironment.end(),
              [](const TlsTarget& a, const TlsTarget& b) { return a.name < b.name; });
    for (TlsTarget& target : fromEnvironment) {
        if (targets.size() >= limit) {
            break;
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace trevik::proglibs::ipc2::detail
