// libFuzzer entry: arbitrary bytes reach a live server's socket. The server
// (the demo's spec database behind the real connector) runs in this process,
// on the runtime's own threads, so the sanitizers watch every byte it reads.
// Whatever a peer sends, the server may drop that connection but must not
// crash, leak, hang or stop serving the next client.
//
// Input: one byte choosing how to begin (odd: complete the handshake first, so
// the rest arrives as frames after it; even: the rest is all the peer says),
// then the bytes to send.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "handshake_frame.h"
#include "specdb_server/server.h"

namespace {

namespace specdbi = trevik::iface::specdbi;

std::string SocketPath() {
    return std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/SPECDBI";
}

struct Server {
    Server() {
        static char folder[] = "/tmp/specdbi-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::abort();
        }
        ::setenv("IPC2_RUNTIME_DIR", folder, 1);
        specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(
            std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase())));
    }
};

// libFuzzer's timer signal interrupts blocking calls; they are retried.
int Poll(pollfd& wait, int ms) {
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

ssize_t Recv(int fd, void* into, std::size_t n, int flags) {
    ssize_t got = 0;
    do {
        got = ::recv(fd, into, n, flags);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Sends while reading and dropping what the server answers, as a client that
// pipelines its requests must: a server blocked on its replies reads no more.
// False when the server stops taking bytes for `ms`.
bool SendReading(int fd, const std::uint8_t* data, std::size_t size, int ms) {
    std::uint8_t buffer[65536];
    while (size > 0) {
        pollfd wait{fd, POLLIN | POLLOUT, 0};
        if (Poll(wait, ms) <= 0) {
            return false;
        }
        if ((wait.revents & POLLIN) != 0 && Recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
            return true;  // the server closed: the rest is of no use
        }
        if ((wait.revents & (POLLERR | POLLHUP)) != 0) {
            return true;
        }
        if ((wait.revents & POLLOUT) != 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return true;  // the server dropped the connection
            }
            if (sent > 0) {
                data += sent;
                size -= static_cast<std::size_t>(sent);
            }
        }
    }
    return true;
}

// Reads and drops what the server says until it closes or `ms` pass with
// nothing said; false on the timeout.
bool Drain(int fd, int ms) {
    std::uint8_t buffer[65536];
    pollfd wait{fd, POLLIN, 0};
    for (;;) {
        if (Poll(wait, ms) <= 0) {
            return false;
        }
        const ssize_t got = Recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return true;
        }
    }
}

// Reads one frame's worth: the 9-byte header and its payload.
bool ReadFrame(int fd) {
    std::uint8_t header[9];
    std::size_t have = 0;
    while (have < sizeof header) {
        const ssize_t got = Recv(fd, header + have, sizeof header - have, 0);
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    std::size_t left =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::size_t>(header[3]) << 24;
    std::vector<std::uint8_t> payload(left < 65536 ? left : 65536);
    while (left > 0) {
        const ssize_t got = Recv(fd, payload.data(), std::min(left, payload.size()), 0);
        if (got <= 0) {
            return false;
        }
        left -= static_cast<std::size_t>(got);
    }
    return true;
}

bool Handshake(int fd) {
    if (!ReadFrame(fd)) {  // the welcome
        return false;
    }
    const std::vector<std::uint8_t> frame = specdbi_fuzz::HelloFrame();
    return SendAll(fd, frame.data(), frame.size()) && ReadFrame(fd);  // and ready
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    if (size == 0) {
        return 0;
    }
    vemtrace::Capture quiet;  // the reports of what the server drops are expected
    const bool handshake = (data[0] & 1) != 0;
    ++data;
    --size;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();  // the server stopped serving
    }
    if (!handshake || Handshake(fd)) {
        // The server answers what it can and closes once it has read all.
        if (!SendReading(fd, data, size, 20000)) {
            std::abort();  // the server takes no more on this input
        }
        ::shutdown(fd, SHUT_WR);
        if (!Drain(fd, 20000)) {
            std::abort();  // the server hangs on this input
        }
    }
    ::close(fd);
    return 0;  // the next input's connect and handshake show the server still serves
}
