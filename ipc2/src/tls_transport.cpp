#include "tls_transport.h"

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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "framed_connection.h"
#include "report_limiter.h"
#include "tls_channel.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegister = "trevik::proglibs::ipc2::Connector::RegisterServerImpl";
constexpr const char* kAccept = "trevik::proglibs::ipc2::Connector::Accept";
constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";
constexpr const char* kScheme = "tls://";
constexpr std::chrono::seconds kDefaultKeepAlive{30};
// A longer value from the options is cut to this, one from the environment is rejected. It also
// keeps the milliseconds in ConfigureTcp within an unsigned: 86400 * 1000 = 86400000.
constexpr long long kMaxKeepAliveSeconds = 24 * 60 * 60;
// Keep-alive probes sent, after the idle time, before the peer counts as gone.
constexpr int kKeepAliveProbes = 3;
// Subjects are short; the traces show no more of one than this.
constexpr int kTracedSubject = 256;

// An unset variable and an empty one look alike to the callers, which take both as "not given".
std::string Variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

// The case of letters is kept: with the prefix "IPC2_LISTEN_", the name "my-server.1" gives
// IPC2_LISTEN_my_server_1. Names that differ only in replaced characters, such as "a-b" and "a.b",
// share one variable.
std::string VariableName(const char* prefix, const std::string& name) {
    std::string variable = prefix;
    for (const char c : name) {
        // The cast is needed because isalnum is undefined for a negative char, which a byte above
        // 127 can be.
        variable += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ? c : '_';
    }
    return variable;
}

// Call it before anything else can overwrite errno.
std::string Errno() {
    return std::strerror(errno);
}

// Filled by ParseAddress. The port stays text, already checked to be plain digits, because
// getaddrinfo takes it that way.
struct HostPort {
    std::string host;  // without the brackets of an IPv6 address
    std::string port;
};

// Empty when `text` is "tls://HOST:PORT"; otherwise what is wrong with it.
std::string ParseAddress(const std::string& text, bool listening, HostPort& address) {
    // rfind with position 0 tests the prefix alone, without searching the rest of the text.
    if (text.rfind(kScheme, 0) != 0) {
        return text.find("://") != std::string::npos
                   ? "\"" + text + "\" is not a tls:// address (there is no plaintext TCP mode)"
                   : "\"" + text + "\" is not of the form tls://HOST:PORT";
    }
    const std::string rest = text.substr(std::strlen(kScheme));
    std::size_t colon = std::string::npos;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // The size test comes before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the end.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return "\"" + text + "\" is not of the form tls://[IPV6]:PORT";
        }
        // For "[::1]:7450" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the colon is at 5.
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // Splitting at the last colon leaves any other colon in the host, where the check below
        // finds it: "::1:7450" gives the host "::1" and the advice to use brackets.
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
    // 253 characters is the longest a DNS name can be in text. The characters let through cover
    // names, IPv4 and IPv6 addresses and the '%' before an IPv6 scope; a slash or a space is
    // refused.
    const bool hostFit = !address.host.empty() && address.host.size() <= 253 &&
                         std::all_of(address.host.begin(), address.host.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                                    c == '-' || c == ':' || c == '_' || c == '%';
                         });
    if (!hostFit) {
        return "\"" + text + "\" names no fit host";
    }
    // strtol would accept a sign or leading blanks, so the digits are checked first. Five of them
    // cannot overflow a long; "99999" passes here and fails the range below.
    const bool digits = !address.port.empty() && address.port.size() <= 5 &&
                        std::all_of(address.port.begin(), address.port.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    const long port = digits ? std::strtol(address.port.c_str(), nullptr, 10) : -1;
    // Port 0 is fit for listening, where the system picks a free port, but not for connecting.
    // Text that is not all digits arrives here as -1 and fails in both cases.
    if (port < (listening ? 0 : 1) || port > 65535) {
        return "\"" + text + "\" does not name a usable port";
    }
    return {};
}

