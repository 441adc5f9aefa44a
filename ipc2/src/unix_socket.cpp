#include "unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "accept_loop.h"
#include "channel.h"
#include "framed_connection.h"
#include "report_limiter.h"
#include "runtime_dir.h"
#include "shm_channel.h"
#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr const char* kAccept = "trevik::proglibs::ipc2::Connector::Accept";
constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";

std::string Errno() {
    return std::strerror(errno);
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // the length is checked
    return address;
}

struct PeerCredentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    int pid = 0;
};

bool ReadCredentials(int fd, PeerCredentials& peer) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.pid = credentials.pid;
    return true;
}

std::string Describe(const PeerCredentials& peer) {
    return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
}

// The name of process `pid` as the kernel keeps it (its comm, at most 16
// bytes), read as the connection is accepted, so that it is known after the
// process ended; empty when it cannot be read. It is the peer's own text:
// cut, and its control bytes replaced.
std::string ProgramOf(int pid) {
    if (pid <= 0) {
        return {};
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const UniqueFd fd(
        Uninterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!fd.Valid()) {
        return {};
    }
    char text[64];
    const ssize_t got = Uninterrupted([&] { return ::read(fd.Get(), text, sizeof text); });
    std::string name(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return name;
}

bool Contains(const std::vector<std::uint32_t>& uids, std::uint32_t uid) {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

// The server uids $IPC2_TRUSTED_SERVER_UIDS adds to those trusted: entries
// separated by commas, each a uid in decimal or a user name. False, with the
// entry in `bad`, for one that is neither (an empty one too), so that a
// mistyped entry fails the connect rather than leaving a server untrusted
// without a word.
bool TrustedFromEnvironment(std::vector<std::uint32_t>& uids, std::string& bad) {
    const char* value = std::getenv("IPC2_TRUSTED_SERVER_UIDS");
    if (value == nullptr || *value == '\0') {
        return true;
    }
    const std::string text = value;
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t end = std::min(text.find(',', from), text.size());
        const std::string entry = text.substr(from, end - from);
        from = end + 1;
        const bool digits =
            !entry.empty() && entry.size() <= 10 &&
            std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            // (uid_t)-1 is no uid: the kernel's "none".
            const unsigned long long uid = std::strtoull(entry.c_str(), nullptr, 10);
            if (uid < std::numeric_limits<std::uint32_t>::max()) {
                uids.push_back(static_cast<std::uint32_t>(uid));
                continue;
            }
        } else if (!entry.empty()) {
            std::vector<char> buffer(16384);
            passwd record{};
            passwd* found = nullptr;
            int error = 0;
            // A record larger than the buffer: a larger one, within reason.
            while ((error = ::getpwnam_r(entry.c_str(), &record, buffer.data(), buffer.size(),
                                         &found)) == ERANGE &&
                   buffer.size() < 1024 * 1024) {
                buffer.resize(buffer.size() * 4);
            }
            if (error == 0 && found != nullptr) {
                uids.push_back(found->pw_uid);
                continue;
            }
        }
        bad = entry;
        return false;
    }
    return true;
}

// Connects `fd` to the socket at `address`, or returns the error. A server
// whose backlog is full keeps a blocking connect waiting for as long as it
// accepts nobody, so the connect does not block: it is tried again, less
// and less often, until `deadline` if there is one (ETIMEDOUT then). `fd`
// blocks again afterwards.
int ConnectBefore(int fd, const sockaddr_un& address, Deadline deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    std::chrono::microseconds pause{200};
    int error = 0;
    for (;;) {
        if (Uninterrupted([&] {
                return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }) == 0) {
            error = 0;
            break;
        }
        error = errno;
        if (error != EAGAIN) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) {
            error = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(
            deadline ? std::min<std::chrono::steady_clock::duration>(pause, *deadline - now)
                     : std::chrono::steady_clock::duration(pause));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
    }
    if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// A live server answers on the path (a full backlog says so too); a
// leftover socket refuses.
bool SomethingListens(const std::string& path) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        return false;
    }
    const sockaddr_un address = AddressOf(path);
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno == EAGAIN;
}

