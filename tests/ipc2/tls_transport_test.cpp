// The TLS transport over TCP on loopback: the peer server program listening on
// 127.0.0.1 or [::1] with certificates made by the tests, and this process as
// its client, as a peer with the wrong certificate, or as no TLS peer at all.
// What it promises alike with the Unix-domain socket transport runs over both
// (SocketTransport, SocketRoute, HostilePeer).

#include <ipc2/ipc2.h>
#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "peer_requests.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/raw_tls_client.h"
#include "support/test_certificates.h"
#include "tls_channel.h"
#include "tls_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using namespace peer_requests;
using specdbi_test::CertificateFiles;
using specdbi_test::ChildProcess;
using specdbi_test::RawTcpConnect;
using specdbi_test::RawTlsClient;
using specdbi_test::TestCertificates;

// Where the server listens, as its "listening" line says; empty when it did not.
std::string ListeningAddress(const std::string& output) {
    const std::string mark = "listening ";
    const std::size_t at = output.find(mark);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = output.find('\n', at);
    return output.substr(at + mark.size(), end - at - mark.size());
}

int PortOf(const std::string& address) {
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The lines of `errors` that hold `text`.
std::vector<std::string> LinesWith(const std::string& errors, const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < errors.size();) {
        const std::size_t end = std::min(errors.find('\n', from), errors.size());
        const std::string line = errors.substr(from, end - from);
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
        from = end + 1;
    }
    return lines;
}

// Every certificate the tests use, made once for the whole program.
struct TestPki {
    TestCertificates made;
    CertificateFiles server =
        made.Make({"ipc2-test-server", {"127.0.0.1", "::1", "localhost"}, true});
    CertificateFiles serverElsewhere = made.Make({"server-elsewhere", {"elsewhere.example"}, true});
    CertificateFiles client = made.Make({"service-tool", {}, false});
    CertificateFiles intruder = made.Make({"intruder", {}, false});
    CertificateFiles otherCa = made.Make({"tool-of-another-ca", {}, false, true});
    CertificateFiles expired = made.Make({"expired-tool", {}, false, false, true});
    CertificateFiles notYetValid = made.Make({"not-yet-tool", {}, false, false, false, true});
    // Names its host in the common name only, with no subjectAltName.
    CertificateFiles commonNameOnly = made.Make({"localhost", {}, true});
    CertificateFiles serverExpired =
        made.Make({"expired-server", {"127.0.0.1"}, true, false, true});
    CertificateFiles serverNotYetValid =
        made.Make({"not-yet-server", {"127.0.0.1"}, true, false, false, true});
};

// Made once and removed at exit, with the servers' runtime folders in it.
TestPki& SharedPki() {
    static TestPki pki;
    return pki;
}

class Tls : public testing::Test {
  protected:
    // Starts the peer server with the server certificate, listening at
    // `listen`, in a runtime folder of its own: whatever reaches it came over TCP.
    void StartServer(std::vector<std::string> options = {},
                     const std::string& listen = "tls://127.0.0.1:0",
                     const CertificateFiles* certificate = nullptr) {
        const CertificateFiles& own = certificate != nullptr ? *certificate : Pki().server;
        std::vector<std::string> args = {Name(),   "--tls",         listen,
                                         "--cert", own.certificate, "--key",
                                         own.key,  "--ca",          Pki().made.CaFile()};
        args.insert(args.end(), options.begin(), options.end());
        const std::string folder = RuntimeFolder();
        serverFolder = folder.substr(folder.find('=') + 1);
        server =
            std::make_unique<ChildProcess>(PEER_SERVER, args, std::vector<std::string>{folder});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        address = ListeningAddress(server->Output());
        ASSERT_FALSE(address.empty()) << server->Output();
        port = PortOf(address);
    }

    // Options of a client with `own` certificate that trusts `ca`.
    TransportOptions ClientOptions(const CertificateFiles& own, const std::string& ca) const {
        TransportOptions options;
        options.tlsConnect[Name()] = address;
        options.tls.certificateFile = own.certificate;
        options.tls.keyFile = own.key;
        options.tls.caFile = ca;
        return options;
    }
    TransportOptions ClientOptions() const {
        return ClientOptions(Pki().client, Pki().made.CaFile());
    }

    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options) {
        connector->SetTransportOptions(options);
        return connector->ConnectImpl(Name(), "", kModules);
    }
    std::shared_ptr<ConnectionHandler> Connect() { return Connect(ClientOptions()); }

    // The next good client is served: refusing a peer stopped nothing.
    void ExpectServed() {
        const auto connection = Connect();
        EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    }

    static std::string Name() {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }
    static TestPki& Pki() { return SharedPki(); }
    // A runtime folder for a server of its own (socket paths must stay short).
    static std::string RuntimeFolder() {
        static int servers = 0;
        return "IPC2_RUNTIME_DIR=" + Pki().made.Folder() + "/run" + std::to_string(++servers);
    }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    std::unique_ptr<ChildProcess> server;
    std::string serverFolder;  // its runtime folder, where its socket is
    std::string address;
    int port = 0;
};

// ---------------------------------------------------------------- both socket transports

// What the Unix-domain socket and the TLS transport both promise, run over each.
enum class Carrier { kUnixSocket, kTls };

class OverCarrier : public Tls {
  protected:
    virtual Carrier Over() const = 0;

    // The peer server, over TLS as Tls starts it (listening at `listen`), or
    // on its socket in this process's runtime folder.
    void StartServer(std::vector<std::string> options = {},
                     const std::string& listen = "tls://127.0.0.1:0") {
        if (Over() == Carrier::kTls) {
            Tls::StartServer(std::move(options), listen);
            return;
        }
        options.insert(options.begin(), Name());
        server = std::make_unique<ChildProcess>(PEER_SERVER, options);
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    TransportOptions ClientOptions() const {
        return Over() == Carrier::kTls ? Tls::ClientOptions() : TransportOptions{};
    }
    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options) {
        return Tls::Connect(options);
    }
    std::shared_ptr<ConnectionHandler> Connect() { return Connect(ClientOptions()); }
    // The Unix-domain socket's path.
    static std::string SocketPath() {
        return std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/" + Name();
    }
};

class SocketTransport : public OverCarrier, public testing::WithParamInterface<Carrier> {
  protected:
    Carrier Over() const override { return GetParam(); }
};

// Where a client reaches the server: its socket, or its TCP port over each
// address family and by name.
struct Route {
    const char* name;
    Carrier carrier;
    const char* listen;
    const char* dial;  // empty: the address the server says; else HOST, dialled at its port
};

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}

class SocketRoute : public OverCarrier, public testing::WithParamInterface<Route> {
  protected:
    Carrier Over() const override { return GetParam().carrier; }
};