// Subjects separated by ';' (RFC 2253 escapes a ';' inside a value as "\;").
std::vector<std::string> SplitSubjects(const std::string& text) {
    std::vector<std::string> subjects;
    std::string current;
    // Ends one subject: outer blanks go, and a subject with nothing else in it is dropped, so "
    // CN=a ;; CN=b" gives "CN=a" and "CN=b".
    const auto finish = [&] {
        const auto first = current.find_first_not_of(" \t");
        const auto last = current.find_last_not_of(" \t");
        if (first != std::string::npos) {
            subjects.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The backslash is kept together with the character after it, so an escaped ';' does not
        // split: "CN=a\;b;CN=c" gives "CN=a\;b" and "CN=c". A lone backslash at the very end is
        // copied like an ordinary character.
        if (text[i] == '\\' && i + 1 < text.size()) {
            current += text[i];
            current += text[++i];
        } else if (text[i] == ';') {
            finish();
        } else {
            current += text[i];
        }
    }
    // The last subject has no ';' after it to finish it.
    finish();
    return subjects;
}

// Each setting falls back to its variable on its own, so a certificate from the options can go
// with a key from the environment.
TlsSettings SettingsOf(const TlsOptions& options) {
    TlsSettings settings;
    settings.certificateFile =
        options.certificateFile.empty() ? Variable("IPC2_TLS_CERT") : options.certificateFile;
    settings.keyFile = options.keyFile.empty() ? Variable("IPC2_TLS_KEY") : options.keyFile;
    settings.caFile = options.caFile.empty() ? Variable("IPC2_TLS_CA") : options.caFile;
    settings.allowedSubjects = options.allowedSubjects.empty()
                                   ? SplitSubjects(Variable("IPC2_TLS_ALLOWED_SUBJECTS"))
                                   : options.allowedSubjects;
    return settings;
}

// A positive option wins, then the environment variable, then the default; an option of zero or
// less counts as not given. `function` is the name that a report about a bad variable carries.
std::chrono::seconds KeepAliveOf(const TransportOptions& options, const char* function) {
    if (options.tcpKeepAlive > std::chrono::seconds::zero()) {
        return std::min(options.tcpKeepAlive, std::chrono::seconds(kMaxKeepAliveSeconds));
    }
    const std::string text = Variable("IPC2_TCP_KEEPALIVE");
    if (text.empty()) {
        return kDefaultKeepAlive;
    }
    // Six digits are enough for the largest value, 86400, and keep strtoll from overflowing.
    const bool digits = text.size() <= 6 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    // Text that is not a number becomes 0, which the range check turns into the report and the
    // default.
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
    // With 30 s the idle time is 10 s and the interval (30 - 10) / 3 = 6 s, so a silent peer is
    // given up after about 10 + 3 * 6 = 28 s, and the user timeout is 30000 ms. The lower limits
    // keep idle and interval at 1 s or more, since the system refuses 0: a total of 2 gives 1 and
    // 1.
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
    // The question marks stay if getnameinfo fails. Its numeric flags avoid a name lookup, which
    // would hold up the accept thread.
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    ::getnameinfo(address, size, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    // IPv6 hosts get the brackets that ParseAddress asks for, so the text can be put behind
    // kScheme again.
    return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                          : std::string(host) + ":" + port;
}

// Owns the result of getaddrinfo and frees it on every way out, exceptions included. Pass it by
// reference: a copy would free the same list twice.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            ::freeaddrinfo(first);
        }
    }
};

// Empty when resolved; otherwise why not.
std::string Resolve(const HostPort& address, bool listening, AddressList& list) {
    // Both address families are asked for. Listening takes the first result, while ConnectSocket
    // goes through them in turn.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // ParseAddress has made sure the port is digits, so no service name needs looking up.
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
    // A peer of another family keeps the "?", and so shares one source with its like.
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        in6_addr prefix = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&prefix)) {
            ::inet_ntop(AF_INET, prefix.s6_addr + 12, text, sizeof text);
            return text;
        }
        // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::, and with the
        // suffix "2001:db8:1:2::/64".
        std::memset(prefix.s6_addr + 8, 0, 8);
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    return text;
}

// A peer that says nothing at all is dropped sooner than one under way.
std::chrono::milliseconds FirstByteTimeout(const TransportOptions& options) {
    // A handshake timeout of zero or less does not lift this limit; a positive one can only
    // shorten it.
    return options.handshakeTimeout > std::chrono::milliseconds::zero()
               ? std::min(kFirstByteTimeout, options.handshakeTimeout)
               : kFirstByteTimeout;
}

// Has to be owned by a shared_ptr, because handshake threads keep it alive through
// shared_from_this. The accept thread holds a plain `this` instead, which is why Withdraw joins it
// before the members go.
class Listener final : public TlsListener, public std::enable_shared_from_this<Listener> {
  public:
    Listener(std::string name, HostPort where, std::shared_ptr<const TlsContext> context,
             std::shared_ptr<const Registration> server, std::chrono::seconds keepAlive)
        : name_(std::move(name)),
          where_(std::move(where)),
          context_(std::move(context)),
          keepAlive_(keepAlive),
          owner_(::getpid()),
          server_(std::move(server)) {}

