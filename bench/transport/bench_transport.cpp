// Calls across processes over the Unix-socket transport (through shared
// memory, as a connect chooses by itself, and with IPC2_SHM=off on the socket
// alone: the table of shared memory against the socket at the end, with the
// CPU time per call of both processes), side by side with a
// raw Unix-socket ping-pong of the same request and reply sizes: p50 and p99
// latency and calls per second, with one client thread, with eight on one
// session proxy and with eight on a connection each (as the ping-pong's eight
// threads are); the one-thread isTestImplemented also with one watcher
// attached, and in turns with the server refusing watchers (nothing
// recorded), nobody attached and one watcher; at the end each call's ratio
// to its ping-pong, and watching's cost as ratios to the server refusing
// watchers.
//
// Then what holding peers cost the server: 10,000 connect cycles (a connection,
// one call, gone) with the server's resident memory and descriptors before and
// after, and the server's peak resident memory and threads while 64
// connections hold it (each with replies it never reads, a big request to a
// slow operation and half a big frame), and its resident memory once they
// are gone.
//
// The program is its own server: it starts itself as a server process
// ("--serve-specdbi", "--serve-hold") and as a raw echo process
// ("--serve-raw"), in a runtime folder of its own, and stops them at the end.
//   cmake -S . -B build -DSPECDBI_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build --target specdbi_bench_transport && build/bench/specdbi_bench_transport

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/specdbi.h>

#include "../alloc_counter.h"
#include "../remote_bench.h"
#include "../typical_values.h"
#include "support/raw_socket.h"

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

// What a process has used so far: heap allocations and page faults.
struct Usage {
    double allocations = 0;
    double pageFaults = 0;
};

Usage UsageSoFar() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(specdbi_bench::AllocationsSoFar()),
            static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// The CPU time this process has used so far, user and system, in µs.
double ProcessCpuMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Serves until its standard input closes; a line "usage" is answered with
// the process's allocations and page faults so far, "watchers off" and
// "watchers on" switch what IPC2_WATCHERS=off switches (and say "ok").
int ServeSpecdbi() {
    specdbi::ISpecdbi::RegisterServer(std::make_shared<BenchRoot>());
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "usage") {
            const Usage usage = UsageSoFar();
            std::cout << usage.allocations << ' ' << usage.pageFaults << std::endl;
        } else if (line == "cpu") {
            std::cout << ProcessCpuMicroseconds() << std::endl;
        } else if (line == "watchers off" || line == "watchers on") {
            ipc2::SetWatchersAllowed(line == "watchers on");
            std::cout << "ok" << std::endl;
        }
    }
    specdbi::ISpecdbi::UnregisterServer();
    return 0;
}

// The raw peer: each client first says the request and reply sizes (two
// 4-byte words), then gets a reply of its size for every request.
int ServeRaw(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        std::_Exit(0);
    }).detach();
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::thread(ServeRawClient, fd).detach();
    }
}

// The holding peers' server: its root object sleeps (method 1: 4-byte
// milliseconds, the rest ignored) or answers with that many bytes (method 2).
class HoldStub final : public ipc2::IStub {
  public:
    std::int32_t GetObjectId() override { return 0; }
    void* GetObjectKey() override { return this; }
    void IncreaseReferenceCount() override {}
    std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
    bool QueryMethodFlag(std::int32_t) override { return true; }
    std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                              std::shared_ptr<ipc2::ConnectionHandler>) override {
        request->Read(1);
        const std::int32_t method = ipc2::IntMarshaller::Decode(request, nullptr);
        const std::int32_t n = ipc2::IntMarshaller::Decode(request, nullptr);
        if (method == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(n));
            return std::make_shared<ipc2::ByteStream>(0);
        }
        auto reply = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(n));
        const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n), 'x');
        reply->Write(bytes.data(), bytes.size());
        return reply;
    }
};

class HoldConnector final : public ipc2::Connector {
  public:
    using Connector::RegisterServerImpl;
};