TEST_P(SocketRoute, MessagesOfEverySizeCrossUnchanged) {
    StartServer({}, GetParam().listen);
    TransportOptions options = ClientOptions();
    if (*GetParam().dial != '\0') {
        options.tlsConnect[Name()] =
            std::string("tls://") + GetParam().dial + ":" + std::to_string(port);
    }
    const auto connection = Connect(options);
    EXPECT_FALSE(connection->IsServer());
    EXPECT_EQ(connection->GetModuleId("test"), 1);
    EXPECT_EQ(connection->GetModuleId("other"), 0);
    // Sizes about a TLS record's too.
    for (const std::size_t size : {0, 1, 8, 16 * 1024 - 9, 16 * 1024, 65536 + 7, 3 * 1024 * 1024}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        const auto reply = connection->Send(Request(1, payload), true);
        ASSERT_TRUE(reply) << size;
        EXPECT_EQ(BytesOf(reply), payload) << size;
    }
    const auto bulk = connection->Send(Request(5, IntBytes(5 * 1024 * 1024)), true);
    ASSERT_TRUE(bulk);
    EXPECT_EQ(bulk->Bytes().size(), 5u * 1024 * 1024);
    EXPECT_TRUE(server->WaitForLine("connected", 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SocketRoute,
    testing::Values(Route{"UnixSocket", Carrier::kUnixSocket, "", ""},
                    Route{"TlsIpv4", Carrier::kTls, "tls://127.0.0.1:0", ""},
                    Route{"TlsIpv6", Carrier::kTls, "tls://[::1]:0", ""},
                    Route{"TlsHostname", Carrier::kTls, "tls://127.0.0.1:0", "localhost"}),
    [](const testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

TEST_P(SocketTransport, AFailingRequestFailsOnlyItselfAndSaysWhy) {
    StartServer();
    const auto connection = Connect();
    EXPECT_EQ(connection->Send(Request(3), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kServerFailed);
    EXPECT_TRUE(server->WaitForError("the test asked this request to fail", 5s));
    EXPECT_FALSE(connection->IsClosed());
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {9}), true)), Bytes{9});
}

TEST_P(SocketTransport, ManyClientsAtOnceAreEachServed) {
    StartServer();
    // A TLS server holds this many handshakes of one source at once, and
    // drops the oldest for a newcomer beyond (all these come from 127.0.0.1).
    const int count =
        GetParam() == Carrier::kTls ? static_cast<int>(detail::kPendingPerSource) : 24;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < count; ++c) {
        clients.emplace_back([&, c] {
            auto own = std::make_shared<TestConnector>();
            own->SetTransportOptions(ClientOptions());
            std::shared_ptr<ConnectionHandler> connection;
            try {
                connection = own->ConnectImpl(Name(), "", kModules);
            } catch (const ConnectFailed& e) {
                ADD_FAILURE() << e.what();
                ++wrong;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                const Bytes payload = IntBytes(c * 1000 + i);
                const auto reply = connection->Send(Request(1, payload), true);
                if (!reply || BytesOf(reply) != payload) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(SocketTransport, ASlowCallHoldsUpNeitherItsConnectionNorOthers) {
    StartServer();
    const auto connection = Connect();
    const auto other = Connect();
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_TRUE(connection->Send(Request(2, IntBytes(3000)), true));
        slowDone = true;
    });
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s));
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {1}), true)), Bytes{1});
    EXPECT_EQ(BytesOf(other->Send(Request(1, {2}), true)), Bytes{2});
    EXPECT_FALSE(slowDone.load());
    slow.join();
}

TEST_P(SocketTransport, AClientThatDropsItsConnectionHasItsObjectsReleased) {
    StartServer();
    {
        const auto connection = Connect();
        EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 1);
        EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 2);
    }
    EXPECT_TRUE(server->WaitForLine("released", 5s, 2));
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
}

TEST_P(SocketTransport, AClientWithAnotherChecksumIsToldBoth) {
    StartServer({"--checksum", "AAAA"});
    connector->SetProtocolChecksum("BBBB");
    try {
        Connect();
        FAIL() << "connected";
    } catch (const ConnectFailed& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("AAAA"), std::string::npos) << what;
        EXPECT_NE(what.find("BBBB"), std::string::npos) << what;
    }
}

TEST_P(SocketTransport, ManyThreadsOnOneConnectionEachGetTheirOwnReply) {
    StartServer();
    const auto connection = Connect();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Sizes across a TLS record's boundary, so that writes of
                // several records interleave with reads on the session.
                Bytes payload = IntBytes(t * 100000 + i);
                payload.resize(4 + static_cast<std::size_t>((i * 977) % 40000), std::uint8_t(t));
                const auto reply = connection->Send(Request(1, payload), true);
                if (!reply || BytesOf(reply) != payload) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Replies of mixed sizes to many threads, some past what the client keeps of
// its buffers (its bound made small here), so that kept buffers are taken,
// given back, dropped and made again while others are in use.
TEST_P(SocketTransport, ManyThreadsWithRepliesOfMixedSizesEachGetTheirOwnReply) {
    StartServer();
    TransportOptions options = ClientOptions();
    options.keptBufferBytes = 512 * 1024;
    const auto connection = Connect(options);
    const std::size_t echoed[] = {4, 5000, 20 * 1024, 100, 70 * 1024};
    const std::size_t bulk[] = {200 * 1024, 17 * 1024, 600 * 1024, 2 * 1024 * 1024};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 24; ++i) {
                const std::size_t pick = i + static_cast<std::size_t>(t);
                if (i % 2 == 0) {
                    Bytes payload = IntBytes(t * 100000 + static_cast<int>(i));
                    payload.resize(echoed[pick % 5], static_cast<std::uint8_t>(pick * 31));
                    const auto reply = connection->Send(Request(1, payload), true);
                    wrong += !reply || BytesOf(reply) != payload;
                    continue;
                }
                const std::size_t size = bulk[(pick / 2) % (i % 10 == 9 ? 4 : 3)];
                const auto reply =
                    connection->Send(Request(5, IntBytes(static_cast<std::int32_t>(size))), true);
                wrong +=
                    !reply || reply->Bytes().size() != size ||
                    !std::ranges::all_of(reply->Bytes(), [](std::uint8_t b) { return b == 'x'; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Large requests from every thread of one connection at once. While they are
// written, the replies to those already taken must be read, or both ways of
// the socket fill: the server reads no request from a client that takes no
// reply, and drops it once its write times out (shortened here).
TEST_P(SocketTransport, ManyThreadsSendingLargeRequestsAtOnceEachGetTheirOwnReply) {
    StartServer({"--write-timeout-ms", "5000"});
    const auto connection = Connect();
    constexpr int kThreads = 8;
    constexpr int kRequests = 3;
    constexpr std::size_t kSize = 4 * 1024 * 1024 + 13;
    std::atomic<int> wrong{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                Bytes payload = IntBytes(t * 100 + i);
                payload.resize(kSize, static_cast<std::uint8_t>(t * kRequests + i));
                const auto reply = connection->Send(Request(1, payload), true);
                wrong += !reply || BytesOf(reply) != payload;
            }
            ++finished;
        });
    }
    // A connection stuck both ways would hold the threads for ever where the
    // server has no write timeout; killing the server then fails their calls.
    const auto giveUp = std::chrono::steady_clock::now() + 180s;
    while (finished.load() < kThreads && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
    }
    if (finished.load() < kThreads) {
        ADD_FAILURE() << "the calls were still under way after 180 s";
        server->Kill(SIGKILL);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(connection->IsClosed());
}

TEST_P(SocketTransport, ACallPastItsDeadlineReturnsAndItsLateReplyIsDropped) {
    StartServer();
    TransportOptions options = ClientOptions();
    options.callDeadline = 200ms;
    const auto connection = Connect(options);
    EXPECT_EQ(connection->Send(Request(2, IntBytes(1000)), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kDeadlinePassed);
    EXPECT_FALSE(connection->IsClosed());
    // Waits past the late reply, which must not be taken for this one.
    const auto reply = connection->Send(Request(2, IntBytes(1500)), true);
    EXPECT_EQ(reply, nullptr);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {5}), true)), Bytes{5});
}