    // The pipe is closed after Withdraw, which still writes to it to wake the accept thread. The
    // last reference may be a handshake thread's, so this can run on one of those.
    ~Listener() override {
        Withdraw();
        for (const int fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Each step needs the one before it, and a failing one goes to FailRegistration with its
    // reason. The accept thread starts last, when the socket, the pipe and address_ are all in
    // place for it.
    void Listen() override {
        AddressList list;
        if (const std::string problem = Resolve(where_, true, list); !problem.empty()) {
            FailRegistration(name_, problem);
        }
        // Only the first resolved address is bound, even when the host has several.
        const addrinfo* address = list.first;
        listenFd_ = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) {
            FailRegistration(name_, "cannot make a TCP socket: " + Errno());
        }
        // SO_REUSEADDR lets a restarted server bind while connections of its predecessor linger in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Made before bind, so that formatting the address cannot overwrite the errno that the
        // messages below report.
        const std::string wanted = AddressText(address->ai_addr, address->ai_addrlen);
        if (::bind(listenFd_, address->ai_addr, address->ai_addrlen) != 0) {
            FailRegistration(name_, "cannot bind tls://" + wanted + ": " + Errno());
        }
        if (::listen(listenFd_, SOMAXCONN) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            FailRegistration(name_, "cannot listen at tls://" + wanted + ": " + Errno());
        }
        // Asks the system what was really bound. With port 0 in `where_`, address_ gets the port
        // that was picked, so clients can be told where to connect.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &size);
        address_ = kScheme + AddressText(reinterpret_cast<const sockaddr*>(&bound), size);
        try {
            acceptThread_ = std::thread([this] { AcceptLoop(); });
        } catch (const std::system_error& e) {
            FailRegistration(name_, std::string("no thread to accept clients: ") + e.what());
        }
        TraceRuntime(__LINE__, kRegister, "The server \"%s\" listens for TLS clients at %s",
                     name_.c_str(), address_.c_str());
    }

    // Takes effect for handshakes whose thread has yet to fetch its registration; one already
    // under way goes on with the registration it holds. The address, the context and the
    // keep-alive time stay as they were.
    void Serve(std::shared_ptr<const Registration> server) override {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
    }

    void Withdraw() override {
        // The first caller does the work, and a later one, the destructor included, returns at
        // once. The flag is set before the wake-up byte is written, so the accept loop finds it
        // set when it wakes.
        if (withdrawn_.exchange(true)) {
            return;
        }
        if (acceptThread_.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wake_[1], &wake, 1);
            // A forked child has no accept thread to wait for.
            if (::getpid() == owner_ && acceptThread_.get_id() != std::this_thread::get_id()) {
                acceptThread_.join();
            } else {
                // Also taken when the accept thread itself withdraws the listener, since a thread
                // cannot join itself. Leaving the thread object joinable would end the process in
                // its destructor.
                acceptThread_.detach();
            }
        }
        // Closed here, so that a new registration may bind the port at once.
        if (listenFd_ >= 0) {
            ::close(listenFd_);
            // Changed after the join, because the accept loop reads this field.
            listenFd_ = -1;
        }
        // Handshakes under way end now, and are waited for (briefly), so that
        // none is still using TLS while the process exits.
        {
            std::unique_lock lock(pendingMutex_);
            // The sockets are shut down, not closed: that ends a wait on them, while the
            // descriptor still belongs to the channel. The lock keeps entries from leaving the
            // list meanwhile.
            for (const Pending& pending : pending_) {
                ::shutdown(pending.fd, SHUT_RDWR);
            }
            // In a forked child the handshake threads do not exist, so the count would never fall
            // and the wait would run its full time.
            if (::getpid() == owner_) {
                // Waits on the thread count and not on an empty list, because a thread takes its
                // entry off before it has finished with the channel. The wait releases the lock,
                // which those threads need to get there.
                handshakesEnded_.wait_for(lock, std::chrono::seconds(2),
                                          [this] { return handshakeThreads_ == 0; });
            }
        }
        // No accept loop is left to summarise later, so windows still running are reported too.
        ReportSuppressed(true);
    }

    std::string Address() const override { return address_; }

