// The TLS transport's listener: accepting on TCP, TLS handshakes under way
// bounded apart from established connections, refusals reported at a rate.

#include "tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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

#include "tls_config.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegister = "trevik::proglibs::ipc2::Connector::RegisterServerImpl";
constexpr const char* kAccept = "trevik::proglibs::ipc2::Connector::Accept";
// Subjects are short; the traces show no more of one than this.
constexpr int kTracedSubject = 256;

class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
  public:
    TlsListener(std::string name, HostPort where, std::shared_ptr<const TlsContext> context,
                std::shared_ptr<const Registration> server, std::chrono::seconds keepAlive)
        : name_(std::move(name)),
          where_(std::move(where)),
          context_(std::move(context)),
          keepAlive_(keepAlive),
          owner_(::getpid()),
          server_(std::move(server)) {
        count_->reports.SummariseAtExit(kAccept, "TLS clients", name_);
    }

    ~TlsListener() override { Withdraw(); }

    void Open() override {
        AddressList list;
        if (const std::string problem = Resolve(where_, true, list); !problem.empty()) {
            FailRegistration(name_, problem);
        }
        const addrinfo* address = list.first;
        listenFd_.Reset(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listenFd_.Valid()) {
            FailRegistration(name_, "cannot make a TCP socket: " + Errno());
        }
        const int one = 1;
        ::setsockopt(listenFd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const std::string wanted = AddressText(address->ai_addr, address->ai_addrlen);
        if (::bind(listenFd_.Get(), address->ai_addr, address->ai_addrlen) != 0) {
            FailRegistration(name_, "cannot bind tls://" + wanted + ": " + Errno());
        }
        if (::listen(listenFd_.Get(), SOMAXCONN) != 0 || !OpenPipe(wakeRead_, wakeWrite_)) {
            FailRegistration(name_, "cannot listen at tls://" + wanted + ": " + Errno());
        }
        nudge_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!nudge_->Valid()) {
            FailRegistration(name_, "cannot make an eventfd: " + Errno());
        }
        // Held by the notice, since connections may outlive this listener.
        count_->reports.SetHeldBackNotice([nudge = nudge_] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(nudge->Get(), &one, sizeof one);
        });
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(listenFd_.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
        address_ = kScheme + AddressText(reinterpret_cast<const sockaddr*>(&bound), size);
        try {
            acceptThread_ = std::thread([this] { AcceptLoop(); });
        } catch (const std::system_error& e) {
            FailRegistration(name_, std::string("no thread to accept clients: ") + e.what());
        }
        TraceRuntime(__LINE__, kRegister, "The server \"%s\" listens for TLS clients at %s",
                     name_.c_str(), address_.c_str());
    }

    void Serve(std::shared_ptr<const Registration> server) override {
        server_.Set(std::move(server));
    }

    void Withdraw() override {
        if (withdrawn_.exchange(true)) {
            return;
        }
        if (acceptThread_.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wakeWrite_.Get(), &wake, 1);
            // A forked child has no accept thread to wait for.
            if (::getpid() == owner_ && acceptThread_.get_id() != std::this_thread::get_id()) {
                acceptThread_.join();
            } else {
                acceptThread_.detach();
            }
        }
        // Closed here, so that a new registration may bind the port at once.
        listenFd_.Reset();
        // Handshakes under way end now, and are waited for (briefly), so that
        // none is still using TLS while the process exits.
        {
            UniqueLock lock(pendingMutex_);
            for (const Pending& pending : pending_) {
                ::shutdown(pending.fd, SHUT_RDWR);
            }
            if (::getpid() == owner_) {
                const auto until = Clock::now() + std::chrono::seconds(2);
                while (handshakeThreads_ != 0 &&
                       handshakesEnded_.wait_until(lock.Native(), until) !=
                           std::cv_status::timeout) {
                }
            }
        }
        ReportSuppressed(true);
    }

    std::string Address() const override { return address_; }

  private:
    // A handshake under way, in the order of arrival. Its thread removes it
    // before the channel goes, so `channel` and `fd` are valid while listed.
    struct Pending {
        std::uint64_t id = 0;
        std::string source;
        int fd = -1;
        const TlsChannel* channel = nullptr;
        std::size_t droppedAt = 0;  // shut down at this bound to make room; no longer counted
    };

    void AcceptLoop() {
        AcceptLoopParts parts;
        parts.listenFd = [this] { return listenFd_.Get(); };
        // Woken when a window of held-back reports is over, to summarise it.
        parts.timeout = [this] {
            if (const auto next = count_->reports.NextSummary()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
            }
            return -1;
        };
        parts.between = [this] {
            ReportSuppressed(false);
            return true;
        };
        parts.admit = [this](UniqueFd fd, const sockaddr_storage& peer, socklen_t size) {
            Admit(std::move(fd), AddressText(reinterpret_cast<const sockaddr*>(&peer), size),
                  SourceOf(peer));
        };
        parts.acceptFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
        parts.nudgeFd = nudge_->Get();
        RunAcceptLoop(withdrawn_, wakeRead_.Get(), parts);
    }

    // The TLS handshake runs on a thread of its own, so that a peer that
    // never completes it holds up nobody; handshakes under way are bounded
    // apart from established connections, and a newcomer is admitted in the
    // place of the oldest rather than turned away, so that a flood of
    // connections that say nothing cannot keep a real client out.
    void Admit(UniqueFd accepted, const std::string& peer, const std::string& source) {
        const int fd = accepted.Get();
        ConfigureTcp(fd, keepAlive_);
        auto channel = std::make_unique<TlsChannel>(accepted.Release(), context_, peer);
        std::uint64_t id = 0;
        {
            MutexLock lock(pendingMutex_);
            std::size_t total = 0;
            std::size_t fromSource = 0;
            for (const Pending& pending : pending_) {
                if (pending.droppedAt == 0) {
                    ++total;
                    fromSource += pending.source == source ? 1 : 0;
                }
            }
            if (fromSource >= kPendingPerSource) {
                DropOldest(&source, kPendingPerSource);
            } else if (total >= kPendingHandshakes) {
                DropOldest(nullptr, kPendingHandshakes);
            }
            id = ++lastPending_;
            pending_.push_back({id, source, fd, channel.get(), 0});
            ++handshakeThreads_;
        }
        try {
            std::thread([self = shared_from_this(), channel = std::move(channel), id, peer,
                         source]() mutable {
                self->Handshake(std::move(channel), id, peer, source);
                self->HandshakeEnded();
            }).detach();
        } catch (const std::system_error& e) {
            // The channel, and with it the socket, went with the thread's function.
            Unlist(id);
            HandshakeEnded();
            if (count_->reports.Admit("dropped", source)) {
                WarnRuntime(__LINE__, kAccept, "Dropped the TLS client %s of \"%s\": %s",
                            peer.c_str(), name_.c_str(), e.what());
            }
        }
    }

    // Shuts the oldest pending handshake down (of `source`, or of all), one
    // whose peer has sent nothing yet before one under way.
    void DropOldest(const std::string* source, std::size_t bound) REQUIRES(pendingMutex_) {
        Pending* victim = nullptr;
        for (Pending& pending : pending_) {
            if (pending.droppedAt != 0 || (source != nullptr && pending.source != *source)) {
                continue;
            }
            int queued = 0;
            const bool silent = !pending.channel->HeardFrom() &&
                                ::ioctl(pending.fd, FIONREAD, &queued) == 0 && queued == 0;
            if (silent) {
                victim = &pending;
                break;
            }
            if (victim == nullptr) {
                victim = &pending;
            }
        }
        if (victim == nullptr) {
            return;
        }
        victim->droppedAt = bound;
        ::shutdown(victim->fd, SHUT_RDWR);
    }

    void HandshakeEnded() {
        MutexLock lock(pendingMutex_);
        --handshakeThreads_;
        handshakesEnded_.notify_all();
    }

    // Takes handshake `id` off the list; the bound it was dropped at, or 0.
    std::size_t Unlist(std::uint64_t id) {
        MutexLock lock(pendingMutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->id == id) {
                const std::size_t dropped = it->droppedAt;
                pending_.erase(it);
                return dropped;
            }
        }
        return 0;
    }

    void Handshake(std::unique_ptr<TlsChannel> channel, std::uint64_t id, const std::string& peer,
                   const std::string& source) {
        std::shared_ptr<const Registration> server = CurrentServer();
        const TransportOptions& options = server->options;
        channel->SetWriteTimeout(options.writeTimeout);
        const bool accepted = channel->Accept(DeadlineAfter(options.handshakeTimeout),
                                              DeadlineAfter(FirstByteTimeout(options)));
        // Dropped to make room, even if its handshake got through meanwhile.
        if (const std::size_t dropped = Unlist(id); dropped != 0) {
            if (count_->reports.Admit("dropped", source)) {
                WarnRuntime(__LINE__, kAccept,
                            "Dropped the TLS client %s of \"%s\": %zu TLS handshakes are under way",
                            peer.c_str(), name_.c_str(), dropped);
            }
            return;
        }
        if (!accepted) {
            if (channel->TimedOut() && !channel->HeardFrom()) {
                if (count_->reports.Admit("silent", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Dropped the TLS client %s of \"%s\": it sent nothing within "
                                "%lld ms",
                                peer.c_str(), name_.c_str(),
                                static_cast<long long>(FirstByteTimeout(options).count()));
                }
            } else if (channel->TimedOut()) {
                if (count_->reports.Admit("timeout", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Dropped the TLS client %s of \"%s\": no TLS handshake within "
                                "%lld ms",
                                peer.c_str(), name_.c_str(),
                                static_cast<long long>(options.handshakeTimeout.count()));
                }
            } else if (channel->RefusedByPeer()) {
                if (count_->reports.Admit("refused by the client", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "No TLS connection with a client of \"%s\": the client at %s "
                                "refused this server's certificate: %s",
                                name_.c_str(), peer.c_str(), channel->Failure().c_str());
                }
            } else if (count_->reports.Admit("refused", source)) {
                const std::string& subject = channel->PeerSubject();
                WarnRuntime(__LINE__, kAccept,
                            "Refused the TLS client %s of \"%s\" (certificate subject: %.*s): %s",
                            peer.c_str(), name_.c_str(), kTracedSubject,
                            subject.empty() ? "none" : subject.c_str(), channel->Failure().c_str());
            }
            return;
        }
        if (withdrawn_.load()) {
            return;
        }
        if (count_->open.load() >= std::max<std::size_t>(1, options.maxConnections)) {
            if (count_->reports.Admit("too many connections", source)) {
                WarnRuntime(__LINE__, kAccept,
                            "Refused the TLS client %.*s of \"%s\": %zu connections are open",
                            kTracedSubject + 64, channel->PeerName().c_str(), name_.c_str(),
                            count_->open.load());
            }
            RefuseConnection(std::move(channel), "the server has too many connections");
            return;
        }
        ServeConnection(std::move(channel), std::move(server), count_, source);
    }

    // One line for each reason and source whose reports were held back in a
    // window now over (with `all`, in every window).
    void ReportSuppressed(bool all) {
        count_->reports.ReportHeldBack(all, kAccept, "TLS clients", name_);
    }

    std::shared_ptr<const Registration> CurrentServer() { return server_.Get(); }

    const std::string name_;
    const HostPort where_;
    const std::shared_ptr<const TlsContext> context_;
    const std::chrono::seconds keepAlive_;
    const pid_t owner_;
    UniqueFd listenFd_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::string address_;
    std::thread acceptThread_;
    std::atomic<bool> withdrawn_{false};
    // Its reports limit refusals of peers, each reason and source apart, so
    // that a flood of them cannot flood the log.
    std::shared_ptr<ConnectionCount> count_ = std::make_shared<ConnectionCount>();
    // Woken by count_->reports when a handshake's thread or a connection
    // holds a report back, so that the summary comes at the window's end.
    std::shared_ptr<UniqueFd> nudge_;

    Mutex pendingMutex_;
    std::list<Pending> pending_ GUARDED_BY(pendingMutex_);
    std::uint64_t lastPending_ GUARDED_BY(pendingMutex_) = 0;
    std::size_t handshakeThreads_ GUARDED_BY(pendingMutex_) = 0;
    std::condition_variable handshakesEnded_;

    CurrentRegistration server_;
};

}  // namespace

std::shared_ptr<Listener> TlsTransport::Prepare(const std::string& name,
                                                std::shared_ptr<const Registration> server) const {
    const std::string address = TlsListenAddressFor(server->options, name);
    if (address.empty()) {
        return nullptr;
    }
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
    const auto keepAlive = KeepAliveOf(server->options, kRegister);
    return std::make_shared<TlsListener>(name, std::move(where), std::move(context),
                                         std::move(server), keepAlive);
}

}  // namespace trevik::proglibs::ipc2::detail