TEST_P(SocketTransport, ConnectionsBeyondTheLimitAreRefused) {
    StartServer({"--connections", "2"});
    const auto first = Connect();
    const auto second = Connect();
    try {
        Connect();
        ADD_FAILURE() << "a third connection was served";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("too many connections"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(server->WaitForError("2 connections are open", 5s)) << server->Errors();
    EXPECT_TRUE(first->Send(Request(1), true));
}

// A name's connections count against its limit whichever transport they
// came through: one on the server's socket leaves no room over TLS.
TEST_F(Tls, TheLimitCountsTheConnectionsOfEveryTransport) {
    StartServer({"--connections", "1"});
    const std::string own = std::getenv("IPC2_RUNTIME_DIR");
    ::setenv("IPC2_RUNTIME_DIR", serverFolder.c_str(), 1);
    std::shared_ptr<ConnectionHandler> local;
    try {
        local = Connect(TransportOptions{});
    } catch (...) {
        ::setenv("IPC2_RUNTIME_DIR", own.c_str(), 1);
        throw;
    }
    ::setenv("IPC2_RUNTIME_DIR", own.c_str(), 1);
    try {
        Connect();
        ADD_FAILURE() << "a second connection was served over TLS";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("too many connections"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(server->WaitForError("1 connections are open", 5s)) << server->Errors();
    EXPECT_TRUE(local->Send(Request(1), true));
    local.reset();
    // Its place given back, a TLS client is served (once the server saw it go).
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::shared_ptr<ConnectionHandler> remote;
    while (!remote && std::chrono::steady_clock::now() < until) {
        try {
            remote = Connect();
        } catch (const ConnectFailed&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(remote);
    EXPECT_EQ(BytesOf(remote->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
}

TEST_P(SocketTransport, ServerKilledWhileCallsWaitFailsThemAllAsLost) {
    StartServer();
    const auto connection = Connect();
    bool closed = false;
    connection->AddCloseListener([&] { closed = true; });
    std::atomic<int> lost{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (!connection->Send(Request(2, IntBytes(60000)), true) &&
                LastSendError() == SendError::kConnectionLost) {
                ++lost;
            }
        });
    }
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s, 4));
    const auto killed = std::chrono::steady_clock::now();
    server->Kill(SIGKILL);
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    EXPECT_EQ(lost.load(), 4);
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_TRUE(closed);
    EXPECT_EQ(connection->Send(Request(1), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kConnectionLost);
}

// A client that makes no call hears of its server's death all the same: the
// connection closes and its listeners run, on a thread of the runtime's; one
// whose listener drops the connection's last reference is destroyed there.
TEST_P(SocketTransport, AnIdleClientHearsOfItsServersDeath) {
    StartServer();
    auto kept = Connect();
    auto dropped = Connect();
    for (const auto& connection : {kept, dropped}) {
        ASSERT_EQ(IntOf(connection->Send(Request(1, IntBytes(7)), true)), 7);
    }
    std::atomic<int> keptNotices{0};
    std::atomic<int> droppedNotices{0};
    kept->AddCloseListener([&keptNotices] { ++keptNotices; });
    // Its last reference lives in the listener, which lets go of it as it runs.
    auto last = std::make_shared<std::shared_ptr<ConnectionHandler>>(std::move(dropped));
    const std::weak_ptr<ConnectionHandler> watched = *last;
    (*last)->AddCloseListener([&droppedNotices, last]() mutable {
        ++droppedNotices;
        last->reset();
    });
    last.reset();
    EXPECT_FALSE(kept->IsClosed());

    server->Kill(SIGKILL);
    EXPECT_EQ(server->Wait(), 128 + SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           (!kept->IsClosed() || keptNotices.load() == 0 || !watched.expired())) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(kept->IsClosed());
    EXPECT_EQ(keptNotices.load(), 1);
    EXPECT_EQ(droppedNotices.load(), 1);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(kept->Send(Request(1), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kConnectionLost);
}

TEST_P(SocketTransport, AClientThatDiesHasItsObjectsReleased) {
    StartServer();
    // A client process of its own (one made by fork alone could start no
    // thread under the thread sanitizer) with three objects.
    std::vector<std::string> args = {"--client", Name(), "--objects", "3", "--hold", "1"};
    if (Over() == Carrier::kTls) {
        args.insert(args.end(), {"--tls-connect", address, "--cert", Pki().client.certificate,
                                 "--key", Pki().client.key, "--ca", Pki().made.CaFile()});
    }
    ChildProcess client(PEER_SERVER, args);
    ASSERT_TRUE(client.WaitForLine("served", 10s)) << client.Errors();
    EXPECT_EQ(server->CountLines("released"), 0);
    // Killed without closing anything: the kernel closes its socket.
    client.Kill(SIGKILL);
    client.Wait();
    EXPECT_TRUE(server->WaitForLine("released", 5s, 3)) << server->Output();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
}

INSTANTIATE_TEST_SUITE_P(Carriers, SocketTransport,
                         testing::Values(Carrier::kUnixSocket, Carrier::kTls),
                         [](const testing::TestParamInfo<Carrier>& info) {
                             return info.param == Carrier::kTls ? "Tls" : "UnixSocket";
                         });

// ---------------------------------------------------------------- who may connect

struct Refusal {
    const char* name;
    const char* client;       // the client's certificate
    const char* serverCert;   // "elsewhere": names another host; "cn-only": its host in the CN only
    const char* dial;         // the host dialled; empty: the address the server says
    bool trustsOtherCa;       // the client trusts the other CA only
    const char* clientError;  // in the client's ConnectFailed; "%A" stands for the server's address
    int alert;                // what a raw TLS client with this certificate is told; 0: not tried
    const char* serverReport;  // in the server's report
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class TlsRefusal : public Tls, public testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, IsRefusedInTheHandshakeSaidInWordsAndTheNextClientServed) {
    const Refusal& c = GetParam();
    const std::map<std::string, const CertificateFiles*> certificates = {
        {"good", &Pki().client},     {"intruder", &Pki().intruder},   {"other-ca", &Pki().otherCa},
        {"expired", &Pki().expired}, {"not-yet", &Pki().notYetValid}, {"server", &Pki().server}};
    const std::map<std::string, const CertificateFiles*> serverCertificates = {
        {"good", &Pki().server},
        {"elsewhere", &Pki().serverElsewhere},
        {"cn-only", &Pki().commonNameOnly}};
    StartServer({"--allow-subject", TestCertificates::Subject("service-tool")}, "tls://127.0.0.1:0",
                serverCertificates.at(c.serverCert));
    TransportOptions options =
        ClientOptions(*certificates.at(c.client),
                      c.trustsOtherCa ? Pki().made.OtherCaFile() : Pki().made.CaFile());
    if (*c.dial != '\0') {
        options.tlsConnect[Name()] = std::string("tls://") + c.dial + ":" + std::to_string(port);
    }
    std::string expected = c.clientError;
    if (const auto at = expected.find("%A"); at != std::string::npos) {
        expected.replace(at, 2, address);
    }
    try {
        Connect(options);
        ADD_FAILURE() << "connected";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    // What a peer that is no runtime client learns: the alert, nothing else.
    if (c.alert != 0) {
        RawTlsClient peer(port, Pki().made.CaFile(), certificates.at(c.client));
        EXPECT_EQ(peer.Alert(), c.alert) << SSL_alert_desc_string_long(c.alert);
    }
    EXPECT_TRUE(server->WaitForError(c.serverReport, 5s)) << server->Errors();
    EXPECT_EQ(server->CountLines("connected"), 0);  // nothing of the library ran
    if (std::string(c.serverCert) == "good") {
        ExpectServed();
    }
    // A refused peer is a warning of the trace service, no fatal report.
    const std::string errors = server->Errors();
    for (const std::string& line : LinesWith(errors, c.serverReport)) {
        EXPECT_EQ(line.rfind("[IPC2] WARNING ipc2:", 0), 0u) << line;
    }
    EXPECT_EQ(errors.find("FATAL"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusal,
    testing::Values(
        Refusal{"otherca", "other-ca", "good", "", false,
                "TLS handshake failed: the server at %A does not trust the CA of this client's "
                "certificate \"CN=tool-of-another-ca,O=ipc2 tests\"",
                SSL_AD_UNKNOWN_CA,
                "(certificate subject: CN=tool-of-another-ca,O=ipc2 tests): certificate verify "
                "failed: unable to get local issuer certificate"},
        // This side's own unfit certificate is refused before anything is sent.
        Refusal{"expired", "expired", "good", "", false,
                "expired-tool.crt\" has expired (valid until", SSL_AD_CERTIFICATE_EXPIRED,
                "(certificate subject: CN=expired-tool,O=ipc2 tests): certificate verify failed: "
                "certificate has expired"},
        Refusal{"notyetvalid", "not-yet", "good", "", false,
                "not-yet-tool.crt\" is not valid yet (valid from", SSL_AD_CERTIFICATE_EXPIRED,
                "(certificate subject: CN=not-yet-tool,O=ipc2 tests): certificate verify failed: "
                "certificate is not yet valid"},
        Refusal{"noclientauth", "server", "good", "", false,
                "ipc2-test-server.crt\" is not for a TLS client (its extended key usage lacks "
                "clientAuth)",
                SSL_AD_UNSUPPORTED_CERTIFICATE,
                "(certificate subject: CN=ipc2-test-server,O=ipc2 tests): certificate verify "
                "failed: unsuitable certificate purpose"},
        Refusal{"subjectnotallowed", "intruder", "good", "", false,
                "TLS handshake failed: the server at %A does not accept this client's certificate "
                "subject \"CN=intruder,O=ipc2 tests\" (not in its allowed subjects)",
                SSL_AD_ACCESS_DENIED,
                "(certificate subject: CN=intruder,O=ipc2 tests): its certificate subject is not "
                "among the allowed subjects"},
        Refusal{"wronghostname", "good", "elsewhere", "", false, "IP address mismatch", 0,
                "the client at 127.0.0.1:"},
        Refusal{"commonnameonly", "good", "cn-only", "localhost", false, "hostname mismatch", 0,
                "refused this server's certificate: TLS alert \"bad certificate\" (does it name "
                "the host the client dialled in its subjectAltName?)"},
        Refusal{"serverofanotherca", "good", "good", "", true, "certificate verify failed", 0,
                "refused this server's certificate: TLS alert \"unknown CA\" (the client does not "
                "trust the CA that signed it)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Tls, AClientWithoutACertificateIsRefused) {
    StartServer();
    RawTlsClient peer(port, Pki().made.CaFile(), nullptr);
    EXPECT_EQ(peer.Alert(), SSL_AD_CERTIFICATE_REQUIRED);
    EXPECT_TRUE(server->WaitForError("(certificate subject: none)", 5s)) << server->Errors();
    EXPECT_TRUE(server->WaitForError("did not return a certificate", 5s)) << server->Errors();
    EXPECT_EQ(server->CountLines("connected"), 0);
    ExpectServed();
}

// A copy of `files` whose key file has `mode`.
CertificateFiles WithKeyMode(const CertificateFiles& files, const std::string& folder,
                             mode_t mode) {
    const std::string key = folder + "/open-" + std::to_string(mode) + ".key";
    std::ifstream in(files.key);
    std::ofstream(key) << in.rdbuf();
    ::chmod(key.c_str(), mode);
    return {files.certificate, key};
}

TEST_F(Tls, AKeyThatOthersMayReadIsRefusedOnBothSides) {
    const CertificateFiles open = WithKeyMode(Pki().server, Pki().made.Folder(), 0640);
    ChildProcess refused(PEER_SERVER,
                         {Name(), "--tls", "tls://127.0.0.1:0", "--cert", open.certificate, "--key",
                          open.key, "--ca", Pki().made.CaFile()},
                         {RuntimeFolder()});
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.Errors().find("may be read or changed by group or others (mode 0640)"),
              std::string::npos)
        << refused.Errors();

    StartServer();
    const CertificateFiles readable = WithKeyMode(Pki().client, Pki().made.Folder(), 0604);
    try {
        Connect(ClientOptions(readable, Pki().made.CaFile()));
        ADD_FAILURE() << "connected with a key anyone may read";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("by group or others (mode 0604)"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(server->CountLines("connected"), 0);
}

// Files a side is given for its own certificate and key that it must refuse
// before it publishes, listens or sends anything, naming the file and why.
struct UnfitOwnFiles {
    const char* name;
    // The files for the server's side (true) or the client's.
    CertificateFiles (*make)(bool server);
    const char* serverError;
    const char* clientError;
    bool asRootOnly;  // needs a file of another owner
};

void PrintTo(const UnfitOwnFiles& c, std::ostream* out) {
    *out << c.name;
}

const CertificateFiles& Own(bool server) {
    return server ? SharedPki().server : SharedPki().client;
}

// A path in the certificates' folder for a test's own file.
std::string Scratch(const std::string& name) {
    const std::string path = SharedPki().made.Folder() + "/" + name;
    ::unlink(path.c_str());
    return path;
}

CertificateFiles WithFifoAt(bool server, bool asKey) {
    const std::string fifo = Scratch(std::string(server ? "server" : "client") + "-fifo.pem");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    return asKey ? CertificateFiles{Own(server).certificate, fifo}
                 : CertificateFiles{fifo, Own(server).key};
}

class TlsOwnFiles : public Tls,
                    public testing::WithParamInterface<std::tuple<UnfitOwnFiles, bool>> {};

TEST_P(TlsOwnFiles, AreRefusedBeforeAnythingIsPublishedOrSent) {
    const auto& [c, forServer] = GetParam();
    if (c.asRootOnly && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const CertificateFiles files = c.make(forServer);
    const std::string why = forServer ? c.serverError : c.clientError;
    const auto started = std::chrono::steady_clock::now();
    if (forServer) {
        // A port free a moment ago, so that whether it is left open can be seen.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&bound), size), 0);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size);
        const int freePort = ntohs(bound.sin_port);
        ::close(probe);
        const std::string folder = RuntimeFolder();
        ChildProcess refused(
            PEER_SERVER,
            {Name(), "--tls", "tls://127.0.0.1:" + std::to_string(freePort), "--cert",
             files.certificate, "--key", files.key, "--ca", Pki().made.CaFile()},
            {folder});
        EXPECT_EQ(refused.Wait(10s), 1);
        const std::string errors = refused.Errors();
        EXPECT_NE(errors.find("Cannot register the server"), std::string::npos) << errors;
        EXPECT_NE(errors.find(why), std::string::npos) << errors;
        // Neither the socket nor its lock was taken, and the port is closed.
        const std::string path = folder.substr(folder.find('=') + 1);
        struct stat info {};
        EXPECT_NE(::lstat((path + "/" + Name()).c_str(), &info), 0);
        EXPECT_NE(::lstat((path + "/." + Name() + ".lock").c_str(), &info), 0);
        const int fd = RawTcpConnect(freePort);
        EXPECT_LT(fd, 0);
        if (fd >= 0) {
            ::close(fd);
        }
    } else {
        StartServer();
        try {
            Connect(ClientOptions(files, Pki().made.CaFile()));
            ADD_FAILURE() << "connected";
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(server->CountLines("connected"), 0);
    }
    // A FIFO in a file's place is refused, not waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsOwnFiles,
    testing::Combine(
        testing::Values(
            UnfitOwnFiles{"expired",
                          [](bool server) {
                              return server ? SharedPki().serverExpired : SharedPki().expired;
                          },
                          "expired-server.crt\" has expired (valid until",
                          "expired-tool.crt\" has expired (valid until", false},
            UnfitOwnFiles{"notyetvalid",
                          [](bool server) {
                              return server ? SharedPki().serverNotYetValid
                                            : SharedPki().notYetValid;
                          },
                          "not-yet-server.crt\" is not valid yet (valid from",
                          "not-yet-tool.crt\" is not valid yet (valid from", false},
            UnfitOwnFiles{"wrongpurpose", [](bool server) { return Own(!server); },
                          "service-tool.crt\" is not for a TLS server (its extended key usage "
                          "lacks serverAuth)",
                          "ipc2-test-server.crt\" is not for a TLS client (its extended key usage "
                          "lacks clientAuth)",
                          false},
            UnfitOwnFiles{
                "keymismatch",
                [](bool server) {
                    return CertificateFiles{Own(server).certificate, SharedPki().intruder.key};
                },
                "intruder.key\" does not belong to the certificate",
                "intruder.key\" does not belong to the certificate", false},
            UnfitOwnFiles{"fifokey", [](bool server) { return WithFifoAt(server, true); },
                          "-fifo.pem\" is not a regular file", "-fifo.pem\" is not a regular file",
                          false},
            UnfitOwnFiles{"fifocertificate", [](bool server) { return WithFifoAt(server, false); },
                          "-fifo.pem\" is not a regular file", "-fifo.pem\" is not a regular file",
                          false},
            UnfitOwnFiles{"linkedkey",
                          [](bool server) {
                              const std::string link =
                                  Scratch(std::string(server ? "server" : "client") + "-link.key");
                              EXPECT_EQ(::symlink(Own(server).key.c_str(), link.c_str()), 0);
                              return CertificateFiles{Own(server).certificate, link};
                          },
                          "-link.key\" is a symbolic link; name the file itself",
                          "-link.key\" is a symbolic link; name the file itself", false},
            UnfitOwnFiles{"keyofanotheruser",
                          [](bool server) {
                              const std::string key =
                                  Scratch(std::string(server ? "server" : "client") + "-other.key");
                              std::ifstream in(Own(server).key);
                              std::ofstream(key) << in.rdbuf();
                              ::chmod(key.c_str(), 0600);
                              EXPECT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                              return CertificateFiles{Own(server).certificate, key};
                          },
                          "-other.key\" belongs to uid 65534, not to uid 0",
                          "-other.key\" belongs to uid 65534, not to uid 0", true}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<UnfitOwnFiles, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_server" : "_client");
    });

TEST_F(Tls, AKeyMadeReadableAfterAConnectionIsRefusedOnTheNext) {
    StartServer();
    const CertificateFiles own = WithKeyMode(Pki().client, Pki().made.Folder(), 0600);
    const TransportOptions options = ClientOptions(own, Pki().made.CaFile());
    EXPECT_TRUE(Connect(options)->Send(Request(1), true));
    ::chmod(own.key.c_str(), 0640);
    EXPECT_THROW(Connect(options), ConnectFailed);
    ::chmod(own.key.c_str(), 0600);
    EXPECT_TRUE(Connect(options)->Send(Request(1), true));
}

// ---------------------------------------------------------------- peers that are no TLS client

TEST_F(Tls, GarbageOnThePortIsRefusedAndTheNextClientServed) {
    StartServer();
    const int fd = RawTcpConnect(port);
    ASSERT_GE(fd, 0);
    const std::string garbage = "GET / HTTP/1.1\r\nHost: printer\r\n\r\n";
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 1);  // an alert at most, then the end
    EXPECT_TRUE(server->WaitForError("Refused the TLS client 127.0.0.1:", 5s)) << server->Errors();
    ::close(fd);
    ExpectServed();
}

// Two peers that stall their TLS handshake: one sends nothing, the other the
// first bytes of a record. Neither holds up a good client; the silent one is
// dropped within the first-byte timeout, the other within the handshake
// timeout, and while that is longer, it stays.
struct Stalled {
    const char* name;
    const char* handshakeMs;
    const char* silentReport;
    const char* halfwayReport;  // empty: it is still open when the silent one goes
};

void PrintTo(const Stalled& c, std::ostream* out) {
    *out << c.name;
}

class TlsStalled : public Tls, public testing::WithParamInterface<Stalled> {};

TEST_P(TlsStalled, HoldUpNobodyAndAreDroppedInTime) {
    const Stalled& c = GetParam();
    StartServer({"--handshake-ms", c.handshakeMs});
    const int silent = RawTcpConnect(port);
    const int halfway = RawTcpConnect(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    // The first bytes of a TLS record header, then nothing.
    const std::uint8_t record[] = {0x16, 0x03, 0x01};
    ::send(halfway, record, sizeof record, MSG_NOSIGNAL);
    const auto started = std::chrono::steady_clock::now();
    ExpectServed();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    pollfd wait{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 7000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(server->WaitForError(c.silentReport, 10s)) << server->Errors();
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);  // the server closed its end
    if (*c.halfwayReport != '\0') {
        EXPECT_TRUE(server->WaitForError(c.halfwayReport, 10s)) << server->Errors();
        pollfd other{halfway, POLLIN, 0};
        EXPECT_EQ(::poll(&other, 1, 5000), 1);
        EXPECT_EQ(::recv(halfway, &byte, 1, MSG_DONTWAIT), 0);
    } else {
        pollfd other{halfway, POLLIN, 0};
        EXPECT_EQ(::poll(&other, 1, 0), 0);
    }
    ::close(silent);
    ::close(halfway);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStalled,
    testing::Values(Stalled{"shorthandshaketimeout", "1500", "it sent nothing within 1500 ms",
                            "no TLS handshake within 1500 ms"},
                    Stalled{"longhandshaketimeout", "8000", "it sent nothing within 2000 ms", ""}),
    [](const testing::TestParamInfo<Stalled>& info) { return std::string(info.param.name); });

// TCP connections that never send a byte, from addresses of 127/8, each
// reopened (after a pause, so that the loop stays bounded) when the server
// drops it, until the flood is stopped.
class SilentFlood {
  public:
    SilentFlood(int port, const std::vector<std::string>& sources, int perSource) : port_(port) {
        for (const std::string& source : sources) {
            for (int i = 0; i < perSource; ++i) {
                sources_.push_back(source);
                fds_.push_back(Open(source));
            }
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
        for (const int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int Reopened() const { return reopened_.load(); }

  private:
    int Open(const std::string& source) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        constexpr int kMaxReopened = 20000;
        while (!stop_ && reopened_ < kMaxReopened) {
            std::vector<pollfd> waits;
            for (const int fd : fds_) {
                waits.push_back({fd, POLLIN, 0});
            }
            if (::poll(waits.data(), waits.size(), 50) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (waits[i].revents != 0 || fds_[i] < 0) {
                    if (fds_[i] >= 0) {
                        ::close(fds_[i]);
                    }
                    fds_[i] = Open(sources_[i]);
                    ++reopened_;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    const int port_;
    std::vector<std::string> sources_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

struct Flood {
    const char* name;
    int sources;    // from 127.0.0.2 on; 0: from 127.0.0.1, as the good client
    int perSource;  // connections from each
};

void PrintTo(const Flood& c, std::ostream* out) {
    *out << c.name;
}

class TlsFlood : public Tls, public testing::WithParamInterface<Flood> {};

TEST_P(TlsFlood, OfSilentConnectionsKeepsNoGoodClientOut) {
    StartServer();
    std::vector<std::string> sources;
    for (int i = 0; i < std::max(1, GetParam().sources); ++i) {
        sources.push_back(GetParam().sources == 0 ? "127.0.0.1"
                                                  : "127.0.0." + std::to_string(2 + i));
    }
    SilentFlood flood(port, sources, GetParam().perSource);
    // Every pending slot the flood can take is taken before the good client comes.
    EXPECT_TRUE(server->WaitForError("TLS handshakes are under way", 10s)) << server->Errors();
    for (int i = 0; i < 5; ++i) {
        ExpectServed();
    }
    EXPECT_GT(flood.Reopened(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsFlood,
                         // Beyond the share of one source, beyond the budget of all, and from the
                         // good client's own address.
                         testing::Values(Flood{"onesource", 1, 40}, Flood{"manysources", 10, 16},
                                         Flood{"clientsaddress", 0, 40}),
                         [](const testing::TestParamInfo<Flood>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Tls, RefusalsOfAFloodAreReportedAFewTimesAndSummarised) {
    StartServer();
    constexpr int kPeers = 30;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = RawTcpConnect(port);
        ASSERT_GE(fd, 0);
        const std::string garbage = "GET / HTTP/1.1\r\n\r\n";
        ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        char byte = 0;
        ::recv(fd, &byte, 1, 0);  // the alert, or the end
        ::close(fd);
    }
    ExpectServed();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    EXPECT_EQ(server->Stop(), 0) << server->Errors();
    const std::string errors = server->Errors();
    EXPECT_EQ(server->CountErrors("Refused the TLS client"), 5) << errors;
    EXPECT_NE(errors.find("Left out 25 more reports of TLS clients of \"" + Name() +
                          "\" from 127.0.0.1 (refused) within 10 s"),
              std::string::npos)
        << errors;
}

// What a peer sends on its connection (after the TLS handshake, with a good
// certificate) is held to the same rules over both transports: it is dropped
// with a report, and the next client is served.
struct HostileBytes {
    const char* name;
    Bytes bytes;
    const char* report;
    const char* reason;  // under which its reports are limited
    bool opened;         // through the runtime's handshake before it goes wrong
};

void PrintTo(const HostileBytes& c, std::ostream* out) {
    *out << c.name;
}

Bytes Concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class HostilePeer : public OverCarrier,
                    public testing::WithParamInterface<std::tuple<Carrier, HostileBytes>> {
  protected:
    Carrier Over() const override { return std::get<0>(GetParam()); }
};

TEST_P(HostilePeer, IsDroppedWithAReportAndTheNextClientServed) {
    const HostileBytes& c = std::get<1>(GetParam());
    StartServer({"--frame", "65536", "--checksum", "CAFE"});
    if (Over() == Carrier::kTls) {
        RawTlsClient peer(port, Pki().made.CaFile(), &Pki().client);
        ASSERT_TRUE(peer.Handshaken());
        ASSERT_TRUE(peer.Send(c.bytes));
        EXPECT_TRUE(peer.ServerCloses());
        EXPECT_TRUE(server->WaitForError(c.report, 5s)) << server->Errors();
        EXPECT_TRUE(server->WaitForError("CN=service-tool", 5s)) << server->Errors();
    } else {
        const int fd = specdbi_test::RawUnixConnect(SocketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(server->WaitForError(c.report, 10s)) << server->Errors();
        ::close(fd);
    }
    connector->SetProtocolChecksum("CAFE");
    ExpectServed();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    testing::Combine(
        testing::Values(Carrier::kUnixSocket, Carrier::kTls),
        testing::Values(
            HostileBytes{"nohandshake",
                         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/'},
                         "what it sent is not a handshake",
                         "not a handshake",
                         false},
            HostileBytes{"wrongchecksum", Hello("BEEF"), "its protocol checksum BEEF differs",
                         "protocol checksum", false},
            HostileBytes{"overcap", Concat(Hello("CAFE"), Frame(65537, 5)),
                         "a frame of 65537 bytes exceeds the limit", "frame too large", true},
            HostileBytes{"notarequest", Concat(Hello("CAFE"), Frame(0, 1)),
                         "a frame of kind 1 where a request belongs", "not a request", true})),
    [](const testing::TestParamInfo<std::tuple<Carrier, HostileBytes>>& info) {
        return std::string(std::get<0>(info.param) == Carrier::kTls ? "Tls_" : "UnixSocket_") +
               std::get<1>(info.param).name;
    });

// A peer that does the same wrong thing in a loop, each time on a new
// connection, gets a few warnings and then one summary, however far it got
// before it was dropped: the handshake's reports and the requests' are
// limited per reason and source as the refusals at the accept are.
TEST_P(HostilePeer, DoneInALoopIsReportedAFewTimesAndSummarised) {
    const HostileBytes& c = std::get<1>(GetParam());
    StartServer({"--frame", "65536", "--checksum", "CAFE"});
    // A good client, served throughout, that counts the server's descriptors.
    // On the server's socket, also when the peers come over TLS: it is still
    // open when the server exits, and OpenSSL is torn down at exit under a
    // TLS connection's thread.
    connector->SetProtocolChecksum("CAFE");
    std::shared_ptr<ConnectionHandler> probe;
    if (Over() == Carrier::kTls) {
        const std::string own = std::getenv("IPC2_RUNTIME_DIR");
        ::setenv("IPC2_RUNTIME_DIR", serverFolder.c_str(), 1);
        probe = Connect(TransportOptions{});
        ::setenv("IPC2_RUNTIME_DIR", own.c_str(), 1);
    } else {
        probe = Connect();
    }
    const auto descriptors = [&probe] {
        const auto reply = probe->Send(Request(6), true);
        return reply ? IntOf(reply) : -1;
    };
    const std::int32_t before = descriptors();
    ASSERT_GT(before, 0);
    constexpr int kPeers = 12;
    for (int i = 0; i < kPeers; ++i) {
        if (Over() == Carrier::kTls) {
            RawTlsClient peer(port, Pki().made.CaFile(), &Pki().client);
            ASSERT_TRUE(peer.Handshaken()) << i;
            ASSERT_TRUE(peer.Send(c.bytes)) << i;
            ASSERT_TRUE(peer.ServerCloses()) << i;
        } else {
            const int fd = specdbi_test::RawUnixConnect(SocketPath());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
            char buffer[256];
            pollfd closed{fd, POLLIN, 0};
            while (::poll(&closed, 1, 10000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }
    // Every dropped connection taken down on the server's side too (its
    // descriptor goes last), so that none is still going when it stops.
    std::int32_t after = descriptors();
    for (int i = 0; i < 500 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = descriptors();
    }
    EXPECT_LE(after, before);
    EXPECT_EQ(server->Stop(), 0) << server->Errors();
    const std::string errors = server->Errors();
    const std::vector<std::string> reports = LinesWith(errors, c.report);
    EXPECT_EQ(reports.size(), 5u) << errors;
    const std::string source =
        Over() == Carrier::kTls ? "127.0.0.1" : "uid " + std::to_string(::geteuid());
    const std::string summary = "Left out " + std::to_string(kPeers - 5) + " more reports of " +
                                (Over() == Carrier::kTls ? "TLS clients" : "clients") + " of \"" +
                                Name() + "\" from " + source + " (" + c.reason + ") within 10 s";
    const std::vector<std::string> summaries = LinesWith(errors, summary);
    EXPECT_EQ(summaries.size(), 1u) << errors;
    // Each a warning of the trace service, none a fatal report.
    for (const std::vector<std::string>* lines : {&reports, &summaries}) {
        for (const std::string& line : *lines) {
            EXPECT_EQ(line.rfind("[IPC2] WARNING ipc2:", 0), 0u) << line;
        }
    }
    EXPECT_EQ(errors.find("FATAL"), std::string::npos) << errors;
}

// ---------------------------------------------------------------- key updates

// The other end of a TLS channel under test: OpenSSL on memory buffers, so
// that the test decides which records leave together in one segment.
class MemoryPeer {
  public:
    MemoryPeer(int fd, bool server) : fd_(fd) {
        const CertificateFiles& own = server ? SharedPki().server : SharedPki().client;
        context_ = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_load_verify_file(context_, SharedPki().made.CaFile().c_str());
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_use_certificate_chain_file(context_, own.certificate.c_str());
        SSL_CTX_use_PrivateKey_file(context_, own.key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_num_tickets(context_, 0);
        ssl_ = SSL_new(context_);
        input_ = BIO_new(BIO_s_mem());
        output_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(input_, -1);
        SSL_set_bio(ssl_, input_, output_);
        SSL_set_msg_callback(
            ssl_, [](int write, int, int type, const void* bytes, std::size_t n, SSL* ssl, void*) {
                if (write == 0 && type == SSL3_RT_HANDSHAKE && n > 0 &&
                    *static_cast<const unsigned char*>(bytes) == SSL3_MT_KEY_UPDATE) {
                    ++static_cast<MemoryPeer*>(SSL_get_app_data(ssl))->keyUpdates_;
                }
            });
        SSL_set_app_data(ssl_, this);
        if (server) {
            SSL_set_accept_state(ssl_);
        } else {
            SSL_set_connect_state(ssl_);
        }
    }
    ~MemoryPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }

    bool Handshake() {
        for (int i = 0; i < 100; ++i) {
            const int done = SSL_do_handshake(ssl_);
            Send();
            if (done == 1) {
                return true;
            }
            if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !Receive(5s)) {
                return false;
            }
        }
        return false;
    }

    // Seals into the buffer; nothing leaves before Send.
    bool KeyUpdate() {
        return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
    }
    void Data(const std::string& text) {
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    }
    // Everything sealed so far, in one send.
    void Send() {
        std::vector<char> bytes(BIO_ctrl_pending(output_));
        if (!bytes.empty()) {
            BIO_read(output_, bytes.data(), static_cast<int>(bytes.size()));
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

    // What arrives until `n` bytes are read (with n 0: until a KeyUpdate
    // came) or `wait` passes; meanwhile the KeyUpdates that come are counted.
    std::string Read(std::size_t n, std::chrono::milliseconds wait) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        while ((n == 0 ? keyUpdates_ == 0 : got.size() < n) &&
               std::chrono::steady_clock::now() < until) {
            char buffer[256];
            const int read = SSL_read(ssl_, buffer, sizeof buffer);
            if (read > 0) {
                got.append(buffer, static_cast<std::size_t>(read));
                continue;
            }
            Send();
            if (!Receive(50ms) && SSL_get_error(ssl_, read) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
        return got;
    }
    int KeyUpdates() const { return keyUpdates_; }

  private:
    bool Receive(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        BIO_write(input_, buffer, static_cast<int>(got));
        return true;
    }

    const int fd_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;
    BIO* output_ = nullptr;
    int keyUpdates_ = 0;
};

struct KeyUpdates {
    const char* name;
    int updates;       // KeyUpdates, each asking for one back, before the data
    bool oneSegment;   // all of them and the data in one segment; else one each
    const char* data;  // "": none, the peer is to be dropped
};

void PrintTo(const KeyUpdates& c, std::ostream* out) {
    *out << c.name;
}

class TlsKeyUpdate : public testing::TestWithParam<std::tuple<KeyUpdates, bool>> {};

// The channel as the server (true) or the client of a session whose peer
// sends KeyUpdates: each answered at once, the data behind them read however
// they arrive, and a flood of them without data dropped.
TEST_P(TlsKeyUpdate, IsAnsweredAndTheDataBehindItRead) {
    namespace detail = trevik::proglibs::ipc2::detail;
    const KeyUpdates& c = std::get<0>(GetParam());
    const bool server = std::get<1>(GetParam());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    detail::TlsSettings settings;
    const CertificateFiles& own = server ? SharedPki().server : SharedPki().client;
    settings.certificateFile = own.certificate;
    settings.keyFile = own.key;
    settings.caFile = SharedPki().made.CaFile();
    detail::TlsChannel channel(pair[0],
                               detail::TlsContext::Make(server ? detail::TlsContext::Role::kServer
                                                               : detail::TlsContext::Role::kClient,
                                                        settings),
                               "the test's peer");
    MemoryPeer peer(pair[1], !server);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool handshaken = false;
    std::thread handshake([&] {
        handshaken = server ? channel.Accept(deadline) : channel.Connect("127.0.0.1", deadline);
    });
    ASSERT_TRUE(peer.Handshake());
    std::string expected;
    if (!server) {
        peer.Data("!");  // the client's handshake waits for the server's first record
        peer.Send();
        expected = "!";
    }
    handshake.join();
    ASSERT_TRUE(handshaken) << channel.Failure();

    vemtrace::Capture capture;
    for (int i = 0; i < c.updates; ++i) {
        ASSERT_TRUE(peer.KeyUpdate());
        if (!c.oneSegment) {
            peer.Send();
        }
    }
    peer.Data(c.data);
    peer.Send();
    expected += c.data;
    const bool flood = *c.data == '\0';
    std::string read;
    std::uint8_t buffer[256];
    // The flood is read to its end: the channel says the session is over.
    while (read.size() < expected.size() || flood) {
        const auto got =
            channel.ReadSome(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(got) << "stalled after " << read.size() << " bytes";
        if (*got == 0) {
            break;
        }
        read.append(reinterpret_cast<const char*>(buffer), *got);
    }
    EXPECT_EQ(read, expected);
    if (flood) {
        // Dropped, with a report.
        EXPECT_EQ(capture.Entries().size(), 1u);
        if (!capture.Entries().empty()) {
            EXPECT_NE(capture.Entries()[0].message.find("more than 16 key updates without data"),
                      std::string::npos)
                << capture.Entries()[0].message;
        }
    } else {
        // The answers went out without this side writing anything, and the
        // session goes on under the new keys.
        EXPECT_EQ(peer.Read(0, 2s), "");
        EXPECT_GE(peer.KeyUpdates(), 1);
        const std::uint8_t reply[] = {'o', 'k'};
        EXPECT_TRUE(channel.WriteAll(reply, 2, nullptr, 0));
        EXPECT_EQ(peer.Read(2, 5s), "ok");
        EXPECT_TRUE(capture.Entries().empty());
    }
    channel.Shutdown();
    ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsKeyUpdate,
    testing::Combine(
        testing::Values(
            KeyUpdates{"withtherequest", 1, true, "ping"},
            KeyUpdates{"twoinarow", 2, false, "ping"},
            KeyUpdates{"severalwiththerequest", 5, true, "ping"},
            KeyUpdates{"floodwithoutdata",
                       trevik::proglibs::ipc2::detail::TlsChannel::kMaxKeyUpdatesWithoutData + 1,
                       true, ""}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<KeyUpdates, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_server" : "_client");
    });

// The same through the whole server: KeyUpdates that arrive with a request,
// or in a row before it, hold up neither the request nor its reply.
TEST_F(Tls, KeyUpdatesWithARequestHoldUpNeitherItNorItsReply) {
    StartServer({"--checksum", "CAFE"});
    RawTlsClient peer(port, Pki().made.CaFile(), &Pki().client);
    ASSERT_TRUE(peer.Handshaken());
    ASSERT_EQ(peer.ReadFrame().first, 1);  // welcome
    ASSERT_TRUE(peer.Send(Hello("CAFE")));
    ASSERT_EQ(peer.ReadFrame().first, 3);  // ready
    const auto request = [](std::uint8_t value) {
        const Bytes call = BytesOf(Request(1, {value}));
        return Frame(static_cast<std::uint32_t>(call.size()), 5, call);
    };
    // One segment: a KeyUpdate, then the request.
    peer.Cork(true);
    ASSERT_TRUE(peer.KeyUpdate(true));
    ASSERT_TRUE(peer.Send(request(7)));
    peer.Cork(false);
    EXPECT_EQ(peer.ReadFrame(), (std::pair<int, Bytes>{7, Bytes{7}}));
    // Three in a row, each on its own, then the request.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.KeyUpdate(false));
    }
    ASSERT_TRUE(peer.Send(request(8)));
    EXPECT_EQ(peer.ReadFrame(), (std::pair<int, Bytes>{7, Bytes{8}}));
    EXPECT_FALSE(server->WaitForError("key updates", 100ms)) << server->Errors();
}

// ---------------------------------------------------------------- lost peers

// Forwards one connection between a client and the server, until its cable is
// pulled: from then on every packet that reaches either of its sockets is
// dropped, unanswered, and neither socket is closed, as when the network
// between two machines goes away.
class Relay {
  public:
    explicit Relay(int serverPort) : serverPort_(serverPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        for (const int fd : {listen_, client_, server_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int Port() const { return port_; }
    // True once both sockets drop what reaches them.
    bool PullCable() {
        pull_ = true;
        for (int i = 0; i < 500 && !pulled_; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return pulled_ && filtered_;
    }

  private:
    void Run() {
        pollfd accept{listen_, POLLIN, 0};
        while (!stop_ && ::poll(&accept, 1, 50) == 0) {
        }
        if (stop_) {
            return;
        }
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = RawTcpConnect(serverPort_);
        while (!stop_) {
            if (pull_ && !pulled_) {
                sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
                const sock_fprog program{1, dropAll};
                filtered_ = ::setsockopt(client_, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                                         sizeof program) == 0 &&
                            ::setsockopt(server_, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                                         sizeof program) == 0;
                pulled_ = true;
            }
            if (pulled_) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd waits[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
            if (::poll(waits, 2, 20) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (waits[i].revents == 0) {
                    continue;
                }
                char buffer[65536];
                const ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return;
                }
                const int to = i == 0 ? server_ : client_;
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t n = ::send(to, buffer + sent, got - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    sent += n;
                }
            }
        }
    }

    const int serverPort_;
    int listen_ = -1;
    int port_ = 0;
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pull_{false};
    std::atomic<bool> pulled_{false};
    std::atomic<bool> filtered_{false};
    std::thread thread_;
};

// Whether this kernel lets a process filter what reaches its own sockets.
bool SocketFiltersWork() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, dropAll};
    const bool works =
        ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    ::close(fd);
    return works;
}

TEST_F(Tls, APeerThatVanishesWithoutClosingIsNoticedOnBothSides) {
    if (!SocketFiltersWork()) {
        GTEST_SKIP() << "socket filters are not available here, so no cable can be pulled";
    }
    StartServer({"--keepalive", "2"});
    Relay relay(port);
    TransportOptions options = ClientOptions();
    options.tlsConnect[Name()] = "tls://127.0.0.1:" + std::to_string(relay.Port());
    options.tcpKeepAlive = 2s;
    const auto connection = Connect(options);
    EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 1);
    EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 2);
    std::atomic<bool> returned{false};
    SendError error = SendError::kNone;
    std::thread caller([&] {
        connection->Send(Request(2, IntBytes(30000)), true);
        error = LastSendError();
        returned = true;
    });
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s));
    EXPECT_TRUE(relay.PullCable());
    const auto pulled = std::chrono::steady_clock::now();
    // Keep-alive of 2 s: the probes start after 1 s without a word, and the
    // connection is given up 2 s after the last answer.
    EXPECT_TRUE(server->WaitForLine("released", 15s, 2)) << server->Output();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    for (int i = 0; i < 1500 && !returned; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(returned.load());
    EXPECT_LT(std::chrono::steady_clock::now() - pulled, 15s);
    caller.join();
    EXPECT_EQ(error, SendError::kConnectionLost);
    EXPECT_TRUE(connection->IsClosed());
}

// ---------------------------------------------------------------- configuration

TEST(TlsConfiguration, AddressesThatAreNoTlsAddressAreRefused) {
    const auto connector = std::make_shared<TestConnector>();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:7450", "no plaintext TCP mode"},
        {"127.0.0.1:7450", "not of the form tls://HOST:PORT"},
        {"tls://127.0.0.1", "names no port"},
        {"tls://::1:7450", "an IPv6 address goes in brackets"},
        {"tls://[::1:7450", "not of the form tls://[IPV6]:PORT"},
        {"tls://127.0.0.1:0", "does not name a usable port"},
        {"tls://127.0.0.1:65536", "does not name a usable port"},
        {"tls://127.0.0.1:74a0", "does not name a usable port"},
        {"tls://exa mple:7450", "names no fit host"},
    };
    for (const auto& [address, why] : cases) {
        TransportOptions options;
        options.tlsConnect["Somewhere"] = address;
        connector->SetTransportOptions(options);
        try {
            connector->ConnectImpl("Somewhere", "", kModules);
            ADD_FAILURE() << address;
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    // The environment says the same, for the name's own variable.
    ::setenv("IPC2_CONNECT_Some_where", "tcp://127.0.0.1:7450", 1);
    connector->SetTransportOptions({});
    try {
        connector->ConnectImpl("Some-where", "", kModules);
        ADD_FAILURE() << "connected";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("no plaintext TCP mode"), std::string::npos)
            << e.what();
    }
    ::unsetenv("IPC2_CONNECT_Some_where");
}

TEST(TlsConfiguration, ARegistrationThatCannotListenIsNoRegistrationAtAll) {
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://0.0.0.0:7450", "no plaintext TCP mode"},
        {"tls://127.0.0.1:0", "no TLS certificate (IPC2_TLS_CERT) file is configured"},
    };
    for (const auto& [address, why] : cases) {
        TransportOptions options;
        options.tlsListen["Unlistened"] = address;
        connector->SetTransportOptions(options);
        vemtrace::Capture capture;
        try {
            connector->RegisterServerImpl("Unlistened", false, "Thing", &object, {}, kModules);
            ADD_FAILURE() << address;
        } catch (const RegisterFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(capture.Entries().size(), 1u);
        connector->SetTransportOptions({});
        EXPECT_THROW(connector->ConnectImpl("Unlistened", "", kModules), ConnectFailed);
        EXPECT_TRUE(Connector::TlsListenAddress("Unlistened").empty());
    }
}

}  // namespace