  private:
    // A handshake under way, in the order of arrival. Its thread removes it
    // before the channel goes, so `channel` and `fd` are valid while listed.
    struct Pending {
        // Taken from lastPending_, so it starts at 1 and finds the entry again however the list
        // has changed.
        std::uint64_t id = 0;
        // As SourceOf gives it; compared as text to count a source's share.
        std::string source;
        // The channel's own descriptor, used here for shutdown and for asking how many bytes wait.
        int fd = -1;
        const TlsChannel* channel = nullptr;
        std::size_t droppedAt = 0;  // shut down at this bound to make room; no longer counted
    };

    // Runs on acceptThread_ until Withdraw: RunAcceptLoop does the waiting and accepting, and the
    // functions set here supply what is particular to TLS.
    void AcceptLoop() {
        AcceptLoopParts parts;
        parts.listenFd = [this] { return listenFd_; };
        // Woken when a window of held-back reports is over, to summarise it.
        parts.timeout = [this] {
            if (const auto next = limiter_.NextSummary()) {
                // Rounded up, so that 0.4 ms left becomes 1 and not a 0 that would spin until the
                // window ends. A time already past gives 0, and the longest wait is a minute.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
            }
            // No summary is due, so there is no time to wake for.
            return -1;
        };
        parts.between = [this] {
            ReportSuppressed(false);
            return true;
        };
        parts.admit = [this](int fd, const sockaddr_storage& peer, socklen_t size) {
            Admit(fd, AddressText(reinterpret_cast<const sockaddr*>(&peer), size), SourceOf(peer));
        };
        // Accepted sockets are non-blocking like those of ConnectSocket, so TlsChannel gets the
        // same kind on both sides.
        parts.acceptFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
        RunAcceptLoop(withdrawn_, wake_[0], parts);
    }

    // The TLS handshake runs on a thread of its own, so that a peer that
    // never completes it holds up nobody; handshakes under way are bounded
    // apart from established connections, and a newcomer is admitted in the
    // place of the oldest rather than turned away, so that a flood of
    // connections that say nothing cannot keep a real client out.
    void Admit(int fd, const std::string& peer, const std::string& source) {
        ConfigureTcp(fd, keepAlive_);
        // The channel has the socket from here on; `fd` is kept only for the list entry.
        auto channel = std::make_unique<TlsChannel>(fd, context_, peer);
        std::uint64_t id = 0;
        {
            // Counting, making room and listing happen under one lock, so the counts still hold
            // when the newcomer is added.
            std::lock_guard lock(pendingMutex_);
            std::size_t total = 0;
            std::size_t fromSource = 0;
            for (const Pending& pending : pending_) {
                // Handshakes already shut down are on their way out and take no place.
                if (pending.droppedAt == 0) {
                    ++total;
                    fromSource += pending.source == source ? 1 : 0;
                }
            }
            // The source's own share is tested first, so that a busy source pushes out its own
            // oldest handshake and not another's. One drop is enough even if both bounds are
            // reached, since it lowers both counts by one.
            if (fromSource >= kPendingPerSource) {
                DropOldest(&source, kPendingPerSource);
            } else if (total >= kPendingHandshakes) {
                DropOldest(nullptr, kPendingHandshakes);
            }
            id = ++lastPending_;
            // Listed and counted before the thread starts, so that the thread finds its entry in
            // Unlist and Withdraw knows of it.
            pending_.push_back({id, source, fd, channel.get(), 0});
            ++handshakeThreads_;
        }
        try {
            // The thread is detached, so `self` keeps the listener alive and the count stands in
            // for a join. `peer` and `source` are copied because the references end with this
            // call; `mutable` allows the channel to be moved out.
            std::thread([self = shared_from_this(), channel = std::move(channel), id, peer,
                         source]() mutable {
                self->Handshake(std::move(channel), id, peer, source);
                self->HandshakeEnded();
            }).detach();
        } catch (const std::system_error& e) {
            // The channel, and with it the socket, went with the thread's function.
            Unlist(id);
            // Takes back the count raised above, which no thread will now lower.
            HandshakeEnded();
            if (limiter_.Admit("dropped", source)) {
                ReportRuntime(__LINE__, kAccept, "Dropped the TLS client %s of \"%s\": %s",
                              peer.c_str(), name_.c_str(), e.what());
            }
        }
    }

