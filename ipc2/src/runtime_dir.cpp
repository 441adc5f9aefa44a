/*
 * Picks the folder where servers publish their sockets, checks server names against it, and opens
 * it as a descriptor. The choice and the name check work on strings and the environment alone;
 * OpenServerFolder is what touches the file system. It walks the parent with a stack of names
 * still to visit and one descriptor for the directory reached, so that what was checked is also
 * what the next step starts from. Then it creates and opens the last name, under stricter rules
 * than the parents. Problems come back as text for the caller to report.
 */
#include "runtime_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2::detail {

namespace {

// An unset variable and one set to nothing look the same to the callers, which then move on to
// their next choice.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// As the kernel bounds links followed in one lookup.
constexpr int kMaxLinks = 40;

// Gives the three permission digits only: a directory of mode 1775 reads "775", without the sticky
// bit.
std::string ModeText(mode_t mode) {
    return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
           std::to_string(mode & 7);
}

}  // namespace

std::string RuntimeFolder() {
    if (std::string dir = Variable("IPC2_RUNTIME_DIR"); !dir.empty()) {
        return dir;
    }
    if (std::string dir = Variable("XDG_RUNTIME_DIR"); !dir.empty()) {
        return dir + "/ipc2";
    }
    return "/tmp/ipc2-" + std::to_string(getuid());
}

std::string RuntimeFolder(const TransportOptions& options) {
    return options.runtimeFolder.empty() ? RuntimeFolder() : options.runtimeFolder;
}

std::string ServerNameProblem(const std::string& folder, const std::string& name) {
    if (name.empty()) {
        return "the server name is empty";
    }
    if (name.find('\0') != std::string::npos) {
        // c_str() ends the quoted name at its first NUL, so the message shows just the part before
        // it.
        return "the server name \"" + std::string(name.c_str()) + "...\" contains a NUL byte";
    }
    if (name.find('/') != std::string::npos) {
        return "the server name \"" + name + "\" contains a '/'";
    }
    if (name.front() == '.') {
        return "the server name \"" + name + "\" starts with a dot";
    }
    // Room for "<folder>/<name>" and the terminating NUL in a socket address.
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path);
    // One byte for the slash and one for the NUL. On Linux sun_path has 108 bytes, so the 19
    // characters of "/run/user/1000/ipc2" leave 87 for the name.
    if (folder.size() + 1 + name.size() + 1 > kRoom) {
        return "the socket path \"" + folder + "/" + name + "\" is longer than " +
               std::to_string(kRoom - 1) + " bytes";
    }
    return {};
}

bool RuntimeFolderIsFallback() {
    return Variable("IPC2_RUNTIME_DIR").empty() && Variable("XDG_RUNTIME_DIR").empty();
}

