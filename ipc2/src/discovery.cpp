#include "ipc2/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime_dir.h"
#include "socket_io.h"
#include "tls_transport.h"

#ifndef IPC2_SERVICE_FOLDERS
#define IPC2_SERVICE_FOLDERS "/run/specdbi-demo-server"
#endif

namespace trevik::proglibs::ipc2 {

namespace {

using detail::UniqueFd;

std::vector<std::string> SplitFolders(const std::string& text) {
    std::vector<std::string> folders;
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t end = std::min(text.find(':', from), text.size());
        if (end > from) {
            folders.push_back(text.substr(from, end - from));
        }
        from = end + 1;
    }
    return folders;
}

std::string ModeText(mode_t mode) {
    return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
           std::to_string(mode & 7);
}

// Whether something accepts at `target`, a socket's path. Never waits: a
// server whose backlog is full is alive all the same. None when the path
// cannot be tried at all (too long, or not there).
std::optional<bool> AcceptsAt(const std::string& target) {
    if (target.size() >= sizeof(sockaddr_un::sun_path)) {
        return std::nullopt;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    const int answer = detail::Uninterrupted([&] {
        return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    });
    if (answer == 0 || errno == EAGAIN || errno == EINPROGRESS) {
        return true;
    }
    return errno == ENOENT || errno == ENOTDIR ? std::nullopt : std::optional<bool>(false);
}

// Whether something accepts on the socket `name` of the folder open as
// `dir`: through the folder's descriptor where /proc has it, so that the
// probe reaches the socket just listed whatever the folder's name leads to
// meanwhile, else through its path.
bool Answers(int dir, const std::string& path, const std::string& name) {
    const std::string through = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    if (const std::optional<bool> answers = AcceptsAt(through)) {
        return *answers;
    }
    return AcceptsAt(path).value_or(false);
}

// Searches one folder: its problem, if any, and its sockets, by name.
void Search(SearchedFolder& folder, std::vector<PublishedServer>& servers) {
    // The last name is never followed: a link in a folder's place could
    // lead anywhere. Without blocking, in case it is not a folder at all.
    UniqueFd dir(detail::Uninterrupted([&] {
        return ::open(folder.path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }));
    if (!dir.Valid()) {
        const int error = errno;
        struct stat info {};
        folder.present = ::lstat(folder.path.c_str(), &info) == 0;
        if (folder.present) {
            folder.ownerUid = info.st_uid;
            folder.problem = S_ISLNK(info.st_mode) ? "it is a symbolic link, not followed"
                             : !S_ISDIR(info.st_mode)
                                 ? "it is not a folder"
                                 : std::string("it cannot be read: ") + std::strerror(error);
        } else if (error != ENOENT) {
            folder.problem = std::string("it cannot be read: ") + std::strerror(error);
        }
        return;
    }
    folder.present = true;
    struct stat info {};
    if (::fstat(dir.Get(), &info) != 0) {
        folder.problem = std::string("it cannot be inspected: ") + std::strerror(errno);
        return;
    }
    folder.ownerUid = info.st_uid;
    // Anyone could have put what is in it there, and take it away again.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        folder.problem = "group or others may write it and it is not sticky (mode " +
                         ModeText(info.st_mode) + "), so its sockets could be anyone's";
        return;
    }
    // The listing reads its own descriptor; `dir` stays for the probes.
    UniqueFd copy(::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = copy.Valid() ? ::fdopendir(copy.Get()) : nullptr;
    if (listing == nullptr) {
        folder.problem = std::string("it cannot be read: ") + std::strerror(errno);
        return;
    }
    copy.Release();  // closedir closes it
    std::vector<PublishedServer> found;
    std::size_t entries = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (++entries > kMaxFolderEntries) {
            folder.problem = "it holds more than " + std::to_string(kMaxFolderEntries) +
                             " entries; the others were not searched";
            break;
        }
        if (!detail::ServerNameProblem(folder.path, name).empty()) {
            continue;  // a lock file, or a name the runtime would not publish
        }
        struct stat socketInfo {};
        if (::fstatat(dir.Get(), name.c_str(), &socketInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(socketInfo.st_mode)) {
            continue;
        }
        PublishedServer server;
        server.transport = PublishedServer::Transport::kSocket;
        server.name = name;
        server.folder = folder.path;
        server.socketPath = folder.path + "/" + name;
        server.socketUid = socketInfo.st_uid;
        found.push_back(std::move(server));
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end(),
              [](const PublishedServer& a, const PublishedServer& b) { return a.name < b.name; });
    for (PublishedServer& server : found) {
        server.state = Answers(dir.Get(), server.socketPath, server.name)
                           ? PublishedServer::State::kAnswers
                           : PublishedServer::State::kSilent;
        servers.push_back(std::move(server));
    }
}

// "/run/x/" and "/run/x" are one folder.
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::vector<std::string> ServiceFolders() {
    return SplitFolders(IPC2_SERVICE_FOLDERS);
}

PublishedServers ListPublishedServers(const TransportOptions& options,
                                      const std::vector<std::string>& folders) {
    PublishedServers result;
    const auto add = [&result](const std::string& path, SearchedFolder::Origin origin) {
        const std::string trimmed = Trimmed(path);
        if (trimmed.empty() || trimmed.find('\0') != std::string::npos ||
            result.folders.size() >= kMaxSearchedFolders ||
            std::any_of(result.folders.begin(), result.folders.end(),
                        [&trimmed](const SearchedFolder& f) { return f.path == trimmed; })) {
            return;
        }
        SearchedFolder folder;
        folder.path = trimmed;
        folder.origin = origin;
        result.folders.push_back(std::move(folder));
    };
    add(detail::RuntimeFolder(options), SearchedFolder::Origin::kRuntime);
    for (const std::string& folder : folders) {
        add(folder, SearchedFolder::Origin::kGiven);
    }
    if (const char* variable = std::getenv("IPC2_SERVICE_DIRS"); variable != nullptr) {
        for (const std::string& folder : SplitFolders(variable)) {
            add(folder, SearchedFolder::Origin::kVariable);
        }
    }
    for (const std::string& folder : ServiceFolders()) {
        add(folder, SearchedFolder::Origin::kService);
    }
    for (SearchedFolder& folder : result.folders) {
        Search(folder, result.servers);
    }
    for (detail::TlsTarget& target : detail::TlsConnectTargets(options, kMaxListedTlsTargets)) {
        PublishedServer server;
        server.transport = PublishedServer::Transport::kTls;
        server.name = std::move(target.name);
        server.tlsAddress = std::move(target.address);
        server.state = PublishedServer::State::kNotProbed;
        result.servers.push_back(std::move(server));
    }
    return result;
}

}  // namespace trevik::proglibs::ipc2