    // Shuts the oldest pending handshake down (of `source`, or of all), one
    // whose peer has sent nothing yet before one under way; the caller holds
    // pendingMutex_.
    void DropOldest(const std::string* source, std::size_t bound) {
        // The list is in order of arrival, so the first match is the oldest. With A under way and
        // B and C silent, B goes; with all three under way, A goes.
        Pending* victim = nullptr;
        for (Pending& pending : pending_) {
            // An entry dropped earlier frees no further place, so it is passed over.
            if (pending.droppedAt != 0 || (source != nullptr && pending.source != *source)) {
                continue;
            }
            int queued = 0;
            // Both tests are needed: HeardFrom speaks for the channel, FIONREAD for bytes that
            // have arrived but are still unread in the socket. If the ioctl fails, the peer is not
            // taken as silent.
            const bool silent = !pending.channel->HeardFrom() &&
                                ::ioctl(pending.fd, FIONREAD, &queued) == 0 && queued == 0;
            if (silent) {
                victim = &pending;
                break;
            }
            // Remembers the oldest candidate in case no silent one follows.
            if (victim == nullptr) {
                victim = &pending;
            }
        }
        if (victim == nullptr) {
            return;
        }
        // Serves both as the mark that the entry was dropped and as the number in the report, so
        // the bound must not be 0. The entry stays listed until its own thread, woken by the
        // shutdown, takes it off.
        victim->droppedAt = bound;
        ::shutdown(victim->fd, SHUT_RDWR);
    }

    // The counterpart of the increment in Admit, called once for each, whether the thread ran or
    // could not be started. It comes after Handshake has returned, when the channel has been
    // handed on or destroyed.
    void HandshakeEnded() {
        std::lock_guard lock(pendingMutex_);
        --handshakeThreads_;
        handshakesEnded_.notify_all();
    }