int ServeHold() {
    static HoldStub stub;
    const auto connector = std::make_shared<HoldConnector>();
    connector->RegisterServerImpl(
        "HOLD", false, "Hold", &stub,
        [](void*, std::int32_t, std::shared_ptr<ipc2::ConnectionHandler>) {
            return std::shared_ptr<ipc2::IStub>(std::shared_ptr<ipc2::IStub>(), &stub);
        },
        {"hold"});
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(0);  // sleeping requests may still run
}

// ------------------------------------------------------------------ clients

// The allocations and page faults of one 200-record call, in the server and
// in the client.
struct PerCall {
    Usage server;
    Usage client;
};

PerCall& Usage200() {
    static PerCall perCall;
    return perCall;
}

// The same figures before each thread kept the blocks of records'
// implementation objects and before a stub kept its result until its reply
// was written (Release, g++ 12, glibc's allocator; the server's page faults
// vary from run to run, 57 to 206 on the same machine).
constexpr PerCall kBefore = {{7805, 103}, {7806, 0}};

std::string RawPath() {
    return std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/raw";
}

const Server& SpecdbiServer() {
    static Server server({"--serve-specdbi"});
    return server;
}

Usage ServerUsageSoFar() {
    Usage usage;
    std::istringstream(SpecdbiServer().Ask("usage")) >> usage.allocations >> usage.pageFaults;
    return usage;
}

specdbi::IServerSession& Session() {
    SpecdbiServer();
    static std::shared_ptr<specdbi::ISpecdbi> root = specdbi::ISpecdbi::Connect();
    static std::shared_ptr<specdbi::IServerSession> session = root->registerClient("bench");
    return *session;
}

