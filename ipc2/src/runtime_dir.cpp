/*
 * Picks the folder that server sockets live in, vets a server name against it, and opens the
 * folder once its ownership and modes pass. The environment is consulted afresh by each lookup,
 * and nothing is cached between calls. Problems come back as text: an empty string means no
 * objection, so callers test for emptiness. The folder check holds a descriptor on each directory
 * while it looks up the next, so what was inspected is what the next lookup starts from.
 */
#include "runtime_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trevik::proglibs::ipc2::detail {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string ModeText(mode_t mode) {
    // Only the nine permission bits are shown, as three octal digits: 040755 gives "755", and a
    // sticky 01777 gives "777".
    return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
           std::to_string(mode & 7);
}

}  // namespace

std::string RuntimeFolder() {
    // A variable set to an empty string counts as unset and falls through to the next choice.
    if (std::string dir = Variable("IPC2_RUNTIME_DIR"); !dir.empty()) {
        return dir;
    }
    if (std::string dir = Variable("XDG_RUNTIME_DIR"); !dir.empty()) {
        return dir + "/ipc2";
    }
    return "/tmp/ipc2-" + std::to_string(getuid());
}

std::string ServerNameProblem(const std::string& folder, const std::string& name) {
    if (name.empty()) {
        return "the server name is empty";
    }
    if (name.find('\0') != std::string::npos) {
        // c_str() ends the copy at the first NUL, so the message shows just the part before it.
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
    // With the 108-byte sun_path of Linux, "/tmp/ipc2-1000" (14 bytes) leaves 108 - 14 - 2 = 92
    // bytes for the name.
    if (folder.size() + 1 + name.size() + 1 > kRoom) {
        return "the socket path \"" + folder + "/" + name + "\" is longer than " +
               std::to_string(kRoom - 1) + " bytes";
    }
    return {};
}

bool RuntimeFolderIsFallback() {
    // Must test the same variables as RuntimeFolder(), or the two would disagree about the
    // fallback.
    return Variable("IPC2_RUNTIME_DIR").empty() && Variable("XDG_RUNTIME_DIR").empty();
}

// `problem` must be empty on entry: the checks below take any text in it as a refusal.
UniqueFd OpenServerFolder(const std::string& folder, std::string& problem) {
    if (folder.find('\0') != std::string::npos) {
        problem = "the folder name contains a NUL byte";
        return UniqueFd();
    }
    // The parents as they really are: a link among them is resolved once,
    // then every one of them is checked as opened, never by name again.
    std::string absolute = folder;
    // Without this, "/run/ipc2/" would yield an empty leaf. A lone "/" is kept and refused below
    // for having no leaf.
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
    // The parent of "/ipc2" comes out empty and stands for the root. Given a null buffer, realpath
    // allocates the result, hence the free below.
    char* resolved = ::realpath(parent.empty() ? "/" : parent.c_str(), nullptr);
    if (resolved == nullptr) {
        problem =
            "cannot find the parent of the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    const std::string real = resolved;
    std::free(resolved);

    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    // Skips the leading slash. For "/run/user" the loop checks "/", then "/run", then "/run/user",
    // and stops when `from` reaches 10, past the 9 characters.
    std::size_t from = 1;
    for (;;) {
        struct stat info {};
        // A failed openat at the end of the previous round is also caught here, with `walked`
        // already naming the directory that failed.
        if (!at.Valid() || ::fstat(at.Get(), &info) != 0) {
            problem = "cannot inspect \"" + (walked.empty() ? "/" : walked) +
                      "\": " + std::strerror(errno);
            return UniqueFd();
        }
        const std::string here = walked.empty() ? "/" : walked;
        if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
            problem = "the folder \"" + folder + "\" is under \"" + here +
                      "\", which belongs to uid " + std::to_string(info.st_uid);
        } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            problem = "the folder \"" + folder + "\" is under \"" + here +
                      "\", which group or others may write and which is not sticky (mode " +
                      ModeText(info.st_mode) + ")";
        }
        if (!problem.empty()) {
            return UniqueFd();
        }
        if (from >= real.size()) {
            break;
        }
        // The last component has no slash after it, so npos is clamped to the length.
        const std::size_t end = std::min(real.find('/', from), real.size());
        const std::string name = real.substr(from, end - from);
        from = end + 1;
        walked += "/" + name;
        // The argument is evaluated first, so the old descriptor is still open for the lookup and
        // is closed only afterwards.
        at.Reset(::openat(at.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // An existing entry is accepted here whatever it is; the checks that follow decide whether it
    // is fit.
    if (::mkdirat(at.Get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot create the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    struct stat info {};
    if (::fstatat(at.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = "cannot inspect the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    if (!S_ISDIR(info.st_mode)) {
        problem = "\"" + folder + "\" is not a folder";
        return UniqueFd();
    }
    // The entry may have changed since fstatat, so owner and mode are judged from a second fstat
    // on the descriptor that is returned.
    UniqueFd fd(::openat(at.Get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at.Reset();
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
        problem = "cannot open the folder \"" + folder + "\": " + std::strerror(errno);
        return UniqueFd();
    }
    // Stricter than for the parents: root's ownership does not pass for another user, and a sticky
    // bit does not excuse group or other write access.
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