    // Takes handshake `id` off the list; the bound it was dropped at, or 0.
    std::size_t Unlist(std::uint64_t id) {
        std::lock_guard lock(pendingMutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->id == id) {
                // Read before the erase, which destroys the entry.
                const std::size_t dropped = it->droppedAt;
                pending_.erase(it);
                return dropped;
            }
        }
        return 0;
    }

    // Runs on the handshake's own thread and owns the channel: returning without passing it on
    // closes the connection. Unlist comes right after Accept, ahead of every such return, so that
    // no listed entry points to a channel that is gone.
    void Handshake(std::unique_ptr<TlsChannel> channel, std::uint64_t id, const std::string& peer,
                   const std::string& source) {
        // Held for the whole method, because `options` refers into it and Serve may replace the
        // current one meanwhile.
        std::shared_ptr<const Registration> server = CurrentServer();
        const TransportOptions& options = server->options;
        // Two deadlines run side by side: one for the whole handshake and a usually nearer one for
        // the peer's first byte.
        const bool accepted = channel->Accept(DeadlineAfter(options.handshakeTimeout),
                                              DeadlineAfter(FirstByteTimeout(options)));
        // Dropped to make room, even if its handshake got through meanwhile.
        if (const std::size_t dropped = Unlist(id); dropped != 0) {
            // The limiter decides by reason and source whether a report goes out now; those held
            // back are counted and summarised by ReportSuppressed.
            if (limiter_.Admit("dropped", source)) {
                ReportRuntime(
                    __LINE__, kAccept,
                    "Dropped the TLS client %s of \"%s\": %zu TLS handshakes are under way",
                    peer.c_str(), name_.c_str(), dropped);
            }
            return;
        }
        if (!accepted) {
            // Silence is tested before the general timeout, since a silent peer has timed out too
            // and would otherwise get the less exact message.
            if (channel->TimedOut() && !channel->HeardFrom()) {
                if (limiter_.Admit("silent", source)) {
                    ReportRuntime(__LINE__, kAccept,
                                  "Dropped the TLS client %s of \"%s\": it sent nothing within "
                                  "%lld ms",
                                  peer.c_str(), name_.c_str(),
                                  static_cast<long long>(FirstByteTimeout(options).count()));
                }
            } else if (channel->TimedOut()) {
                if (limiter_.Admit("timeout", source)) {
                    ReportRuntime(__LINE__, kAccept,
                                  "Dropped the TLS client %s of \"%s\": no TLS handshake within "
                                  "%lld ms",
                                  peer.c_str(), name_.c_str(),
                                  static_cast<long long>(options.handshakeTimeout.count()));
                }
            } else if (channel->RefusedByPeer()) {
                if (limiter_.Admit("refused by the client", source)) {
                    ReportRuntime(__LINE__, kAccept,
                                  "No TLS connection with a client of \"%s\": the client at %s "
                                  "refused this server's certificate: %s",
                                  name_.c_str(), peer.c_str(), channel->Failure().c_str());
                }
            } else if (limiter_.Admit("refused", source)) {
                // The precision in the format cuts a long subject at kTracedSubject bytes; a peer
                // without one is shown as "none".
                const std::string& subject = channel->PeerSubject();
                ReportRuntime(__LINE__, kAccept,
                              "Refused the TLS client %s of \"%s\" (certificate subject: %.*s): %s",
                              peer.c_str(), name_.c_str(), kTracedSubject,
                              subject.empty() ? "none" : subject.c_str(),
                              channel->Failure().c_str());
            }
            return;
        }
        // The server was withdrawn while this handshake got through, so the connection is dropped
        // without a report.
        if (withdrawn_.load()) {
            return;
        }
        // A maximum of 0 works as 1: the first client is served, and a second is refused while the
        // first is open.
        if (count_->open.load() >= std::max<std::size_t>(1, options.maxConnections)) {
            if (limiter_.Admit("too many connections", source)) {
                ReportRuntime(__LINE__, kAccept,
                              "Refused the TLS client %.*s of \"%s\": %zu connections are open",
                              kTracedSubject + 64, channel->PeerName().c_str(), name_.c_str(),
                              count_->open.load());
            }
            RefuseConnection(std::move(channel), "the server has too many connections");
            return;
        }
        // The count goes along as a shared_ptr, so it can outlast the listener.
        ServeConnection(std::move(channel), std::move(server), count_);
    }

    // One line for each reason and source whose reports were held back in a
    // window now over (with `all`, in every window).
    void ReportSuppressed(bool all) {
        // The window's length is only needed for the text. Called by the accept thread between its
        // rounds and once more by Withdraw.
        const auto window =
            std::chrono::duration_cast<std::chrono::seconds>(limiter_.GetLimits().window).count();
        for (const auto& held : limiter_.TakeSuppressed(Clock::now(), all)) {
            ReportRuntime(__LINE__, kAccept,
                          "Left out %zu more reports of TLS clients of \"%s\" from %s (%s) within "
                          "%lld s",
                          held.count, name_.c_str(), held.source.c_str(), held.reason.c_str(),
                          static_cast<long long>(window));
        }
    }

    // Returns a shared_ptr copied under the lock, so the caller's registration stays valid after a
    // later Serve.
    std::shared_ptr<const Registration> CurrentServer() {
        std::lock_guard lock(mutex_);
        return server_;
    }

    const std::string name_;
    const HostPort where_;
    // One context for all of this listener's channels, made in Prepare before any port is bound.
    const std::shared_ptr<const TlsContext> context_;
    const std::chrono::seconds keepAlive_;
    // The process that made the listener. Withdraw compares it with the current one to tell a
    // forked child, which has none of the threads.
    const pid_t owner_;
    int listenFd_ = -1;
    // The accept loop watches the first end; Withdraw writes one byte to the second.
    int wake_[2] = {-1, -1};
    // Written before the accept thread starts and left alone afterwards, so it is read without a
    // lock.
    std::string address_;
    std::thread acceptThread_;
    // Goes from false to true once and is never reset: a withdrawn listener cannot listen again.
    std::atomic<bool> withdrawn_{false};
    std::shared_ptr<ConnectionCount> count_ = std::make_shared<ConnectionCount>();
    // Refusals of peers, each reason and source apart, so that a flood of
    // them cannot flood the log.
    ReportLimiter limiter_;

    std::mutex pendingMutex_;
    std::list<Pending> pending_;  // guarded by pendingMutex_
    std::uint64_t lastPending_ = 0;
    // Can exceed the number of entries in pending_, because a thread counts until Handshake has
    // returned.
    std::size_t handshakeThreads_ = 0;  // guarded by pendingMutex_
    std::condition_variable handshakesEnded_;

    // Guards server_ alone, so swapping the registration does not wait for the handshake list.
    std::mutex mutex_;
    std::shared_ptr<const Registration> server_;
};

