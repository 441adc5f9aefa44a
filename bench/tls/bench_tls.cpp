// Calls across processes over the TLS transport on loopback, side by side with
// a raw TCP ping-pong of the same request and reply sizes: p50 and p99 latency
// and calls per second with one client thread and with eight on one session
// proxy (the ping-pong's eight threads have a connection each); at the end
// each call's ratio to its ping-pong. Connection set-up (TCP, the TLS
// handshake with certificates on both sides, the runtime's handshake and the
// root query) is measured on its own, beside a raw TCP connect.
//
// The program is its own server: it starts itself as a TLS server process
// ("--serve-specdbi-tls") and as a raw TCP echo process ("--serve-raw-tcp"),
// both on 127.0.0.1 at a port they pick and report, with certificates made at
// start-up, and stops them at the end.
//   cmake -S . -B build -DSPECDBI_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build --target specdbi_bench_tls && build/bench/specdbi_bench_tls

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <ipc2/watch.h>
#include <specdbi/specdbi.h>

#include "../remote_bench.h"
#include "../typical_values.h"
#include "support/test_certificates.h"

namespace {

using specdbi_bench::AttachedWatcher;
using specdbi_bench::BenchRoot;
using specdbi_bench::Figures;
using specdbi_bench::kListSize;
using specdbi_bench::Measure;
using specdbi_bench::ReadFully;
using specdbi_bench::Recorded;
using specdbi_bench::Reporter;
using specdbi_bench::Server;
using specdbi_bench::ServeRawClient;
using specdbi_bench::WriteFully;

namespace specdbi = trevik::iface::specdbi;
namespace ipc2 = trevik::proglibs::ipc2;
using Clock = std::chrono::steady_clock;

const std::string kTechnicalMri = "10.3.20";
const std::string kServiceMri = "1.2.20";

// ------------------------------------------------------------------ servers

void WaitForStandardInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int ServeSpecdbiTls(const std::string& certificate, const std::string& key, const std::string& ca) {
    ipc2::TransportOptions options;
    options.tlsListen["SPECDBI"] = "tls://127.0.0.1:0";
    options.tls.certificateFile = certificate;
    options.tls.keyFile = key;
    options.tls.caFile = ca;
    specdbi::ISpecdbiConnector::Instance()->SetTransportOptions(options);
    specdbi::ISpecdbi::RegisterServer(std::make_shared<BenchRoot>());
    const std::string address = ipc2::Connector::TlsListenAddress("SPECDBI");
    std::cout << "ready " << address.substr(address.rfind(':') + 1) << std::endl;
    WaitForStandardInput();
    specdbi::ISpecdbi::UnregisterServer();
    return 0;
}

void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The raw peer: each client first says the request and reply sizes (two
// 4-byte words), then gets a reply of its size for every request.
int ServeRawTcp() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 1;
    }
    std::cout << "ready " << ntohs(address.sin_port) << std::endl;
    std::thread([] {
        WaitForStandardInput();
        std::_Exit(0);
    }).detach();
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        NoDelay(fd);
        std::thread(ServeRawClient, fd).detach();
    }
}

// ------------------------------------------------------------------ clients

specdbi_test::TestCertificates& Certificates() {
    static specdbi_test::TestCertificates certificates;
    return certificates;
}

// The TLS server, and this process configured to reach it.
void ReachTlsServer() {
    static const bool reached = [] {
        specdbi_test::TestCertificates& made = Certificates();
        const auto server = made.Make({"bench-server", {"127.0.0.1"}, true});
        const auto client = made.Make({"bench-tool", {}, false});
        static Server process(
            {"--serve-specdbi-tls", server.certificate, server.key, made.CaFile()});
        ipc2::TransportOptions options;
        options.tlsConnect["SPECDBI"] = "tls://127.0.0.1:" + std::to_string(process.Port());
        options.tls.certificateFile = client.certificate;
        options.tls.keyFile = client.key;
        options.tls.caFile = made.CaFile();
        specdbi::ISpecdbiConnector::Instance()->SetTransportOptions(options);
        return true;
    }();
    (void)reached;
}

