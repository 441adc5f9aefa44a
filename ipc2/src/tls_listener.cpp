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
#include <map>
#include <mutex>
#include <set>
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

class TlsListener;

// The TLS listeners of this process, whose handshakes under way end at a
// normal exit before the TLS library is taken down. Never destroyed: used at
// exit.
struct LiveTlsListeners {
    Mutex mutex;
    std::set<TlsListener*> listeners GUARDED_BY(mutex);
};

LiveTlsListeners& TlsListeners() {
    static auto* live = new LiveTlsListeners;
    return *live;
}

void EndTlsHandshakesAtExit();

class TlsListener final : public Listener {
  public:
    TlsListener(std::string name, HostPort where, std::shared_ptr<const TlsContext> context,
                std::shared_ptr<const Registration> server, std::shared_ptr<Admission> admission,
                std::chrono::seconds keepAlive)
        : name_(std::move(name)),
          where_(std::move(where)),
          context_(std::move(context)),
          keepAlive_(keepAlive),
          owner_(::getpid()),
          admission_(std::move(admission)),
          server_(std::move(server)) {
        reports_->SummariseAtExit(kAccept, "TLS clients", name_);
    }

    // No thread of this listener holds it, so none runs this.
    ~TlsListener() override {
        {
            LiveTlsListeners& live = TlsListeners();
            MutexLock lock(live.mutex);
            live.listeners.erase(this);
        }
        Withdraw();
        Join();
    }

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
        reports_->SetHeldBackNotice([nudge = nudge_] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written =
                Uninterrupted([&] { return ::write(nudge->Get(), &one, sizeof one); });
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
        // The TLS library is set up by now: at exit, before it is taken
        // down, the handshakes under way end and then the connections are
        // shut down (handlers run in the reverse order of registering).
        RegisterServingThreadsExit();
        {
            LiveTlsListeners& live = TlsListeners();
            MutexLock lock(live.mutex);
            live.listeners.insert(this);
        }
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(EndTlsHandshakesAtExit); });
        TraceRuntime(__LINE__, kRegister, "The server \"%s\" listens for TLS clients at %s",
                     name_.c_str(), address_.c_str());
    }

    void Serve(std::shared_ptr<const Registration> server) override {
        server_.Set(std::move(server));
    }

    // Stops accepting and ends the TLS handshakes under way; Join waits for
    // their threads, outside the registry's lock.
    void Withdraw() override {
        if (withdrawn_.exchange(true)) {
            return;
        }
        if (acceptThread_.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written =
                Uninterrupted([&] { return ::write(wakeWrite_.Get(), &wake, 1); });
        }
        handshakes_.DropAll();
    }

    // Waits for the accepting thread and the handshakes' threads (Withdraw
    // ended what they wait for), so that none still uses TLS or this
    // listener afterwards; then closes the port, so that a new registration
    // may bind it at once. A forked child has none of them to wait for.
    void Join() override {
        const bool own = ::getpid() == owner_;
        if (acceptThread_.joinable()) {
            if (own) {
                acceptThread_.join();
            } else {
                acceptThread_.detach();
            }
        }
        handshakes_.DropAll();  // those admitted as Withdraw ran
        std::map<std::uint64_t, std::thread> threads;
        {
            MutexLock lock(threadsMutex_);
            threads.swap(handshakeThreads_);
            threads.merge(endedThreads_);
        }
        for (auto& [id, thread] : threads) {
            if (own) {
                thread.join();
            } else {
                thread.detach();
            }
        }
        listenFd_.Reset();
        if (!reported_.exchange(true)) {
            ReportSuppressed(true);
        }
    }

    std::string Address() const override { return address_; }

    // At exit: ends the handshakes under way and waits for their threads,
    // for at most 2 s. The accepting thread and the listener stay.
    void EndHandshakesAtExit() {
        if (::getpid() != owner_) {
            return;
        }
        handshakes_.DropAll();
        std::map<std::uint64_t, std::thread> ended;
        {
            UniqueLock lock(threadsMutex_);
            const auto until = Clock::now() + std::chrono::seconds(2);
            while (!handshakeThreads_.empty() &&
                   handshakeEnded_.wait_until(lock.Native(), until) != std::cv_status::timeout) {
            }
            ended.swap(endedThreads_);
        }
        for (auto& [id, thread] : ended) {
            thread.join();
        }
    }

  private:
    void AcceptLoop() {
        AcceptLoopParts parts;
        parts.listenFd = [this] { return listenFd_.Get(); };
        // Woken when a window of held-back reports is over, to summarise it.
        parts.timeout = [this] {
            if (const auto next = reports_->NextSummary()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
            }
            return -1;
        };
        parts.between = [this] {
            ReportSuppressed(false);
            JoinEnded();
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
        // Its thread takes it off the list before the channel goes, so these
        // run only while the channel and its socket live.
        PendingHandshakes::Entry entry;
        entry.source = source;
        entry.peer = peer;
        entry.silent = [fd, tls = channel.get()] {
            int queued = 0;
            return !tls->HeardFrom() && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
        };
        entry.drop = [fd] { ::shutdown(fd, SHUT_RDWR); };
        PendingHandshakes::Dropped dropped;  // its own thread reports it
        const PendingHandshakes::Id id =
            handshakes_.Enter(std::move(entry), {kPendingHandshakes, kPendingPerSource}, dropped);
        MutexLock lock(threadsMutex_);
        try {
            handshakeThreads_.emplace(
                id, std::thread([this, channel = std::move(channel), id, peer, source]() mutable {
                    Handshake(std::move(channel), id, peer, source);
                    HandshakeEnded(id);
                }));
        } catch (const std::system_error& e) {
            // The channel, and with it the socket, went with the thread's function.
            handshakes_.Leave(id);
            if (reports_->Admit("dropped", source)) {
                WarnRuntime(__LINE__, kAccept, "Dropped the TLS client %s of \"%s\": %s",
                            peer.c_str(), name_.c_str(), e.what());
            }
        }
    }

    // A handshake's thread is done: joined by the accepting thread's next
    // round, or by Join.
    void HandshakeEnded(std::uint64_t id) {
        MutexLock lock(threadsMutex_);
        if (const auto it = handshakeThreads_.find(id); it != handshakeThreads_.end()) {
            endedThreads_.insert(handshakeThreads_.extract(it));
        }
        handshakeEnded_.notify_all();
    }

    void JoinEnded() {
        std::map<std::uint64_t, std::thread> ended;
        {
            MutexLock lock(threadsMutex_);
            ended.swap(endedThreads_);
        }
        for (auto& [id, thread] : ended) {
            thread.join();
        }
    }

    void Handshake(std::unique_ptr<TlsChannel> channel, std::uint64_t id, const std::string& peer,
                   const std::string& source) {
        std::shared_ptr<const Registration> server = CurrentServer();
        const TransportOptions& options = server->options;
        channel->SetWriteTimeout(options.writeTimeout);
        const bool accepted = channel->Accept(DeadlineAfter(options.handshakeTimeout),
                                              DeadlineAfter(FirstByteTimeout(options)));
        // Dropped to make room, even if its handshake got through meanwhile.
        if (const std::size_t dropped = handshakes_.Leave(id); dropped != 0) {
            if (reports_->Admit("dropped", source)) {
                WarnRuntime(__LINE__, kAccept,
                            "Dropped the TLS client %s of \"%s\": %zu TLS handshakes are under way",
                            peer.c_str(), name_.c_str(), dropped);
            }
            return;
        }
        if (!accepted) {
            if (channel->TimedOut() && !channel->HeardFrom()) {
                if (reports_->Admit("silent", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Dropped the TLS client %s of \"%s\": it sent nothing within "
                                "%lld ms",
                                peer.c_str(), name_.c_str(),
                                static_cast<long long>(FirstByteTimeout(options).count()));
                }
            } else if (channel->TimedOut()) {
                if (reports_->Admit("timeout", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Dropped the TLS client %s of \"%s\": no TLS handshake within "
                                "%lld ms",
                                peer.c_str(), name_.c_str(),
                                static_cast<long long>(options.handshakeTimeout.count()));
                }
            } else if (channel->RefusedByPeer()) {
                if (reports_->Admit("refused by the client", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "No TLS connection with a client of \"%s\": the client at %s "
                                "refused this server's certificate: %s",
                                name_.c_str(), peer.c_str(), channel->Failure().c_str());
                }
            } else if (reports_->Admit("refused", source)) {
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
        if (const Admission::Decision decision = admission_->AdmitRemote(options);
            decision.refusal != Refusal::kNone) {
            if (reports_->Admit("too many connections", source)) {
                WarnRuntime(__LINE__, kAccept,
                            "Refused the TLS client %.*s of \"%s\": %zu connections are open",
                            kTracedSubject + 64, channel->PeerName().c_str(), name_.c_str(),
                            decision.open);
            }
            RefuseConnection(std::move(channel), "the server has too many connections");
            return;
        }
        ServeConnection(std::move(channel), std::move(server), {admission_, reports_, source, {}});
    }

    // One line for each reason and source whose reports were held back in a
    // window now over (with `all`, in every window).
    void ReportSuppressed(bool all) {
        reports_->ReportHeldBack(all, kAccept, "TLS clients", name_);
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
    std::atomic<bool> reported_{false};           // what was held back, at Join
    const std::shared_ptr<Admission> admission_;  // the name's, shared with its connections
    // Limits the reports on peers that this listener and its connections
    // make, each reason and source apart, so that a flood of them cannot
    // flood the log.
    const std::shared_ptr<ReportLimiter> reports_ = std::make_shared<ReportLimiter>();
    // Woken by reports_ when a handshake's thread or a connection holds a
    // report back, so that the summary comes at the window's end.
    std::shared_ptr<UniqueFd> nudge_;

    // TLS handshakes under way, apart from the runtime's (admission_'s).
    PendingHandshakes handshakes_;
    Mutex threadsMutex_;
    // The handshakes' threads, by their handshake's id, running and ended.
    std::map<std::uint64_t, std::thread> handshakeThreads_ GUARDED_BY(threadsMutex_);
    std::map<std::uint64_t, std::thread> endedThreads_ GUARDED_BY(threadsMutex_);
    std::condition_variable handshakeEnded_;

    CurrentRegistration server_;
};

void EndTlsHandshakesAtExit() {
    LiveTlsListeners& live = TlsListeners();
    MutexLock lock(live.mutex);
    for (TlsListener* listener : live.listeners) {
        listener->EndHandshakesAtExit();
    }
}

}  // namespace

std::shared_ptr<Listener> TlsTransport::Prepare(const std::string& name,
                                                std::shared_ptr<const Registration> server,
                                                std::shared_ptr<Admission> admission) const {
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
                                         std::move(server), std::move(admission), keepAlive);
}

}  // namespace trevik::proglibs::ipc2::detail