// How often the lock holder looks whether its socket is still the one at
// the path clients connect to.
constexpr std::chrono::milliseconds kWatchPeriod{1000};

// The folder checked and opened, and the name's lock taken in it; empty
// `why` when both went well. The lock is not valid otherwise.
struct OpenedFolder {
    UniqueFd folder;
    UniqueFd lock;
    std::string why;
    bool held = false;  // a live server of another process holds the name
};

void OpenAndLock(const std::string& folderPath, const std::string& name, OpenedFolder& opened) {
    std::string problem;
    opened.folder = OpenServerFolder(folderPath, problem);
    if (!opened.folder.Valid()) {
        if (RuntimeFolderIsFallback() && folderPath == RuntimeFolder()) {
            problem +=
                "; the shared fallback in /tmp is avoided by setting XDG_RUNTIME_DIR or "
                "IPC2_RUNTIME_DIR to a folder of this user";
        }
        opened.why = problem;
        return;
    }
    const std::string lockName = "." + name + ".lock";
    UniqueFd lock(Uninterrupted([&] {
        return ::openat(opened.folder.Get(), lockName.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!lock.Valid()) {
        opened.why = "cannot open \"" + folderPath + "/" + lockName + "\": " + Errno();
        return;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // The holder wrote its pid into the lock file.
        char holder[24] = {};
        const ssize_t got =
            Uninterrupted([&] { return ::pread(lock.Get(), holder, sizeof holder - 1, 0); });
        const long pid = got > 0 ? std::strtol(holder, nullptr, 10) : 0;
        opened.held = error == EWOULDBLOCK;
        opened.why = !opened.held ? "cannot lock \"" + folderPath + "/" + lockName +
                                        "\": " + std::strerror(error)
                     : pid > 0 ? "a live server of another process (pid " + std::to_string(pid) +
                                     ") holds the name"
                               : std::string("a live server of another process holds the name");
        return;
    }
    // A later server that finds the name held names this process; without
    // it, only that message lacks the pid.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool written = Uninterrupted([&] { return ::ftruncate(lock.Get(), 0); }) == 0 &&
                         Uninterrupted([&] {
                             return ::pwrite(lock.Get(), pid.data(), pid.size(), 0);
                         }) == static_cast<ssize_t>(pid.size());
    static_cast<void>(written);
    opened.lock = std::move(lock);
}

class UnixListener;

// The sockets this process publishes, removed at a normal exit. Never
// destroyed, since host statics may unregister during exit.
struct SocketsRemovedAtExit {
    Mutex mutex;
    std::set<UnixListener*> listeners GUARDED_BY(mutex);
};

SocketsRemovedAtExit& PublishedSockets() {
    static auto* published = new SocketsRemovedAtExit;
    return *published;
}

void RemoveSocketsAtExit();

class UnixListener final : public Listener, public std::enable_shared_from_this<UnixListener> {
  public:
    UnixListener(std::string name, std::string folderPath,
                 std::shared_ptr<const Registration> server, std::shared_ptr<Admission> admission)
        : name_(std::move(name)),
          folderPath_(std::move(folderPath)),
          path_(folderPath_ + "/" + name_),
          owner_(::getpid()),
          admission_(std::move(admission)),
          server_(std::move(server)) {
        reports_->SummariseAtExit(kAccept, "clients", name_);
    }

    // Only the accepting thread itself can hold the last reference while it
    // runs (Join lets it go on its own then).
    ~UnixListener() override {
        if (acceptThread_.joinable()) {
            acceptThread_.detach();
        }
    }

    void Open() override {
        if (const std::string problem = ServerNameProblem(folderPath_, name_); !problem.empty()) {
            FailRegistration(name_, problem);
        }
        BindAndStart();
        {
            SocketsRemovedAtExit& published = PublishedSockets();
            MutexLock lock(published.mutex);
            published.listeners.insert(this);
        }
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(RemoveSocketsAtExit); });
    }

  private:
    // The folder locked, the socket bound and the accepting thread started.
    void BindAndStart() EXCLUDES(mutex_) {
        // Nothing else runs yet; held for what it guards.
        MutexLock lock(mutex_);
        OpenedFolder opened;
        OpenAndLock(folderPath_, name_, opened);
        if (!opened.lock.Valid()) {
            FailRegistration(name_, opened.why);
        }
        folder_ = std::move(opened.folder);
        lockFd_ = std::move(opened.lock);
        std::string why;
        listenFd_.Reset(Bind(server_.Get()->options, why));
        if (!listenFd_.Valid()) {
            FailRegistration(name_, why);
        }
        if (!OpenPipe(wakeRead_, wakeWrite_)) {
            why = "cannot listen on \"" + path_ + "\": " + Errno();
            ::unlinkat(folder_.Get(), name_.c_str(), 0);
            FailRegistration(name_, why);
        }
        try {
            // The thread holds the listener until it ends.
            acceptThread_ = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
        } catch (const std::system_error& e) {
            ::unlinkat(folder_.Get(), name_.c_str(), 0);
            FailRegistration(name_, std::string("no thread to accept clients: ") + e.what());
        }
    }

  public:
    void Serve(std::shared_ptr<const Registration> server) override {
        server_.Set(std::move(server));
    }

    void Withdraw() override {
        if (withdrawn_.exchange(true)) {
            return;
        }
        {
            SocketsRemovedAtExit& published = PublishedSockets();
            MutexLock lock(published.mutex);
            published.listeners.erase(this);
        }
        {
            MutexLock lock(mutex_);
            RemoveSocketLocked();
            // The lock goes only after the socket, so a successor's socket is
            // never the one removed.
            lockFd_.Reset();
        }
        if (wakeWrite_.Valid()) {
            const char wake = 1;
            [[maybe_unused]] const auto written =
                Uninterrupted([&] { return ::write(wakeWrite_.Get(), &wake, 1); });
        }
    }

    void Join() override {
        if (!acceptThread_.joinable()) {
            return;
        }
        // A forked child has no accept thread to wait for, and the thread
        // cannot wait for itself (withdrawn from a hook it ran).
        if (::getpid() == owner_ && acceptThread_.get_id() != std::this_thread::get_id()) {
            acceptThread_.join();
        } else {
            acceptThread_.detach();
        }
    }

    // Removes the socket file if it is still the one this listener made.
    void RemoveSocket() {
        MutexLock lock(mutex_);
        RemoveSocketLocked();
    }

  private:
    void RemoveSocketLocked() REQUIRES(mutex_) {
        if (::getpid() != owner_) {
            return;  // a forked child leaves its parent's socket alone
        }
        struct stat info {};
        if (::fstatat(folder_.Get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            info.st_ino == inode_ && info.st_dev == device_) {
            ::unlinkat(folder_.Get(), name_.c_str(), 0);
        }
    }

    // The socket's path through the folder's descriptor, so that whatever
    // happens to the folder's name meanwhile, the socket is made in it;
    // the path itself where that would be too long for an address.
    std::string BindPath() const REQUIRES(mutex_) {
        const std::string through = "/proc/self/fd/" + std::to_string(folder_.Get()) + "/" + name_;
        return through.size() < sizeof(sockaddr_un::sun_path) &&
                       ::access("/proc/self/fd", X_OK) == 0
                   ? through
                   : path_;
    }

    // Makes, binds and listens on the socket in the folder: a leftover
    // socket nobody answers on is replaced. -1 with `why` when that fails.
    int Bind(const TransportOptions& options, std::string& why) REQUIRES(mutex_) {
        const int dir = folder_.Get();
        struct stat existing {};
        if (::fstatat(dir, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISSOCK(existing.st_mode)) {
                why = "\"" + path_ + "\" exists and is not a socket";
                return -1;
            }
            // We hold the name's lock, so no live server of this runtime has
            // it; a socket that still answers belongs to something else.
            if (SomethingListens(BindPath())) {
                why = "a live server answers at \"" + path_ + "\"";
                return -1;
            }
            ::unlinkat(dir, name_.c_str(), 0);
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0) {
            why = "cannot make a socket: " + Errno();
            return -1;
        }
        const sockaddr_un address = AddressOf(BindPath());
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            why = "cannot bind \"" + path_ + "\": " + Errno();
            return -1;
        }
        // The folder admits nobody else meanwhile; the mode is for a folder
        // that lets others through. Nothing here follows a link.
        bool modeSet = false;
        if (options.allowedGroup >= 0) {
            modeSet =
                ::fchownat(dir, name_.c_str(), static_cast<uid_t>(-1),
                           static_cast<gid_t>(options.allowedGroup), AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fchmodat(dir, name_.c_str(), 0660, AT_SYMLINK_NOFOLLOW) == 0;
        } else {
            modeSet = ::fchmodat(dir, name_.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0;
        }
        struct stat bound {};
        if (!modeSet || ::fstatat(dir, name_.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(bound.st_mode)) {
            why = "cannot set the mode of \"" + path_ + "\": " + Errno();
            ::unlinkat(dir, name_.c_str(), 0);
            return -1;
        }
        if (::listen(fd.Get(), SOMAXCONN) != 0) {
            why = "cannot listen on \"" + path_ + "\": " + Errno();
            ::unlinkat(dir, name_.c_str(), 0);
            return -1;
        }
        inode_ = bound.st_ino;
        device_ = bound.st_dev;
        return fd.Release();
    }

    // True while the path clients connect to leads to this listener's socket.
    bool StillPublished() const REQUIRES(mutex_) {
        struct stat info {};
        return ::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_ &&
               info.st_dev == device_;
    }

    // The socket was removed or replaced, or its folder moved away: publish
    // it again where clients look, taking the name's lock there too when the
    // folder is a new one. Reports what happened; tried again on the next
    // period when it cannot be done now.
    void Republish() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (withdrawn_.load() || StillPublished()) {
            return;
        }
        std::string problem;
        const UniqueFd reopened = OpenServerFolder(folderPath_, problem);
        if (!reopened.Valid()) {
            ReportOnce("cannot publish the socket \"" + path_ + "\" again: " + problem);
            return;
        }
        struct stat now {};
        struct stat before {};
        const bool sameFolder = ::fstat(reopened.Get(), &now) == 0 &&
                                ::fstat(folder_.Get(), &before) == 0 &&
                                now.st_ino == before.st_ino && now.st_dev == before.st_dev;
        // A new folder (the old one moved away): the name's lock there too.
        OpenedFolder opened;
        if (!sameFolder) {
            OpenAndLock(folderPath_, name_, opened);
            if (!opened.lock.Valid()) {
                ReportOnce("cannot publish the socket \"" + path_ + "\" again: " + opened.why);
                return;
            }
            folder_.Swap(opened.folder);
        }
        std::string why;
        UniqueFd fd(Bind(server_.Get()->options, why));
        if (!fd.Valid()) {
            ReportOnce("cannot publish the socket \"" + path_ + "\" again: " + why);
            if (!sameFolder) {
                folder_.Swap(opened.folder);
            }
            return;
        }
        if (!sameFolder) {
            lockFd_ = std::move(opened.lock);
        }
        listenFd_ = std::move(fd);
        lastProblem_.clear();
        ReportRuntime(__LINE__, kAccept,
                      "The socket \"%s\" of \"%s\" was removed or replaced; it is published again",
                      path_.c_str(), name_.c_str());
    }

    void ReportOnce(const std::string& problem) {
        if (problem != lastProblem_) {
            lastProblem_ = problem;
            ReportRuntime(__LINE__, kAccept, "The server \"%s\" %s", name_.c_str(),
                          problem.c_str());
        }
    }

    void AcceptLoop() {
        auto nextWatch = std::chrono::steady_clock::now() + kWatchPeriod;
        AcceptLoopParts parts;
        parts.listenFd = [this] { return listenFd_.Get(); };
        parts.timeout = [] { return static_cast<int>(kWatchPeriod.count()); };
        parts.between = [this, &nextWatch] {
            ReportSuppressed(false);
            if (std::chrono::steady_clock::now() >= nextWatch) {
                nextWatch = std::chrono::steady_clock::now() + kWatchPeriod;
                if (!StillPublishedNow()) {
                    Republish();
                    return false;
                }
            }
            return true;
        };
        parts.admit = [this](UniqueFd fd, const sockaddr_storage&, socklen_t) {
            Admit(std::move(fd));
        };
        parts.acceptFlags = SOCK_CLOEXEC;
        RunAcceptLoop(withdrawn_, wakeRead_.Get(), parts);
        ReportSuppressed(true);
    }

    // One line for each reason and uid whose refusals were held back in a
    // window now over (with `all`, in every window). A local user who
    // connects in a loop fills the log no faster than anyone else.
    void ReportSuppressed(bool all) { reports_->ReportHeldBack(all, kAccept, "clients", name_); }

    bool StillPublishedNow() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return StillPublished();
    }

    void Admit(UniqueFd fd) {
        std::shared_ptr<const Registration> server = server_.Get();
        const TransportOptions& options = server->options;
        PeerCredentials peer;
        if (!ReadCredentials(fd.Get(), peer)) {
            const std::string why = Errno();
            if (reports_->Admit("no credentials", "an unknown uid")) {
                WarnRuntime(__LINE__, kAccept, "Refused a client of \"%s\": no credentials: %s",
                            name_.c_str(), why.c_str());
            }
            return;
        }
        const std::string source = "uid " + std::to_string(peer.uid);
        auto channel = std::make_unique<ShmChannel>(fd.Release(), Describe(peer), peer.uid, kAccept,
                                                    options.writeTimeout);
        Admission::Decision decision =
            admission_->AdmitLocal(options, {peer.uid, peer.gid}, ::geteuid());
        switch (decision.refusal) {
            case Refusal::kNone:
                break;
            case Refusal::kNotAllowed:
                if (reports_->Admit("may not connect", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Refused a client of \"%s\": uid %u (pid %d) may not connect",
                                name_.c_str(), peer.uid, peer.pid);
                }
                RefuseConnection(std::move(channel), "uid " + std::to_string(peer.uid) +
                                                         " may not connect to \"" + name_ + "\"");
                return;
            case Refusal::kTooManyConnections:
                if (reports_->Admit("too many connections", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Refused a client of \"%s\" (uid %u, pid %d): %zu connections are "
                                "open",
                                name_.c_str(), peer.uid, peer.pid, decision.open);
                }
                RefuseConnection(std::move(channel), "the server has too many connections");
                return;
            case Refusal::kUidShare:
                if (reports_->Admit("its share of connections", source)) {
                    WarnRuntime(__LINE__, kAccept,
                                "Refused a client of \"%s\" (uid %u, pid %d): uid %u has its "
                                "share of %zu connections",
                                name_.c_str(), peer.uid, peer.pid, peer.uid, decision.limit);
                }
                RefuseConnection(std::move(channel), "the server has too many connections of uid " +
                                                         std::to_string(peer.uid));
                return;
        }
        channel->SetPeerIdentity(source, ProgramOf(peer.pid));
        ServeConnection(std::move(channel), std::move(server),
                        {admission_, reports_, source, std::move(decision.share)});
    }

    const std::string name_;
    const std::string folderPath_;
    const std::string path_;
    const pid_t owner_;
    UniqueFd listenFd_;  // used by the accepting thread only, once open
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::thread acceptThread_;
    std::atomic<bool> withdrawn_{false};
    const std::shared_ptr<Admission> admission_;  // the name's, shared with its connections
    // Limits the reports on peers that this listener and its connections make.
    const std::shared_ptr<ReportLimiter> reports_ = std::make_shared<ReportLimiter>();
    std::string lastProblem_;  // of publishing again, reported once

    CurrentRegistration server_;
    Mutex mutex_;
    UniqueFd folder_ GUARDED_BY(mutex_);
    UniqueFd lockFd_ GUARDED_BY(mutex_);
    ino_t inode_ GUARDED_BY(mutex_) = 0;  // of the socket file this listener made
    dev_t device_ GUARDED_BY(mutex_) = 0;
};

void RemoveSocketsAtExit() {
    SocketsRemovedAtExit& published = PublishedSockets();
    MutexLock lock(published.mutex);
    for (UnixListener* listener : published.listeners) {
        listener->RemoveSocket();
    }
}

}  // namespace

Reach UnixSocketTransport::Reach(const ConnectRequest&) const {
    return Reach::kUnixSocket;
}

std::shared_ptr<Listener> UnixSocketTransport::Prepare(const std::string& name,
                                                       std::shared_ptr<const Registration> server,
                                                       std::shared_ptr<Admission> admission) const {
    const std::string folder = RuntimeFolder(server->options);
    return std::make_shared<UnixListener>(name, folder, std::move(server), std::move(admission));
}

std::shared_ptr<ConnectionHandler> UnixSocketTransport::Connect(
    const ConnectRequest& request) const {
    const std::string& name = request.name;
    const TransportOptions& options = request.options;
    const std::string folder = RuntimeFolder(options);
    if (const std::string problem = ServerNameProblem(folder, name); !problem.empty()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": " + problem);
    }
    std::vector<std::uint32_t> trusted = options.trustedServerUids;
    if (std::string bad; !TrustedFromEnvironment(trusted, bad)) {
        throw ConnectFailed("Cannot connect to \"" + name +
                            "\": IPC2_TRUSTED_SERVER_UIDS holds \"" + bad +
                            "\", which is neither a uid in decimal nor a user of this machine");
    }
    const std::string path = folder + "/" + name;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": cannot make a socket: " + Errno());
    }
    const sockaddr_un address = AddressOf(path);
    if (const int error = ConnectBefore(fd.Get(), address, DeadlineAfter(options.handshakeTimeout));
        error != 0) {
        if (error == ENOENT || error == ECONNREFUSED) {
            throw ConnectFailed("Cannot connect: no server is registered as \"" + name +
                                "\" (nothing listens at " + path + ")");
        }
        throw ConnectFailed("Cannot connect to \"" + name + "\" at " + path + ": " +
                            std::strerror(error));
    }
    PeerCredentials peer;
    if (!ReadCredentials(fd.Get(), peer)) {
        throw ConnectFailed("Cannot connect to \"" + name +
                            "\": the server's credentials are "
                            "unknown");
    }
    if (peer.uid != ::geteuid() && peer.uid != 0 && !Contains(trusted, peer.uid)) {
        WarnRuntime(__LINE__, kConnect,
                    "Did not connect to \"%s\": its socket %s is served by uid %u (pid %d), "
                    "which this process does not trust",
                    name.c_str(), path.c_str(), peer.uid, peer.pid);
        throw ConnectFailed("Cannot connect to \"" + name + "\": its socket " + path +
                            " is served by uid " + std::to_string(peer.uid) + " (pid " +
                            std::to_string(peer.pid) + "), which this process does not trust");
    }
    return OpenClientConnection(
        std::make_unique<ShmChannel>(fd.Release(), Describe(peer), peer.uid, kConnect), name,
        request.text, request.checksum, request.moduleNames, options);
}

}  // namespace trevik::proglibs::ipc2::detail