void RawPingPong(benchmark::State& state, const char* name, std::uint32_t requestSize,
                 std::uint32_t replySize) {
    static Server server({"--serve-raw", RawPath()});
    const int fd = specdbi_test::RawUnixConnect(RawPath());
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

void BM_Raw_isTestImplemented(benchmark::State& state) {
    RawPingPong(state, "BM_Raw_isTestImplemented", IsTestImplementedRequest(), 1);
}
void BM_Call_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    Measure(state, "BM_Call_isTestImplemented",
            [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
// Eight threads, each with a connection and session of its own, as the raw
// ping-pong's threads have: beside the eight on one proxy, what sharing the
// connection costs.
template <class Call>
void OnOwnConnection(benchmark::State& state, const char* name, Call call) {
    Session();  // the server
    const auto root = specdbi::ISpecdbi::Connect();
    const auto session = root->registerClient("bench");
    Measure(state, name, [&] { return call(*session); });
}
void BM_CallOwnConnection_isTestImplemented(benchmark::State& state) {
    OnOwnConnection(state, "BM_CallOwnConnection_isTestImplemented",
                    [](specdbi::IServerSession& session) {
                        return session.isTestImplemented(kTechnicalMri, kServiceMri);
                    });
}
void BM_CallOwnConnection_getFilteredEiItems200(benchmark::State& state) {
    OnOwnConnection(state, "BM_CallOwnConnection_getFilteredEiItems200",
                    [](specdbi::IServerSession& session) {
                        return session.getFilteredEiItems(specdbi::SCOPE_SERVICE).size();
                    });
}
// What watching costs isTestImplemented: the same session in rounds of
// calls with the server refusing watchers (as with IPC2_WATCHERS=off:
// nothing recorded), with nobody attached, and with one watcher attached
// (reading its events on a thread of its own), the three taking turns so
// that the machine's drift falls on each alike. Each one's p50 and p99.
void BM_WatchCost_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    constexpr int kRounds = 30;
    constexpr int kCalls = 500;
    const char* const names[] = {"watchers off", "no watcher", "one watcher"};
    std::vector<double> samples[3];
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // The rounds go through every order of the three: the one that
            // follows the watcher's leaving was seen to run faster, so each
            // must come first, second and third, and after each other, alike.
            static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                                  {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
            for (int order = 0; order < 3; ++order) {
                const int phase = kOrders[round % 6][order];
                if (SpecdbiServer().Ask(phase == 0 ? "watchers off" : "watchers on") != "ok") {
                    state.SkipWithError("the server did not switch watchers");
                    return;
                }
                std::optional<AttachedWatcher> watcher;
                if (phase == 2) {
                    watcher.emplace();
                }
                session.isTestImplemented(kTechnicalMri, kServiceMri);
                for (int i = 0; i < kCalls; ++i) {
                    const auto start = Clock::now();
                    benchmark::DoNotOptimize(session.isTestImplemented(kTechnicalMri, kServiceMri));
                    samples[phase].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
            }
        }
    }
    std::lock_guard lock(Recorded().mutex);
    for (int phase = 0; phase < 3; ++phase) {
        std::vector<double>& v = samples[phase];
        std::sort(v.begin(), v.end());
        Figures& f = Recorded().byName[std::string("watch cost/") + names[phase]];
        f.p50 = v[v.size() / 2];
        f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
        state.counters[std::string(names[phase]) + " p50_us"] = f.p50;
    }
}
// With one watcher attached to the server, reading its events as they come
// (in this process, on a thread of its own).
void BM_CallWatched_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    std::optional<AttachedWatcher> watcher;
    try {
        watcher.emplace();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    Measure(state, "BM_CallWatched_isTestImplemented",
            [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
void BM_Raw_getFilteredEiItems200(benchmark::State& state) {
    RawPingPong(state, "BM_Raw_getFilteredEiItems200", 9 + 4, FilteredEiItemsReply());
}
// With one thread, also the allocations and page faults per call of either
// process (the warm-up call included, the server's answer to the question
// of its usage too: a few allocations over the whole run).
void BM_Call_getFilteredEiItems200(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    const bool alone = state.threads() == 1;
    const Usage server = alone ? ServerUsageSoFar() : Usage{};
    const Usage client = alone ? UsageSoFar() : Usage{};
    Measure(state, "BM_Call_getFilteredEiItems200",
            [&] { return session.getFilteredEiItems(specdbi::SCOPE_SERVICE).size(); });
    if (!alone) {
        return;
    }
    const Usage serverAfter = ServerUsageSoFar();
    const Usage clientAfter = UsageSoFar();
    const double calls = static_cast<double>(state.iterations()) + 1;
    PerCall& perCall = Usage200();
    perCall.server = {(serverAfter.allocations - server.allocations) / calls,
                      (serverAfter.pageFaults - server.pageFaults) / calls};
    perCall.client = {(clientAfter.allocations - client.allocations) / calls,
                      (clientAfter.pageFaults - client.pageFaults) / calls};
    state.counters["srv_allocs"] = perCall.server.allocations;
    state.counters["srv_faults"] = perCall.server.pageFaults;
    state.counters["cli_allocs"] = perCall.client.allocations;
    state.counters["cli_faults"] = perCall.client.pageFaults;
}

// ------------------------------------------------------ shared memory and socket
//
// The calls above go the way a connect on this machine chooses by itself:
// through shared memory. The same calls with IPC2_SHM=off in this process
// (so on the socket, the server unchanged), one call every millisecond on
// either, the CPU time per call of both processes, and the server's CPU with
// eight idle connections on shared memory.

// Connects with IPC2_SHM=off for the connect alone (the variable is read at
// each connect); the lock keeps the benchmark's threads from changing it
// under each other.
std::shared_ptr<specdbi::ISpecdbi> ConnectOnSocket() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    ::setenv("IPC2_SHM", "off", 1);
    auto root = specdbi::ISpecdbi::Connect();
    ::unsetenv("IPC2_SHM");
    return root;
}

specdbi::IServerSession& SocketSession() {
    Session();  // the server
    static std::shared_ptr<specdbi::ISpecdbi> root = ConnectOnSocket();
    static std::shared_ptr<specdbi::IServerSession> session = root->registerClient("bench");
    return *session;
}

double ServerCpuMicroseconds() {
    return std::atof(SpecdbiServer().Ask("cpu").c_str());
}

// CPU µs per call of the client and of the server, by benchmark name.
struct CpuPerCall {
    double client = 0;
    double server = 0;
};
std::map<std::string, CpuPerCall>& CpuFigures() {
    static std::map<std::string, CpuPerCall> figures;
    return figures;
}

// Measure, with the CPU time per call of both processes (one thread).
template <class Call>
void MeasureWithCpu(benchmark::State& state, const char* name, Call call) {
    const double client = ProcessCpuMicroseconds();
    const double server = ServerCpuMicroseconds();
    Measure(state, name, call);
    const double calls = static_cast<double>(state.iterations()) + 1;
    CpuPerCall& cpu = CpuFigures()[name];
    cpu.client = (ProcessCpuMicroseconds() - client) / calls;
    cpu.server = (ServerCpuMicroseconds() - server) / calls;
    state.counters["cli_cpu_us"] = cpu.client;
    state.counters["srv_cpu_us"] = cpu.server;
}

void BM_Socket_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = SocketSession();
    Measure(state, "BM_Socket_isTestImplemented",
            [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
void BM_SocketOwnConnection_isTestImplemented(benchmark::State& state) {
    Session();
    const auto root = ConnectOnSocket();
    const auto session = root->registerClient("bench");
    Measure(state, "BM_SocketOwnConnection_isTestImplemented",
            [&] { return session->isTestImplemented(kTechnicalMri, kServiceMri); });
}
void BM_Socket_getFilteredEiItems200(benchmark::State& state) {
    specdbi::IServerSession& session = SocketSession();
    Measure(state, "BM_Socket_getFilteredEiItems200",
            [&] { return session.getFilteredEiItems(specdbi::SCOPE_SERVICE).size(); });
}
void BM_SocketOwnConnection_getFilteredEiItems200(benchmark::State& state) {
    Session();
    const auto root = ConnectOnSocket();
    const auto session = root->registerClient("bench");
    Measure(state, "BM_SocketOwnConnection_getFilteredEiItems200",
            [&] { return session->getFilteredEiItems(specdbi::SCOPE_SERVICE).size(); });
}
// Back to back on one thread, with each process's CPU time per call.
void BM_Cpu_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = Session();
    MeasureWithCpu(state, "BM_Cpu_isTestImplemented",
                   [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
void BM_SocketCpu_isTestImplemented(benchmark::State& state) {
    specdbi::IServerSession& session = SocketSession();
    MeasureWithCpu(state, "BM_SocketCpu_isTestImplemented",
                   [&] { return session.isTestImplemented(kTechnicalMri, kServiceMri); });
}
// One call every millisecond: each finds the other side asleep. The sleep
// between calls is not timed, and each process's CPU time is per call.
template <class Session>
void Paced(benchmark::State& state, const char* name, Session& session) {
    session.isTestImplemented(kTechnicalMri, kServiceMri);
    const double client = ProcessCpuMicroseconds();
    const double server = ServerCpuMicroseconds();
    {
        specdbi_bench::Latencies latencies(state, name);
        auto next = Clock::now();
        for (auto _ : state) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            const auto start = Clock::now();
            benchmark::DoNotOptimize(session.isTestImplemented(kTechnicalMri, kServiceMri));
            latencies.Add(Clock::now() - start);
        }
    }
    const double calls = static_cast<double>(state.iterations());
    CpuPerCall& cpu = CpuFigures()[name];
    cpu.client = (ProcessCpuMicroseconds() - client) / calls;
    cpu.server = (ServerCpuMicroseconds() - server) / calls;
    state.counters["cli_cpu_us"] = cpu.client;
    state.counters["srv_cpu_us"] = cpu.server;
}
void BM_Paced_isTestImplemented(benchmark::State& state) {
    Paced(state, "BM_Paced_isTestImplemented", Session());
}
void BM_SocketPaced_isTestImplemented(benchmark::State& state) {
    Paced(state, "BM_SocketPaced_isTestImplemented", SocketSession());
}
// The server's CPU over 10 s while 8 connections on shared memory, each
// with one call made, are idle: a share of one core.
void BM_Idle8SharedMemory(benchmark::State& state) {
    Session();
    std::vector<std::shared_ptr<specdbi::ISpecdbi>> roots;
    std::vector<std::shared_ptr<specdbi::IServerSession>> sessions;
    for (int i = 0; i < 8; ++i) {
        roots.push_back(specdbi::ISpecdbi::Connect());
        sessions.push_back(roots.back()->registerClient("idle"));
        sessions.back()->isTestImplemented(kTechnicalMri, kServiceMri);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // spins end
    for (auto _ : state) {
        const double before = ServerCpuMicroseconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double used = ServerCpuMicroseconds() - before;
        state.counters["server_core_percent"] = used / 10e6 * 100;
        CpuFigures()["idle"].server = used / 10e6 * 100;
    }
}

// Paced calls are timed in the benchmark's iterations, which sleep.
BENCHMARK(BM_Socket_isTestImplemented)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_SocketOwnConnection_isTestImplemented)->UseRealTime()->Threads(8);
BENCHMARK(BM_Socket_getFilteredEiItems200)->UseRealTime()->Threads(1);
BENCHMARK(BM_SocketOwnConnection_getFilteredEiItems200)->UseRealTime()->Threads(8);
BENCHMARK(BM_Cpu_isTestImplemented)->UseRealTime()->Threads(1);
BENCHMARK(BM_SocketCpu_isTestImplemented)->UseRealTime()->Threads(1);
BENCHMARK(BM_Paced_isTestImplemented)->Iterations(500)->UseRealTime()->Threads(1);
BENCHMARK(BM_SocketPaced_isTestImplemented)->Iterations(500)->UseRealTime()->Threads(1);
BENCHMARK(BM_Idle8SharedMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Raw_isTestImplemented)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Call_isTestImplemented)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_CallOwnConnection_isTestImplemented)->UseRealTime()->Threads(8);
BENCHMARK(BM_CallWatched_isTestImplemented)->UseRealTime()->Threads(1);
BENCHMARK(BM_WatchCost_isTestImplemented)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_getFilteredEiItems200)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Call_getFilteredEiItems200)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_CallOwnConnection_getFilteredEiItems200)->UseRealTime()->Threads(8);

// ------------------------------------------------------------------ holders

std::string SocketOf(const std::string& name) {
    return std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/" + name;
}

// The server's process, as the kernel names the peer of its socket.
pid_t ServerPid(const std::string& name) {
    const int fd = specdbi_test::RawUnixConnect(SocketOf(name));
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return known ? peer.pid : -1;
}

// A field of /proc/PID/status in its unit (KiB for memory).
double StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atof(line.c_str() + field.size() + 1);
        }
    }
    return 0;
}