specdbi::IServerSession& Session() {
    ReachTlsServer();
    static std::shared_ptr<specdbi::ISpecdbi> root = specdbi::ISpecdbi::Connect();
    static std::shared_ptr<specdbi::IServerSession> session = root->registerClient("bench");
    return *session;
}

int RawPort() {
    static Server server({"--serve-raw-tcp"});
    return server.Port();
}

int RawConnect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(RawPort());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

void RawPingPong(benchmark::State& state, const char* name, std::uint32_t requestSize,
                 std::uint32_t replySize) {
    const int fd = RawConnect();
    if (fd < 0) {
        state.SkipWithError("cannot reach the raw peer");
        return;
    }
    const std::uint32_t sizes[2] = {requestSize, replySize};
    WriteFully(fd, sizes, sizeof sizes);
    std::vector<char> request(requestSize, 'q');
    std::vector<char> reply(replySize);
    Measure(state, name, [&] {
        return WriteFully(fd, request.data(), request.size()) &&
               ReadFully(fd, reply.data(), reply.size());
    });
    ::close(fd);
}

// The library's message sizes of the two calls.
std::uint32_t IsTestImplementedRequest() {
    return 9 + ipc2::StringMarshaller::SizeOf(kTechnicalMri) +
           ipc2::StringMarshaller::SizeOf(kServiceMri);
}
std::uint32_t FilteredEiItemsReply() {
    return static_cast<std::uint32_t>(
        specdbi::EiItemsMarshaller::SizeOf(specdbi_bench::TypicalEiItems(kListSize)));
}

void BM_RawTcp_isTestImplemented(benchmark::State& state) {
    RawPingPong(state, "BM_RawTcp_isTestImplemented", IsTestImplementedRequest(), 1);
}
void BM_Tls_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    Measure(state, "BM_Tls_isTestImplemented",
            [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
// With one watcher attached to the server over TLS too, reading its events
// as they come (in this process, on a thread of its own).
void BM_TlsWatched_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    std::optional<AttachedWatcher> watcher;
    try {
        watcher.emplace(specdbi::ISpecdbiConnector::Instance()->GetTransportOptions());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    Measure(state, "BM_TlsWatched_isTestImplemented",
            [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
void BM_RawTcp_getFilteredEiItems200(benchmark::State& state) {
    RawPingPong(state, "BM_RawTcp_getFilteredEiItems200", 9 + 4, FilteredEiItemsReply());
}
void BM_Tls_getFilteredEiItems200(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    Measure(state, "BM_Tls_getFilteredEiItems200",
            [&] { return session.getFilteredEiItems(specdbi::SCOPE_SERVICE).size(); });
}
// Connection set-up: a raw TCP connect, and everything before the first call.
void BM_RawTcp_connect(benchmark::State& state) {
    Measure(state, "BM_RawTcp_connect", [] {
        const int fd = RawConnect();
        ::close(fd);
        return fd;
    });
}
void BM_Tls_connect(benchmark::State& state) {
    Session();  // the server
    Measure(state, "BM_Tls_connect", [] { return specdbi::ISpecdbi::Connect() != nullptr; });
}

BENCHMARK(BM_RawTcp_isTestImplemented)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Tls_isTestImplemented)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_TlsWatched_isTestImplemented)->UseRealTime()->Threads(1);
BENCHMARK(BM_RawTcp_getFilteredEiItems200)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Tls_getFilteredEiItems200)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_RawTcp_connect)->UseRealTime()->Threads(1);
BENCHMARK(BM_Tls_connect)->UseRealTime()->Threads(1);

// ------------------------------------------------------------------ the pump

// The two ways of moving one TLS session's ciphertext: through memory
// buffers that this side fills from the socket and empties into it (as the
// runtime's channel does, tls_pump.h: a copy each way more, and the socket
// read and written outside the session), or through a socket buffer inside
// OpenSSL. The same TLS 1.3 session and message sizes, echoed between two
// threads over loopback TCP; only how the ciphertext moves differs.
struct PumpEnd {
    SSL* ssl = nullptr;
    int fd = -1;
    BIO* input = nullptr;  // memory buffers, when `memory`
    BIO* output = nullptr;
    bool memory = false;
    std::vector<unsigned char> incoming = std::vector<unsigned char>(64 * 1024);
    std::vector<unsigned char> outgoing;

    // From a session through its handshake on the socket.
    void Pump(bool throughMemory) {
        memory = throughMemory;
        if (memory) {
            input = BIO_new(BIO_s_mem());
            output = BIO_new(BIO_s_mem());
            BIO_set_mem_eof_return(input, -1);
            BIO_set_mem_eof_return(output, -1);
            SSL_set_bio(ssl, input, output);
        } else {
            // The most a socket buffer does: a read takes what the socket
            // has, not a record's header and then its body.
            SSL_set_read_ahead(ssl, 1);
        }
    }

    bool Write(const unsigned char* bytes, std::size_t n) {
        while (n > 0) {
            const std::size_t chunk = std::min<std::size_t>(n, 64 * 1024);
            for (std::size_t sealed = 0; sealed < chunk;) {
                std::size_t written = 0;
                if (SSL_write_ex(ssl, bytes + sealed, chunk - sealed, &written) != 1) {
                    return false;
                }
                sealed += written;
            }
            if (memory) {
                outgoing.resize(BIO_ctrl_pending(output));
                const int taken =
                    BIO_read(output, outgoing.data(), static_cast<int>(outgoing.size()));
                if (taken <= 0 ||
                    !WriteFully(fd, outgoing.data(), static_cast<std::size_t>(taken))) {
                    return false;
                }
            }
            bytes += chunk;
            n -= chunk;
        }
        return true;
    }

    bool Read(unsigned char* into, std::size_t n) {
        while (n > 0) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl, into, n, &got) == 1) {
                into += got;
                n -= got;
                continue;
            }
            if (!memory || SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ) {
                return false;
            }
            const ssize_t read = ::recv(fd, incoming.data(), incoming.size(), 0);
            if (read <= 0) {
                return false;
            }
            BIO_write(input, incoming.data(), static_cast<int>(read));
        }
        return true;
    }
};

