// The TLS transport's configuration: its addresses and where they come
// from, the certificate settings of the options or the environment, TCP
// tuning, and the client contexts kept for reuse.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/transport_options.h"
#include "tls_context.h"

namespace trevik::proglibs::ipc2::detail {

inline constexpr const char* kScheme = "tls://";

// The text of errno.
std::string Errno();

struct HostPort {
    std::string host;  // without the brackets of an IPv6 address
    std::string port;
};

// Empty when `text` is "tls://HOST:PORT"; otherwise what is wrong with it.
std::string ParseAddress(const std::string& text, bool listening, HostPort& address);
// The certificate files and subjects of `options`, or of the environment.
TlsSettings SettingsOf(const TlsOptions& options);
// The keep-alive time of `options` or the environment (a bad value is
// reported under `function` and the default taken).
std::chrono::seconds KeepAliveOf(const TransportOptions& options, const char* function);
// No delay for small frames, and a peer that vanished noticed within about
// `keepAlive`: the probes cover an idle connection, the user timeout one whose
// data goes unacknowledged.
void ConfigureTcp(int fd, std::chrono::seconds keepAlive);
// "127.0.0.1:7450" or "[::1]:7450".
std::string AddressText(const sockaddr* address, socklen_t size);

struct AddressList {
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            ::freeaddrinfo(first);
        }
    }
};

// Empty when resolved; otherwise why not.
std::string Resolve(const HostPort& address, bool listening, AddressList& list);
// Where a peer's connections count from, for the shares of pending
// handshakes and of reports: an IPv4 address, or the /64 of an IPv6 one (what
// one host is commonly given).
std::string SourceOf(const sockaddr_storage& peer);
// A peer that says nothing at all is dropped sooner than one under way.
std::chrono::milliseconds FirstByteTimeout(const TransportOptions& options);

// The client context for `settings`, shared while its files stay as they were.
std::shared_ptr<const TlsContext> ClientContext(const TlsSettings& settings);

}  // namespace trevik::proglibs::ipc2::detail