// Client contexts by their files. Building one costs more than a millisecond
// (OpenSSL loads and checks every file), so connections share it while the
// three files stay as they were; a changed file, or a key file whose mode
// changed, makes a new one, which checks everything again.
struct FileStamp {
    // Device and inode show a file replaced by renaming another over it, even if size and time
    // agree.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // A chmod leaves the modification time alone, so the mode has to be compared as well.
    mode_t mode = 0;
    long long modified = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

// Follows symbolic links, so a link pointed at another file changes the stamp. False, as for a
// missing file, makes ClientContext go past its cache.
bool StampOf(const std::string& path, FileStamp& stamp) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. Two writes within
    // the same second can thus still differ.
    stamp = {info.st_dev, info.st_ino, info.st_size, info.st_mode,
             static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
    return true;
}

std::shared_ptr<const TlsContext> ClientContext(const TlsSettings& settings) {
    struct Cached {
        std::string certificate;
        std::string key;
        std::string ca;
        FileStamp stamps[3];
        std::shared_ptr<const TlsContext> context;
    };
    // A fifth set of files pushes out the entry that was added first.
    constexpr std::size_t kCached = 4;
    static std::mutex mutex;
    static auto* cache = new std::vector<Cached>;  // never destroyed: used until exit

    Cached wanted{settings.certificateFile, settings.keyFile, settings.caFile, {}, nullptr};
    // Stamped before the files are loaded: if one changes during the load, the entry holds the old
    // stamp and the next call builds a new context.
    const bool stamped = StampOf(wanted.certificate, wanted.stamps[0]) &&
                         StampOf(wanted.key, wanted.stamps[1]) &&
                         StampOf(wanted.ca, wanted.stamps[2]);
    if (stamped) {
        // Held for the search only and not while a context is built, so a slow load does not hold
        // up other connections. Two callers may then build the same one; the later to finish
        // replaces the other's entry.
        std::lock_guard lock(mutex);
        for (const Cached& held : *cache) {
            if (held.certificate == wanted.certificate && held.key == wanted.key &&
                held.ca == wanted.ca && std::equal(held.stamps, held.stamps + 3, wanted.stamps)) {
                return held.context;
            }
        }
    }
    // If this throws, the cache is left as it was. With a file that could not be stamped, Make
    // still runs and its result is returned without being kept.
    wanted.context = TlsContext::Make(TlsContext::Role::kClient, settings);
    if (stamped) {
        std::lock_guard lock(mutex);
        // Removes the outdated entry for the same three paths, so each set of paths has at most
        // one.
        std::erase_if(*cache, [&](const Cached& held) {
            return held.certificate == wanted.certificate && held.key == wanted.key &&
                   held.ca == wanted.ca;
        });
        if (cache->size() >= kCached) {
            // The front is the oldest entry added, as a hit does not move one. Connections using
            // its context keep it alive through their own shared_ptr.
            cache->erase(cache->begin());
        }
        cache->push_back(wanted);
    }
    return wanted.context;
}

// A connected socket to one of the resolved addresses, or -1 and why not.
int ConnectSocket(const AddressList& list, std::chrono::seconds keepAlive,
                  std::optional<Clock::time_point> deadline, std::string& why) {
    // Tries the addresses in the resolver's order until one connects. All share one deadline, and
    // `why` ends up with the reason of the last one tried.
    for (const addrinfo* address = list.first; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            why = "cannot make a TCP socket: " + Errno();
            continue;
        }
        // Set before connect, so that the options hold from the start of the connection.
        ConfigureTcp(fd, keepAlive);
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            // After EINTR the connection attempt goes on in the background just as after
            // EINPROGRESS, so both wait for the socket to become writable; calling connect again
            // would fail with EALREADY.
            if (error == EINPROGRESS || error == EINTR) {
                pollfd wait{fd, POLLOUT, 0};
                int ready = 0;
                do {
                    // Without a deadline poll waits as long as it takes. With one, the time left
                    // is worked out anew after each interruption, so signals cannot stretch it.
                    int timeout = -1;
                    if (deadline) {
                        const auto left =
                            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                        // Once the deadline has passed the wait is 0, so a further address is
                        // still tried but not waited for.
                        timeout = static_cast<int>(std::max<long long>(0, left.count()));
                    }
                    ready = ::poll(&wait, 1, timeout);
                } while (ready < 0 && errno == EINTR);
                socklen_t size = sizeof error;
                // Stands if poll ran out of time. Otherwise SO_ERROR replaces it with the outcome
                // of the attempt, 0 for success; being writable alone does not mean connected.
                error = ETIMEDOUT;
                if (ready > 0) {
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                }
            }
        }
        if (error == 0) {
            return fd;
        }
        why = AddressText(address->ai_addr, address->ai_addrlen) + ": " + std::strerror(error);
        ::close(fd);
    }
    return -1;
}

}  // namespace