struct PumpPair {
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    PumpEnd server;
    PumpEnd client;
    std::thread echo;

    bool Open(bool memory, std::size_t size) {
        specdbi_test::TestCertificates& made = Certificates();
        static const auto files = made.Make({"bench-pump", {"127.0.0.1"}, true});
        serverContext = SSL_CTX_new(TLS_server_method());
        clientContext = SSL_CTX_new(TLS_client_method());
        for (SSL_CTX* context : {serverContext, clientContext}) {
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
            SSL_CTX_set_num_tickets(context, 0);
        }
        if (SSL_CTX_use_certificate_chain_file(serverContext, files.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(serverContext, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(listener);
            return false;
        }
        server.fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        NoDelay(client.fd);
        NoDelay(server.fd);
        server.ssl = SSL_new(serverContext);
        client.ssl = SSL_new(clientContext);
        SSL_set_fd(server.ssl, server.fd);
        SSL_set_fd(client.ssl, client.fd);
        std::atomic<bool> accepted{false};
        std::thread handshake([&] { accepted = SSL_accept(server.ssl) == 1; });
        const bool connected = SSL_connect(client.ssl) == 1;
        handshake.join();
        if (!connected || !accepted) {
            return false;
        }
        server.Pump(memory);
        client.Pump(memory);
        echo = std::thread([this, size] {
            std::vector<unsigned char> message(size);
            while (server.Read(message.data(), size) && server.Write(message.data(), size)) {
            }
        });
        return true;
    }

    ~PumpPair() {
        if (client.fd >= 0) {
            ::shutdown(client.fd, SHUT_RDWR);
        }
        if (echo.joinable()) {
            echo.join();
        }
        SSL_free(client.ssl);
        SSL_free(server.ssl);
        SSL_CTX_free(clientContext);
        SSL_CTX_free(serverContext);
        for (const int fd : {client.fd, server.fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

void PumpPingPong(benchmark::State& state, const char* name, bool memory) {
    const auto size = static_cast<std::size_t>(state.range(0));
    PumpPair pair;
    if (!pair.Open(memory, size)) {
        state.SkipWithError("no TLS session on loopback");
        return;
    }
    std::vector<unsigned char> message(size, 'q');
    const std::string named = std::string(name) + "/" + std::to_string(size);
    Measure(state, named.c_str(), [&] {
        return pair.client.Write(message.data(), size) && pair.client.Read(message.data(), size);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * size));
}

void BM_TlsPump_memoryBio(benchmark::State& state) {
    PumpPingPong(state, "BM_TlsPump_memoryBio", true);
}
void BM_TlsPump_socketBio(benchmark::State& state) {
    PumpPingPong(state, "BM_TlsPump_socketBio", false);
}

// A call's size, a frame the size of a large reply, and a bulk transfer.
BENCHMARK(BM_TlsPump_memoryBio)->UseRealTime()->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_TlsPump_socketBio)->UseRealTime()->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024);

void PrintRatios() {
    std::printf("\n%-32s %10s %10s %12s %14s\n", "TLS call / raw TCP ping-pong", "p50 ratio",
                "p99 ratio", "calls/s", "calls/s ratio");
    for (const char* call : {"isTestImplemented", "getFilteredEiItems200"}) {
        for (const char* threads : {"1", "8"}) {
            const std::string suffix = std::string("/real_time/threads:") + threads;
            const Figures mine = Recorded().Of(std::string("BM_Tls_") + call + suffix);
            const Figures raw = Recorded().Of(std::string("BM_RawTcp_") + call + suffix);
            std::printf("%-32s %10.2f %10.2f %12.0f %14.2f\n",
                        (std::string(call) + " x" + threads).c_str(), mine.p50 / raw.p50,
                        mine.p99 / raw.p99, mine.callsPerSecond,
                        mine.callsPerSecond / raw.callsPerSecond);
        }
    }
    // The cost of watching: one watcher attached.
    const Figures watched = Recorded().Of("BM_TlsWatched_isTestImplemented/real_time/threads:1");
    const Figures rawOne = Recorded().Of("BM_RawTcp_isTestImplemented/real_time/threads:1");
    std::printf("%-32s %10.2f %10.2f %12.0f %14.2f\n", "isTestImplemented x1 watched",
                watched.p50 / rawOne.p50, watched.p99 / rawOne.p99, watched.callsPerSecond,
                watched.callsPerSecond / rawOne.callsPerSecond);
    const Figures connect = Recorded().Of("BM_Tls_connect/real_time/threads:1");
    const Figures rawConnect = Recorded().Of("BM_RawTcp_connect/real_time/threads:1");
    std::printf("%-32s p50 %.0f us, p99 %.0f us (raw TCP connect: p50 %.0f us, p99 %.0f us)\n",
                "connection set-up over TLS", connect.p50, connect.p99, rawConnect.p50,
                rawConnect.p99);
    // How the ciphertext moves: memory buffers against a socket buffer.
    std::printf("\n%-32s %10s %10s %14s\n", "TLS pump, memory / socket BIO", "p50 ratio",
                "p99 ratio", "calls/s ratio");
    for (const char* size : {"64", "16384", "1048576"}) {
        // Latencies by the thread count, calls per second by the run's name.
        const std::string run = std::string("/") + size + "/real_time";
        const Figures memory = Recorded().Of("BM_TlsPump_memoryBio" + run + "/threads:1");
        const Figures socket = Recorded().Of("BM_TlsPump_socketBio" + run + "/threads:1");
        std::printf("%-32s %10.2f %10.2f %14.2f\n", (std::string(size) + " bytes each way").c_str(),
                    memory.p50 / socket.p50, memory.p99 / socket.p99,
                    Recorded().Of("BM_TlsPump_memoryBio" + run).callsPerSecond /
                        Recorded().Of("BM_TlsPump_socketBio" + run).callsPerSecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 4 && std::string(argv[1]) == "--serve-specdbi-tls") {
        return ServeSpecdbiTls(argv[2], argv[3], argv[4]);
    }
    if (argc > 1 && std::string(argv[1]) == "--serve-raw-tcp") {
        return ServeRawTcp();
    }
    // The servers' local sockets, unused here, go in a folder of their own.
    char folder[] = "/tmp/specdbi-bench-tls-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    ::setenv("IPC2_RUNTIME_DIR", folder, 1);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