double OpenDescriptors(pid_t pid) {
    double count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A frame of the transport: length, call id, kind, payload.
std::vector<std::uint8_t> RawFrame(std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame;
    Put32(frame, static_cast<std::uint32_t>(payload.size()));
    Put32(frame, 1);
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> HoldRequest(std::int32_t method, std::int32_t n, std::size_t padding) {
    std::vector<std::uint8_t> message;
    Put32(message, 0);     // object id
    message.push_back(1);  // module
    Put32(message, static_cast<std::uint32_t>(method));
    Put32(message, static_cast<std::uint32_t>(n));
    message.resize(message.size() + padding, 'p');
    return RawFrame(5, message);
}

std::vector<std::uint8_t> HoldHello() {
    std::vector<std::uint8_t> payload = {'i', 'p', 'c', '2', 1, 0, 0, 0};
    Put32(payload, 0);  // checksum
    Put32(payload, 0);  // connect text
    Put32(payload, 0);  // modules
    return RawFrame(2, payload);
}

// Sends what the server takes within a second, then stops: a holder never
// waits on a server that reads nothing more.
void SendSome(int fd, const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t sent = ::send(fd, bytes.data() + done, count - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}

// 64 connections each with 16 replies of 1 MiB it never reads, a request of
// 16 MiB to an operation that sleeps 5 s, and half of another such frame.
void BM_ServerPeakRss_64Holding(benchmark::State& state) {
    static Server server({"--serve-hold"});
    const pid_t pid = ServerPid("HOLD");
    if (pid < 0) {
        state.SkipWithError("cannot reach the holding server");
        return;
    }
    constexpr std::size_t kBig = 16 * 1024 * 1024 - 64;
    const auto hello = HoldHello();
    const auto bulk = HoldRequest(2, 1 << 20, 0);
    const auto big = HoldRequest(1, 5000, kBig);
    for (auto _ : state) {
        const double before = StatusField(pid, "VmRSS");
        std::vector<int> fds;
        std::vector<std::thread> senders;
        for (int i = 0; i < 64; ++i) {
            const int fd = specdbi_test::RawUnixConnect(SocketOf("HOLD"));
            if (fd < 0) {
                continue;
            }
            const timeval wait{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            fds.push_back(fd);
            senders.emplace_back([&, fd] {
                SendSome(fd, hello, hello.size());
                for (int n = 0; n < 16; ++n) {
                    SendSome(fd, bulk, bulk.size());
                }
                SendSome(fd, big, big.size());
                SendSome(fd, big, big.size() / 2);
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        double threads = 0;
        for (int i = 0; i < 20; ++i) {  // two seconds of holding
            threads = std::max(threads, StatusField(pid, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const double peak = StatusField(pid, "VmHWM");
        for (const int fd : fds) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));  // the sleeping requests end
        state.counters["rss_before_MiB"] = before / 1024;
        state.counters["peak_rss_MiB"] = peak / 1024;
        state.counters["peak_threads"] = threads;
        state.counters["rss_after_close_MiB"] = StatusField(pid, "VmRSS") / 1024;
        state.counters["holders"] = static_cast<double>(fds.size());
    }
}

// 10,000 times: a connection, one call, the connection dropped.
void BM_ConnectCycles(benchmark::State& state) {
    Session();  // the server
    const pid_t pid = ServerPid("SPECDBI");
    const double rssBefore = StatusField(pid, "VmRSS");
    const double fdsBefore = OpenDescriptors(pid);
    for (auto _ : state) {
        const auto root = specdbi::ISpecdbi::Connect();
        benchmark::DoNotOptimize(root->registerClient("cycle"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last ones close
    state.counters["server_rss_before_MiB"] = rssBefore / 1024;
    state.counters["server_rss_after_MiB"] = StatusField(pid, "VmRSS") / 1024;
    state.counters["server_fds_before"] = fdsBefore;
    state.counters["server_fds_after"] = OpenDescriptors(pid);
}

BENCHMARK(BM_ConnectCycles)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerPeakRss_64Holding)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The targets of shared memory, each row beside the socket's figure.
void PrintSharedMemoryAgainstSocket() {
    const auto of = [](const std::string& name, int threads) {
        return Recorded().Of(name + "/real_time/threads:" + std::to_string(threads));
    };
    const Figures raw = of("BM_Raw_isTestImplemented", 1);
    const Figures shm1 = of("BM_Call_isTestImplemented", 1);
    const Figures sock1 = of("BM_Socket_isTestImplemented", 1);
    const Figures shm8 = of("BM_Call_isTestImplemented", 8);
    const Figures sock8 = of("BM_Socket_isTestImplemented", 8);
    const Figures shmOwn = of("BM_CallOwnConnection_isTestImplemented", 8);
    const Figures sockOwn = of("BM_SocketOwnConnection_isTestImplemented", 8);
    const Figures shmPaced = of("BM_Paced_isTestImplemented", 1);
    const Figures sockPaced = of("BM_SocketPaced_isTestImplemented", 1);
    const Figures shm200 = of("BM_Call_getFilteredEiItems200", 1);
    const Figures sock200 = of("BM_Socket_getFilteredEiItems200", 1);
    const Figures shm200Own = of("BM_CallOwnConnection_getFilteredEiItems200", 8);
    const Figures sock200Own = of("BM_SocketOwnConnection_getFilteredEiItems200", 8);
    const CpuPerCall shmCpu = CpuFigures()["BM_Cpu_isTestImplemented"];
    const CpuPerCall sockCpu = CpuFigures()["BM_SocketCpu_isTestImplemented"];
    const CpuPerCall shmPacedCpu = CpuFigures()["BM_Paced_isTestImplemented"];
    const CpuPerCall sockPacedCpu = CpuFigures()["BM_SocketPaced_isTestImplemented"];

    std::printf("\n%-40s %12s %12s %10s %s\n", "shared memory / socket", "shm", "socket", "ratio",
                "target");
    const auto row = [](const char* what, double shm, double socket, double ratio,
                        const char* target) {
        std::printf("%-40s %12.2f %12.2f %10.3f %s\n", what, shm, socket, ratio, target);
    };
    row("x1 back to back p50 us (ratio: to raw)", shm1.p50, sock1.p50, shm1.p50 / raw.p50,
        "<= 0.1 raw, <= 2 us");
    row("x1 back to back cpu us/call cli+srv", shmCpu.client + shmCpu.server,
        sockCpu.client + sockCpu.server,
        (shmCpu.client + shmCpu.server) / (sockCpu.client + sockCpu.server), "");
    row("x1 each ms p50 us", shmPaced.p50, sockPaced.p50, shmPaced.p50 / sockPaced.p50, "<= 1.1");
    row("x1 each ms cpu us/call cli+srv", shmPacedCpu.client + shmPacedCpu.server,
        sockPacedCpu.client + sockPacedCpu.server,
        (shmPacedCpu.client + shmPacedCpu.server) / (sockPacedCpu.client + sockPacedCpu.server),
        "<= 1.5");
    row("x1 each ms cpu us/call client", shmPacedCpu.client, sockPacedCpu.client,
        shmPacedCpu.client / sockPacedCpu.client, "");
    row("x1 each ms cpu us/call server", shmPacedCpu.server, sockPacedCpu.server,
        shmPacedCpu.server / sockPacedCpu.server, "");
    row("x8 own conn, x one thread's calls/s", shmOwn.callsPerSecond / shm1.callsPerSecond,
        sockOwn.callsPerSecond / sock1.callsPerSecond, shmOwn.callsPerSecond / shm1.callsPerSecond,
        ">= 6");
    row("x8 one proxy, x one thread's calls/s", shm8.callsPerSecond / shm1.callsPerSecond,
        sock8.callsPerSecond / sock1.callsPerSecond, shm8.callsPerSecond / shm1.callsPerSecond,
        ">= 4");
    row("200 records x1 p50 us", shm200.p50, sock200.p50, shm200.p50 / sock200.p50, "<= 0.85");
    row("200 records x8 own, x one thread's", shm200Own.callsPerSecond / shm200.callsPerSecond,
        sock200Own.callsPerSecond / sock200.callsPerSecond,
        shm200Own.callsPerSecond / shm200.callsPerSecond, ">= 5");
    std::printf("%-40s %12.3f %12s %10s %s\n", "8 idle shm connections, server core %",
                CpuFigures()["idle"].server, "", "", "< 1");
}

void PrintRatios() {
    std::printf("\n%-32s %10s %10s %12s %10s\n", "call / raw ping-pong", "p50 ratio", "p99 ratio",
                "calls/s", "x1 thread");
    for (const char* call : {"isTestImplemented", "getFilteredEiItems200"}) {
        for (const char* threads : {"1", "8"}) {
            const std::string suffix = std::string("/real_time/threads:") + threads;
            const Figures mine = Recorded().Of(std::string("BM_Call_") + call + suffix);
            const Figures raw = Recorded().Of(std::string("BM_Raw_") + call + suffix);
            const Figures one =
                Recorded().Of(std::string("BM_Call_") + call + "/real_time/threads:1");
            std::printf("%-32s %10.2f %10.2f %12.0f %10.2f\n",
                        (std::string(call) + " x" + threads).c_str(), mine.p50 / raw.p50,
                        mine.p99 / raw.p99, mine.callsPerSecond,
                        mine.callsPerSecond / one.callsPerSecond);
        }
    }
    for (const std::string call : {"isTestImplemented", "getFilteredEiItems200"}) {
        const Figures own = Recorded().Of("BM_CallOwnConnection_" + call + "/real_time/threads:8");
        const Figures raw = Recorded().Of("BM_Raw_" + call + "/real_time/threads:8");
        const Figures one = Recorded().Of("BM_Call_" + call + "/real_time/threads:1");
        std::printf("%-32s %10.2f %10.2f %12.0f %10.2f\n", (call + " x8 own conn").c_str(),
                    own.p50 / raw.p50, own.p99 / raw.p99, own.callsPerSecond,
                    own.callsPerSecond / one.callsPerSecond);
    }
    const Figures raw = Recorded().Of("BM_Raw_isTestImplemented/real_time/threads:8");
    const Figures one = Recorded().Of("BM_Call_isTestImplemented/real_time/threads:1");
    const Figures rawOne = Recorded().Of("BM_Raw_isTestImplemented/real_time/threads:1");
    std::printf("%-32s %10s %10s %12.0f %10.2f\n", "raw ping-pong x8", "", "", raw.callsPerSecond,
                raw.callsPerSecond / rawOne.callsPerSecond);
    // The cost of watching: no watcher (above) and one watcher attached.
    const Figures watched = Recorded().Of("BM_CallWatched_isTestImplemented/real_time/threads:1");
    std::printf("%-32s %10.2f %10.2f %12.0f %10.2f\n", "isTestImplemented x1 watched",
                watched.p50 / rawOne.p50, watched.p99 / rawOne.p99, watched.callsPerSecond,
                watched.callsPerSecond / one.callsPerSecond);
    // Taking turns with the server refusing watchers (nothing recorded):
    // nobody watching within 3%, one watcher within 25%.
    const Figures off = Recorded().Of("watch cost/watchers off");
    for (const char* phase : {"no watcher", "one watcher"}) {
        const Figures f = Recorded().Of(std::string("watch cost/") + phase);
        std::printf("%-32s %10.3f %10.3f\n",
                    (std::string("x1 ") + phase + " / watchers off").c_str(), f.p50 / off.p50,
                    f.p99 / off.p99);
    }

    PrintSharedMemoryAgainstSocket();

    const PerCall& now = Usage200();
    std::printf("\n%-32s %12s %12s %12s %12s\n", "getFilteredEiItems200 x1, per call", "srv allocs",
                "srv faults", "cli allocs", "cli faults");
    std::printf("%-32s %12.0f %12.1f %12.0f %12.1f\n", "this build", now.server.allocations,
                now.server.pageFaults, now.client.allocations, now.client.pageFaults);
    std::printf("%-32s %12.0f %12.1f %12.0f %12.1f\n", "before kept blocks (glibc)",
                kBefore.server.allocations, kBefore.server.pageFaults, kBefore.client.allocations,
                kBefore.client.pageFaults);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve-specdbi") {
        return ServeSpecdbi();
    }
    if (argc > 1 && std::string(argv[1]) == "--serve-hold") {
        return ServeHold();
    }
    if (argc > 2 && std::string(argv[1]) == "--serve-raw") {
        return ServeRaw(argv[2]);
    }
    char folder[] = "/tmp/specdbi-bench-XXXXXX";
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
