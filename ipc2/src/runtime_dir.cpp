#include "runtime_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trevik::proglibs::ipc2::detail {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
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

std::string ServerNameProblem(const std::string& folder, const std::string& name) {
    if (name.empty()) {
        return "the server name is empty";
    }
    if (name.find('\0') != std::string::npos) {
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
    if (folder.size() + 1 + name.size() + 1 > kRoom) {
        return "the socket path \"" + folder + "/" + name + "\" is longer than " +
               std::to_string(kRoom - 1) + " bytes";
    }
    return {};
}

std::string PrepareServerFolder(const std::string& folder) {
    if (folder.find('\0') != std::string::npos) {
        return "the folder name contains a NUL byte";
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create the folder \"" + folder + "\": " + std::strerror(errno);
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return "cannot inspect the folder \"" + folder + "\": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "\"" + folder + "\" is not a folder";
    }
    if (info.st_uid != ::geteuid()) {
        return "the folder \"" + folder + "\" belongs to uid " + std::to_string(info.st_uid) +
               ", not to this process's uid " + std::to_string(::geteuid());
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the folder \"" + folder + "\" may be written by group or others (mode " +
               std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
               std::to_string(info.st_mode & 7) + ")";
    }
    return {};
}

}  // namespace trevik::proglibs::ipc2::detail
