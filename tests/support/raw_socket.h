// Raw connections to a server, for peers that speak the runtime's frames by
// hand (hostile peers, holders, ping-pong): to its Unix-domain socket, or to
// its TCP port on loopback (peers that are no TLS client, or speak TLS
// themselves).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace specdbi_test {

// The connected descriptor, or -1 when nothing accepts at `path`.
inline int RawUnixConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to `port` on 127.0.0.1, or -1 when nothing accepts there.
inline int RawTcpConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `n` bytes into `into`; false when the stream ends, fails or
// stays silent for `timeoutMs` between two pieces.
inline bool ReceiveExactly(int fd, std::uint8_t* into, std::size_t n, int timeoutMs) {
    for (std::size_t got = 0; got < n;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1) {
            return false;
        }
        const ssize_t some = ::recv(fd, into + got, n - got, 0);
        if (some <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(some);
    }
    return true;
}

}  // namespace specdbi_test
