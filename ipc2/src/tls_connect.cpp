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

// Connects a client to a server over TCP and then TLS, for names that have a TLS address
// configured. Connect turns the name into an address, settles which certificate name to expect,
// obtains the client context, resolves the host, and lets ConnectSocket find an address that
// answers. The socket then passes into a TlsChannel for the handshake, and the finished channel
// becomes the connection handler. Each step needs the result of earlier ones, and a step that
// fails ends the attempt with ConnectFailed.
constexpr const char* kConnect = "trevik::proglibs::ipc2::Connector::ConnectImpl";

// A connected socket to one of the resolved addresses, or none and why not.
UniqueFd ConnectSocket(const AddressList& list, std::chrono::seconds keepAlive, Deadline deadline,
                       std::string& why) {
    // Addresses are tried one at a time in list order, and they share one deadline, so a host that
    // never answers uses up the time of those after it. Each failure overwrites `why`, so the
    // caller reports the last one.
    for (const addrinfo* address = list.first; address != nullptr; address = address->ai_next) {
        UniqueFd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid()) {
            why = "cannot make a TCP socket: " + Errno();
            continue;
        }
        ConfigureTcp(fd.Get(), keepAlive);
        int error = 0;
        // Non-blocking, the connect is never interrupted: it goes on meanwhile.
        if (::connect(fd.Get(), address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                const int ready = WaitReady(fd.Get(), POLLOUT, deadline);
                socklen_t size = sizeof error;
                // Stands unless the wait finds the socket ready. Readiness alone does not mean
                // connected: SO_ERROR then replaces this with 0 or with the reason the connect
                // failed.
                error = ETIMEDOUT;
                if (ready > 0) {
                    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
                }
            }
        }
        if (error == 0) {
            return fd;
        }
        why = AddressText(address->ai_addr, address->ai_addrlen) + ": " + std::strerror(error);
    }
    return UniqueFd();
}

}  // namespace

// Looks only at the configuration: an address that is malformed or unreachable still counts as
// remote, and fails later in Connect.
Reach TlsTransport::Reach(const ConnectRequest& request) const {
    return TlsConnectAddressFor(request.options, request.name).empty() ? Reach::kNone
                                                                       : Reach::kRemote;
}

std::shared_ptr<ConnectionHandler> TlsTransport::Connect(const ConnectRequest& request) const {
    const std::string& name = request.name;
    const TransportOptions& options = request.options;
    const std::string address = TlsConnectAddressFor(options, name);
    const std::string prefix = "Cannot connect to \"" + name + "\" at " + address + ": ";
    HostPort where;
    if (const std::string problem = ParseAddress(address, false, where); !problem.empty()) {
        throw ConnectFailed("Cannot connect to \"" + name + "\": " + problem);
    }
    // The name the certificate must carry: the dialled host unless told
    // otherwise, as when an IP address is dialled for a host's certificate.
    std::string expected = TlsServerNameFor(options, name);
    if (expected.empty()) {
        expected = where.host;
    } else if (const std::string problem = TlsServerNameProblem(expected); !problem.empty()) {
        throw ConnectFailed(prefix + "the server's certificate name " + problem);
    }
    // Obtained before any network work, so a bad certificate, key or CA file fails without
    // contacting the server. ClientContext may return one shared with other connections.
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
    // Started after name resolution, whose time is not counted, and shared by the TCP connect and
    // the handshake: with a timeout of 10 s, a connect that takes 3 s leaves 7 s for TLS.
    const auto deadline = DeadlineAfter(options.handshakeTimeout);
    std::string why;
    UniqueFd fd = ConnectSocket(list, KeepAliveOf(options, kConnect), deadline, why);
    if (!fd.Valid()) {
        throw ConnectFailed(prefix + why);
    }
    // Release gives up the descriptor, so from here the channel alone closes it, also when the
    // handshake fails and the throw below destroys the channel.
    auto channel = std::make_unique<TlsChannel>(fd.Release(), std::move(context), address);
    if (!channel->Connect(expected, deadline)) {
        ReportRuntime(__LINE__, kConnect,
                      "Did not connect to \"%s\" at %s: the TLS handshake "
                      "failed: %s",
                      name.c_str(), address.c_str(), channel->Failure().c_str());
        throw ConnectFailed(prefix + "the TLS handshake failed: " + channel->Failure());
    }
    return OpenClientConnection(std::move(channel), name, request.text, request.checksum,
                                request.moduleNames, options);
}

}  // namespace trevik::proglibs::ipc2::detail
