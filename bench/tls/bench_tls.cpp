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
