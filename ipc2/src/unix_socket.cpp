#include "unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "channel.h"
#include "framed_connection.h"
#include "runtime_dir.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr const char* kRegister = "trevik::proglibs::ipc2::Connector::RegisterServerImpl";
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

bool Contains(const std::vector<std::uint32_t>& uids, std::uint32_t uid) {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

// A live server answers on the path; a leftover socket refuses.
bool SomethingListens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_un address = AddressOf(path);
    const bool answered =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

[[noreturn]] void FailRegistration(const std::string& name, const std::string& why) {
    ReportRuntime(__LINE__, kRegister, "Cannot register the server \"%s\": %s", name.c_str(),
                  why.c_str());
    throw RegisterFailed("Cannot register the server \"" + name + "\": " + why);
}

class Listener;

// The sockets this process publishes, removed at a normal exit. Never
// destroyed, since host statics may unregister during exit.
struct Published {
    std::mutex mutex;
    std::set<Listener*> listeners;
};

Published& PublishedSockets() {
    static Published* published = new Published;
    return *published;
}

void RemoveSocketsAtExit();

class Listener final : public UnixListener, public std::enable_shared_from_this<Listener> {
  public:
    Listener(std::string name, std::string path, int lockFd)
        : name_(std::move(name)), path_(std::move(path)), lockFd_(lockFd), owner_(::getpid()) {}

    ~Listener() override {
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        for (const int fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void Open(std::shared_ptr<const Registration> server) {
        server_ = std::move(server);
        const TransportOptions& options = server_->options;

        struct stat existing {};
        if (::lstat(path_.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) {
                FailRegistration(name_, "\"" + path_ + "\" exists and is not a socket");
            }
            // We hold the name's lock, so no live server of this runtime has
            // it; a socket that still answers belongs to something else.
            if (SomethingListens(path_)) {
                FailRegistration(name_, "a live server answers at \"" + path_ + "\"");
            }
            ::unlink(path_.c_str());
        }

        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) {
            FailRegistration(name_, "cannot make a socket: " + Errno());
        }
        const sockaddr_un address = AddressOf(path_);
        if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            FailRegistration(name_, "cannot bind \"" + path_ + "\": " + Errno());
        }
        // The folder admits nobody else meanwhile; the mode is for a folder
        // that lets a group through.
        bool modeSet = false;
        if (options.allowedGroup >= 0) {
            modeSet = ::chown(path_.c_str(), static_cast<uid_t>(-1),
                              static_cast<gid_t>(options.allowedGroup)) == 0 &&
                      ::chmod(path_.c_str(), 0660) == 0;
        } else {
            modeSet = ::chmod(path_.c_str(), 0600) == 0;
        }
        struct stat bound {};
        if (!modeSet || ::lstat(path_.c_str(), &bound) != 0) {
            const std::string why = "cannot set the mode of \"" + path_ + "\": " + Errno();
            ::unlink(path_.c_str());
            FailRegistration(name_, why);
        }
        inode_ = bound.st_ino;
        if (::listen(listenFd_, SOMAXCONN) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            const std::string why = "cannot listen on \"" + path_ + "\": " + Errno();
            ::unlink(path_.c_str());
            FailRegistration(name_, why);
        }
        try {
            std::thread([self = shared_from_this()] { self->AcceptLoop(); }).detach();
        } catch (const std::system_error& e) {
            ::unlink(path_.c_str());
            FailRegistration(name_, std::string("no thread to accept clients: ") + e.what());
        }
        {
            Published& published = PublishedSockets();
            std::lock_guard lock(published.mutex);
            published.listeners.insert(this);
        }
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(RemoveSocketsAtExit); });
    }

    void Serve(std::shared_ptr<const Registration> server) override {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
    }

    void Withdraw() override {
        if (withdrawn_.exchange(true)) {
            return;
        }
        {
            Published& published = PublishedSockets();
            std::lock_guard lock(published.mutex);
            published.listeners.erase(this);
        }
        RemoveSocket();
        // The lock goes only after the socket, so a successor's socket is
        // never the one removed.
        ::close(lockFd_);
        const char wake = 1;
        [[maybe_unused]] const auto written = ::write(wake_[1], &wake, 1);
    }

    // Removes the socket file if it is still the one this listener made.
    void RemoveSocket() {
        if (::getpid() != owner_) {
            return;  // a forked child leaves its parent's socket alone
        }
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }

  private:
    void AcceptLoop() {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!withdrawn_.load()) {
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (waits[1].revents != 0 || withdrawn_.load()) {
                break;
            }
            if ((waits[0].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: give the connections time to close.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            Admit(fd);
        }
    }

    void Admit(int fd) {
        std::shared_ptr<const Registration> server;
        {
            std::lock_guard lock(mutex_);
            server = server_;
        }
        const TransportOptions& options = server->options;
        PeerCredentials peer;
        if (!ReadCredentials(fd, peer)) {
            ReportRuntime(__LINE__, kAccept, "Refused a client of \"%s\": no credentials: %s",
                          name_.c_str(), Errno().c_str());
            ::close(fd);
            return;
        }
        auto channel = std::make_unique<SocketChannel>(fd, Describe(peer));
        const bool allowed = peer.uid == ::geteuid() || peer.uid == 0 ||
                             Contains(options.allowedUids, peer.uid) ||
                             (options.allowedGroup >= 0 &&
                              peer.gid == static_cast<std::uint32_t>(options.allowedGroup));
        if (!allowed) {
            ReportRuntime(__LINE__, kAccept,
                          "Refused a client of \"%s\": uid %u (pid %d) may not connect",
                          name_.c_str(), peer.uid, peer.pid);
            RefuseConnection(std::move(channel), "uid " + std::to_string(peer.uid) +
                                                     " may not connect to \"" + name_ + "\"");
            return;
        }
        if (count_->open.load() >= std::max<std::size_t>(1, options.maxConnections)) {
            ReportRuntime(__LINE__, kAccept,
                          "Refused a client of \"%s\" (uid %u, pid %d): %zu connections are open",
                          name_.c_str(), peer.uid, peer.pid, count_->open.load());
            RefuseConnection(std::move(channel), "the server has too many connections");
            return;
        }
        ServeConnection(std::move(channel), std::move(server), count_);
    }

    const std::string name_;
    const std::string path_;
    const int lockFd_;
    const pid_t owner_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    ino_t inode_ = 0;
    std::atomic<bool> withdrawn_{false};
    std::shared_ptr<ConnectionCount> count_ = std::make_shared<ConnectionCount>();

    std::mutex mutex_;
    std::shared_ptr<const Registration> server_;
};