UniqueFd OpenServerFolder(const std::string& folder, std::string& problem) {
    // System calls stop at a NUL and would act on a shorter path than the one given.
    if (folder.find('\0') != std::string::npos) {
        problem = "the folder name contains a NUL byte";
        return UniqueFd();
    }
    std::string absolute = folder;
    // Trailing slashes would leave the last name empty. A lone "/" is kept, gives an empty leaf
    // and is refused below.
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    const std::size_t slash = absolute.rfind('/');
    const std::string leaf = slash == std::string::npos ? absolute : absolute.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : absolute.substr(0, slash);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        problem = "\"" + folder + "\" does not name a folder of its own";
        return UniqueFd();
    }
    // The parent is walked from "/" one name at a time, each step relative
    // to the directory opened before and never following a link by itself:
    // a link on the way is checked (it must belong to this user or root, so
    // that nobody else can point it elsewhere) and its target walked in its
    // place; every directory reached is checked as opened.
    std::vector<std::string> rest;  // the names still to walk, the next last
    // Puts a path's names on the stack in reverse, so that its first name is the next one popped:
    // "/a//b" adds b, then a. Empty names between doubled slashes are skipped.
    const auto push = [&rest](const std::string& path) {
        std::vector<std::string> names;
        for (std::size_t from = 0; from <= path.size();) {
            const std::size_t end = std::min(path.find('/', from), path.size());
            if (end > from) {
                names.push_back(path.substr(from, end - from));
            }
            from = end + 1;
        }
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    push(parent);
    if (parent.empty() || parent.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) {
            problem =
                "cannot find the parent of the folder \"" + folder + "\": " + std::strerror(errno);
            return UniqueFd();
        }
        // Pushed after the parent, and so walked before it: "run/ipc2" used from /srv/app visits
        // srv, app, run.
        push(cwd);
        std::free(cwd);
    }

    // O_PATH needs no read permission on the directory, yet the descriptor serves fstat and the
    // *at calls.
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> walked;  // the directories opened below "/"
    // Text for the messages only; the walk itself relies on the descriptor.
    const auto pathOf = [&walked](const std::string* last) {
        std::string path;
        for (const std::string& name : walked) {
            path += "/" + name;
        }
        if (last != nullptr) {
            path += "/" + *last;
        }
        return path.empty() ? std::string("/") : path;
    };
    int links = 0;
    // Cleared for one round when a step stays in the directory already checked, as "." and a
    // relative link do.
    bool check = true;
    for (;;) {
        struct stat info {};
        if (check) {
            if (!at.Valid() || ::fstat(at.Get(), &info) != 0) {
                problem = "cannot inspect \"" + pathOf(nullptr) + "\": " + std::strerror(errno);
                return UniqueFd();
            }
            const std::string here = pathOf(nullptr);
            // Whoever owns a directory on the way can rename what is in it, as can anyone with
            // write access unless the sticky bit is set. So root's /tmp with mode 1777 passes,
            // while mode 0777 does not.
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                problem = "the folder \"" + folder + "\" is under \"" + here +
                          "\", which belongs to uid " + std::to_string(info.st_uid);
            } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
                problem = "the folder \"" + folder + "\" is under \"" + here +
                          "\", which group or others may write and which is not sticky (mode " +
                          ModeText(info.st_mode) + ")";
            }
            // This test relies on problem being empty on entry: text left there by the caller
            // would count as a failure.
            if (!problem.empty()) {
                return UniqueFd();
            }
        }
        check = true;
        if (rest.empty()) {
            break;
        }
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == ".") {
            check = false;
            continue;
        }
        if (name == "..") {
            // At the root there is nothing to take off, since ".." of "/" is "/" again.
            if (!walked.empty()) {
                walked.pop_back();
            }
            // openat runs before Reset replaces the descriptor it starts from. A failed open
            // leaves at invalid, which the check at the top of the loop catches.
            at.Reset(::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            continue;
        }
        if (::fstatat(at.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            const std::string link = pathOf(&name);
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                problem = "the folder \"" + folder + "\" is reached through the link \"" + link +
                          "\", which belongs to uid " + std::to_string(info.st_uid);
                return UniqueFd();
            }
            // Counted over the whole walk, so links that point at each other end with an error at
            // the 41st instead of looping forever.
            if (++links > kMaxLinks) {
                problem = "cannot find the parent of the folder \"" + folder + "\": more than " +
                          std::to_string(kMaxLinks) + " links on the way";
                return UniqueFd();
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(at.Get(), name.c_str(), target.data(), target.size());
            // readlinkat cuts a long target without an error, so a result that fills the buffer is
            // refused as possibly incomplete.
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                problem = "cannot read the link \"" + link +
                          "\": " + (length < 0 ? std::strerror(errno) : "its target is too long");
                return UniqueFd();
            }
            target.resize(static_cast<std::size_t>(length));
            // The target's names go on top of those left: with x still to visit, a link to "/run"
            // makes the walk go on with run, then x.
            push(target);
            if (target.front() == '/') {
                walked.clear();
                // An absolute target starts over from the root, and the directories it passes are
                // checked like the others.
                at.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            } else {
                check = false;  // on from the link's own folder, checked already
            }
            continue;
        }
        walked.push_back(name);
        // A missing name fails here too. If a link has taken the name's place since fstatat,
        // O_NOFOLLOW with O_DIRECTORY makes the open fail instead of going through it.
        at.Reset(::openat(at.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at.Valid()) {
            problem =
                "cannot find the parent of the folder \"" + folder + "\": " + std::strerror(errno);
            return UniqueFd();
        }
    }

    // An existing entry is no error at this point; what it is and whose it is gets decided below.
    if (::mkdirat(at.Get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot create the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    struct stat info {};
    // Looks at the entry itself, so that a link or a plain file is reported as not being a folder.
    if (::fstatat(at.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = "cannot inspect the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    if (!S_ISDIR(info.st_mode)) {
        problem = "\"" + folder + "\" is not a folder";
        return UniqueFd();
    }
    UniqueFd fd(::openat(at.Get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at.Reset();
    // Owner and mode are read again from the open descriptor, because the entry may have been
    // exchanged since fstatat.
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
        problem = "cannot open the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    // Stricter than for the parents: root's ownership is not enough for another user, and the
    // sticky bit excuses nothing. Mode 0755 passes, 0770 and 1777 do not.
    if (info.st_uid != ::geteuid()) {
        problem = "the folder \"" + folder + "\" belongs to uid " + std::to_string(info.st_uid) +
                  ", not to this process's uid " + std::to_string(::geteuid());
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "the folder \"" + folder + "\" may be written by group or others (mode " +
                  ModeText(info.st_mode) + ")";
    }
    if (!problem.empty()) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace trevik::proglibs::ipc2::detail
