// The TLS transport's client side: connecting to "tls://HOST:PORT".

#include "tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "framed_connection.h"
#include "tls_channel.h"

#include "tls_config.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";

// A connected socket to one of the resolved addresses, or -1 and why not.
int ConnectSocket(const AddressList& list, std::chrono::seconds keepAlive,
                  std::optional<Clock::time_point> deadline, std::string& why) {
    for (const addrinfo* address = list.first; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            why = "cannot make a TCP socket: " + Errno();
            continue;
        }
        ConfigureTcp(fd, keepAlive);
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                pollfd wait{fd, POLLOUT, 0};
                int ready = 0;
                do {
                    int timeout = -1;
                    if (deadline) {
                        const auto left =
                            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                        timeout = static_cast<int>(std::max<long long>(0, left.count()));
                    }
                    ready = ::poll(&wait, 1, timeout);
                } while (ready < 0 && errno == EINTR);
                socklen_t size = sizeof error;
                error = ETIMEDOUT;
                if (ready > 0) {
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                }
            }
        }
        if (error == 0) {
            return fd;
        }
        why = AddressText(address->ai_addr, address->ai_addrlen) + ": " + std::strerror(error);
        ::close(fd);
    }
    return -1;
}

}  // namespace

std::shared_ptr<ConnectionHandler> ConnectTls(const std::string& name, const std::string& address,
                                              const std::string& text, const std::string& checksum,
                                              const std::vector<std::string>& moduleNames,
                                              const TransportOptions& options) {
    const std::string prefix = "Cannot connect to \"" + name + "\" at " + address + ": ";
    HostPort where;
    if (const std::string problem = ParseAddress(address, false, where); !problem.empty()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": " + problem);
    }
    std::shared_ptr<const TlsContext> context;
    try {
        context = ClientContext(SettingsOf(options.tls));
    } catch (const std::runtime_error& e) {
        ReportRuntime(__LINE__, kConnect, "Did not connect to \"%s\" at %s: %s", name.c_str(),
                      address.c_str(), e.what());
        throw ConnectFailed(prefix + e.what());
    }
    AddressList list;
    if (const std::string problem = Resolve(where, false, list); !problem.empty()) {
        throw ConnectFailed(prefix + problem);
    }
    const auto deadline = DeadlineAfter(options.handshakeTimeout);
    std::string why;
    const int fd = ConnectSocket(list, KeepAliveOf(options, kConnect), deadline, why);
    if (fd < 0) {
        throw ConnectFailed(prefix + why);
    }
    auto channel = std::make_unique<TlsChannel>(fd, std::move(context), address);
    if (!channel->Connect(where.host, deadline)) {
        ReportRuntime(__LINE__, kConnect,
                      "Did not connect to \"%s\" at %s: the TLS handshake "
                      "failed: %s",
                      name.c_str(), address.c_str(), channel->Failure().c_str());
        throw ConnectFailed(prefix + "the TLS handshake failed: " + channel->Failure());
    }
    return OpenClientConnection(std::move(channel), name, text, checksum, moduleNames, options);
}

}  // namespace trevik::proglibs::ipc2::detail
