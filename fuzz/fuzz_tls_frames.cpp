// libFuzzer entry: arbitrary bytes reach a live server through the TLS
// transport, from a client whose certificate the server accepts. The server
// (the demo's spec database behind the real connector, listening on
// 127.0.0.1) runs in this process on the runtime's own threads, so the
// sanitizers watch everything it does with what arrives after the TLS
// handshake: the TLS channel's reads, the frames, the runtime's handshake and
// the requests. Whatever such a peer sends, the server may drop that
// connection but must not crash, leak, hang or stop serving the next client.
//
// Input: one byte choosing how to begin (odd: complete the runtime's handshake
// first, so the rest arrives as frames after it; even: the rest is all the
// peer says; bits 1 to 3: how many TLS KeyUpdates, each asking for one back,
// arrive in one segment with the start of the bytes), then the bytes to send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "handshake_frame.h"
#include "specdb_server/server.h"
#include "support/test_certificates.h"

namespace {

namespace specdbi = trevik::iface::specdbi;

struct Server {
    Server() {
        // The client side here is plain OpenSSL on a blocking socket, whose
        // writes to a server that already dropped the connection would raise
        // SIGPIPE in this harness.
        ::signal(SIGPIPE, SIG_IGN);
        static char folder[] = "/tmp/specdbi-fuzz-tls-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::abort();
        }
        ::setenv("IPC2_RUNTIME_DIR", folder, 1);
        const specdbi_test::CertificateFiles server =
            certificates.Make({"fuzz-server", {"127.0.0.1"}, true});
        client = certificates.Make({"fuzz-tool", {}, false});

        trevik::proglibs::ipc2::TransportOptions options;
        options.tlsListen["SPECDBI"] = "tls://127.0.0.1:0";
        options.tls.certificateFile = server.certificate;
        options.tls.keyFile = server.key;
        options.tls.caFile = certificates.CaFile();
        specdbi::ISpecdbiConnector::Instance()->SetTransportOptions(options);
        specdbi::ISpecdbi::RegisterServer(std::make_shared<specdb_demo::SpecdbServer>(
            std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase())));
        const std::string address = trevik::proglibs::ipc2::Connector::TlsListenAddress("SPECDBI");
        port = std::atoi(address.substr(address.rfind(':') + 1).c_str());

        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        if (port <= 0 || SSL_CTX_load_verify_file(context, certificates.CaFile().c_str()) != 1 ||
            SSL_CTX_use_certificate_chain_file(context, client.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, client.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::abort();
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }

    specdbi_test::TestCertificates certificates;
    specdbi_test::CertificateFiles client;
    int port = 0;
    SSL_CTX* context = nullptr;
};

// libFuzzer's timer signals interrupt this harness's blocking socket calls,
// which OpenSSL then reports as "retry"; a real timeout (SO_RCVTIMEO) is not
// an interruption.
bool Interrupted(SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    const bool again =
        (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && errno == EINTR;
    ERR_clear_error();
    return again;
}

bool SendAll(SSL* ssl, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        std::size_t sent = 0;
        if (const int result = SSL_write_ex(ssl, data, size, &sent); result != 1) {
            if (Interrupted(ssl, result)) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= sent;
    }
    return true;
}

bool ReadAll(SSL* ssl, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        std::size_t got = 0;
        if (const int result = SSL_read_ex(ssl, into, size, &got); result != 1) {
            if (Interrupted(ssl, result)) {
                continue;
            }
            return false;
        }
        into += got;
        size -= got;
    }
    return true;
}

// Reads one frame's worth: the 9-byte header and its payload.
bool ReadFrame(SSL* ssl) {
    std::uint8_t header[9];
    if (!ReadAll(ssl, header, sizeof header)) {
        return false;
    }
    std::size_t left =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::size_t>(header[3]) << 24;
    std::vector<std::uint8_t> payload(left < 65536 ? left : 65536);
    while (left > 0) {
        const std::size_t part = left < payload.size() ? left : payload.size();
        if (!ReadAll(ssl, payload.data(), part)) {
            return false;
        }
        left -= part;
    }
    return true;
}

bool Handshake(SSL* ssl) {
    if (!ReadFrame(ssl)) {  // the welcome
        return false;
    }
    const std::vector<std::uint8_t> frame = specdbi_fuzz::HelloFrame();
    return SendAll(ssl, frame.data(), frame.size()) && ReadFrame(ssl);  // and ready
}

// Reads and drops what the server says until it ends the session; false when
// five seconds pass with nothing said.
bool Drain(SSL* ssl) {
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t got = 0;
        if (const int result = SSL_read_ex(ssl, buffer, sizeof buffer, &got); result != 1) {
            if (Interrupted(ssl, result)) {
                continue;
            }
            return SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ;  // else timed out
        }
    }
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();  // the server stopped serving
    }
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int one = 1;  // no wait for an acknowledgement between small records
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Says why the harness gives up: OpenSSL's reason and what the server reported.
[[noreturn]] void Fail(const vemtrace::Capture& reports, const char* why) {
    std::fprintf(stderr, "fuzz_tls_frames: %s (%s)\n", why, std::strerror(errno));
    ERR_print_errors_fp(stderr);
    for (const vemtrace::Entry& entry : reports.Entries()) {
        std::fprintf(stderr, "  server: %s\n", entry.message.c_str());
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    if (size == 0) {
        return 0;
    }
    vemtrace::Capture quiet;  // the reports of what the server drops are expected
    const bool handshake = (data[0] & 1) != 0;
    const int keyUpdates = (data[0] >> 1) & 7;
    ++data;
    --size;

    const int fd = Connect(server.port);
    SSL* ssl = SSL_new(server.context);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    for (int result = SSL_connect(ssl); result != 1; result = SSL_connect(ssl)) {
        if (!Interrupted(ssl, result)) {
            Fail(quiet, "the server stopped accepting good clients");
        }
    }
    if (!handshake || Handshake(ssl)) {
        // Corked, the KeyUpdates and the first record leave together, as a
        // peer's coalesced writes arrive.
        int cork = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        for (int i = 0; i < keyUpdates; ++i) {
            if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) {
                SSL_do_handshake(ssl);
            }
        }
        SendAll(ssl, data, size);
        cork = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        // The end of what this peer says: the server answers what it can and
        // ends the session once it has read all.
        SSL_shutdown(ssl);
        if (!Drain(ssl)) {
            Fail(quiet, "the server hangs on this input");
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return 0;  // the next input's handshakes show the server still serves
}