void RemoveSocketsAtExit() {
    Published& published = PublishedSockets();
    std::lock_guard lock(published.mutex);
    for (Listener* listener : published.listeners) {
        listener->RemoveSocket();
    }
}

}  // namespace

std::shared_ptr<UnixListener> UnixListener::Publish(const std::string& name,
                                                    std::shared_ptr<const Registration> server) {
    const std::string folder = RuntimeFolder();
    if (const std::string problem = ServerNameProblem(folder, name); !problem.empty()) {
        FailRegistration(name, problem);
    }
    if (const std::string problem = PrepareServerFolder(folder); !problem.empty()) {
        FailRegistration(name, problem);
    }
    const std::string path = folder + "/" + name;
    const std::string lockPath = folder + "/." + name + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        FailRegistration(name, "cannot open \"" + lockPath + "\": " + Errno());
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // The holder wrote its pid into the lock file.
        char holder[24] = {};
        const ssize_t got = ::pread(lockFd, holder, sizeof holder - 1, 0);
        ::close(lockFd);
        const long pid = got > 0 ? std::strtol(holder, nullptr, 10) : 0;
        FailRegistration(name, error != EWOULDBLOCK
                                   ? "cannot lock \"" + lockPath + "\": " + std::strerror(error)
                               : pid > 0 ? "a live server of another process (pid " +
                                               std::to_string(pid) + ") holds the name"
                                         : std::string("a live server of another process holds "
                                                       "the name"));
    }
    // A later server that finds the name held names this process; without
    // it, only that message lacks the pid.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool written =
        ::ftruncate(lockFd, 0) == 0 &&
        ::pwrite(lockFd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    static_cast<void>(written);
    auto listener = std::make_shared<Listener>(name, path, lockFd);
    try {
        listener->Open(std::move(server));
    } catch (...) {
        ::close(lockFd);
        throw;
    }
    return listener;
}

std::shared_ptr<ConnectionHandler> ConnectUnix(const std::string& name, const std::string& text,
                                               const std::string& checksum,
                                               const std::vector<std::string>& moduleNames,
                                               const TransportOptions& options) {
    const std::string folder = RuntimeFolder();
    if (const std::string problem = ServerNameProblem(folder, name); !problem.empty()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": " + problem);
    }
    const std::string path = folder + "/" + name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": cannot make a socket: " + Errno());
    }
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED) {
            throw ConnectFailed("Cannot connect: no server is registered as \"" + name +
                                "\" (nothing listens at " + path + ")");
        }
        throw ConnectFailed("Cannot connect to \"" + name + "\" at " + path + ": " +
                            std::strerror(error));
    }
    PeerCredentials peer;
    if (!ReadCredentials(fd, peer)) {
        ::close(fd);
        throw ConnectFailed("Cannot connect to \"" + name +
                            "\": the server's credentials are "
                            "unknown");
    }
    if (peer.uid != ::geteuid() && peer.uid != 0 &&
        !Contains(options.trustedServerUids, peer.uid)) {
        ::close(fd);
        ReportRuntime(__LINE__, kConnect,
                      "Did not connect to \"%s\": its socket %s is served by uid %u (pid %d), "
                      "which this process does not trust",
                      name.c_str(), path.c_str(), peer.uid, peer.pid);
        throw ConnectFailed("Cannot connect to \"" + name + "\": its socket " + path +
                            " is served by uid " + std::to_string(peer.uid) + " (pid " +
                            std::to_string(peer.pid) + "), which this process does not trust");
    }
    return OpenClientConnection(std::make_unique<SocketChannel>(fd, Describe(peer)), name, text,
                                checksum, moduleNames, options);
}

}  // namespace trevik::proglibs::ipc2::detail