// An entry in the options wins even when it is empty, so it can hide the variable. An empty result
// means that no address is set for this name.
std::string TlsListenAddressFor(const TransportOptions& options, const std::string& name) {
    if (const auto it = options.tlsListen.find(name); it != options.tlsListen.end()) {
        return it->second;
    }
    return Variable(VariableName("IPC2_LISTEN_", name));
}

// Works like TlsListenAddressFor, with its own map and prefix, so one process can serve a name at
// one address and reach it at another.
std::string TlsConnectAddressFor(const TransportOptions& options, const std::string& name) {
    if (const auto it = options.tlsConnect.find(name); it != options.tlsConnect.end()) {
        return it->second;
    }
    return Variable(VariableName("IPC2_CONNECT_", name));
}

// Checks the address and loads the certificates without opening a socket, so mistakes in them show
// before a port is taken; Listen does the rest.
std::shared_ptr<TlsListener> TlsListener::Prepare(const std::string& name,
                                                  const std::string& address,
                                                  std::shared_ptr<const Registration> server) {
    HostPort where;
    if (const std::string problem = ParseAddress(address, true, where); !problem.empty()) {
        FailRegistration(name, problem);
    }
    std::shared_ptr<const TlsContext> context;
    try {
        context = TlsContext::Make(TlsContext::Role::kServer, SettingsOf(server->options.tls));
    } catch (const std::runtime_error& e) {
        FailRegistration(name, e.what());
    }
    // Worked out before the return below, which moves `server` away.
    const auto keepAlive = KeepAliveOf(server->options, kRegister);
    return std::make_shared<Listener>(name, std::move(where), std::move(context), std::move(server),
                                      keepAlive);
}

// The address is checked before any file is read, and the files before any network traffic. Each
// failure handled here becomes a ConnectFailed naming the server.
std::shared_ptr<ConnectionHandler> ConnectTls(const std::string& name, const std::string& address,
                                              const std::string& text, const std::string& checksum,
                                              const std::vector<std::string>& moduleNames,
                                              const TransportOptions& options) {
    const std::string prefix = "Cannot connect to \"" + name + "\" at " + address + ": ";
    HostPort where;
    // The problem text already quotes the address, so this message leaves out `prefix`. Port 0 is
    // refused here, unlike for a listener.
    if (const std::string problem = ParseAddress(address, false, where); !problem.empty()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": " + problem);
    }
    std::shared_ptr<const TlsContext> context;
    try {
        context = ClientContext(SettingsOf(options.tls));
    } catch (const std::runtime_error& e) {
        // Trouble with the context or the TLS handshake is reported as well as thrown; a failed
        // lookup or TCP connection is only thrown.
        ReportRuntime(__LINE__, kConnect, "Did not connect to \"%s\" at %s: %s", name.c_str(),
                      address.c_str(), e.what());
        throw ConnectFailed(prefix + e.what());
    }
    AddressList list;
    if (const std::string problem = Resolve(where, false, list); !problem.empty()) {
        throw ConnectFailed(prefix + problem);
    }
    // One deadline covers both the TCP connection and the TLS handshake: if connecting takes 3 s
    // of 10, 7 are left. The name lookup above is outside it.
    const auto deadline = DeadlineAfter(options.handshakeTimeout);
    std::string why;
    const int fd = ConnectSocket(list, KeepAliveOf(options, kConnect), deadline, why);
    if (fd < 0) {
        throw ConnectFailed(prefix + why);
    }
    auto channel = std::make_unique<TlsChannel>(fd, std::move(context), address);
    // Gets the host as ParseAddress left it, without brackets, and not the whole address.
    if (!channel->Connect(where.host, deadline)) {
        ReportRuntime(__LINE__, kConnect,
                      "Did not connect to \"%s\" at %s: the TLS handshake "
                      "failed: %s",
                      name.c_str(), address.c_str(), channel->Failure().c_str());
        throw ConnectFailed(prefix + "the TLS handshake failed: " + channel->Failure());
    }
    // Reached with the handshake complete; the channel, and the socket with it, passes to the
    // connection.
    return OpenClientConnection(std::move(channel), name, text, checksum, moduleNames, options);
}

}  // namespace trevik::proglibs::ipc2::detail
