// The contract every transport keeps, run over each carrier (carrier.h):
// messages of every size, failing and slow calls, many clients and threads,
// deadlines, the connection limit, lost servers and clients, and hostile
// peers. A new transport is written against this suite.

#include "carrier_fixture.h"

namespace {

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

// A server that exits with connections open shuts them down first, so that
// their threads end, their objects released, before the process takes its
// libraries down; a call that still runs holds the exit up only briefly.
TEST_P(SocketTransport, AServerThatExitsShutsItsConnectionsDownFirst) {
    StartServer();
    const auto idle = Connect();
    ASSERT_TRUE(idle->Send(Request(4), true));  // an object of its own
    const auto busy = Connect();
    std::thread slow([&busy] { busy->Send(Request(2, IntBytes(60000)), true); });
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s));
    EXPECT_EQ(server->CountLines("released"), 0);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Stop(60s), 0) << server->Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
    EXPECT_GE(server->CountLines("released"), 1) << server->Output();
    slow.join();
    EXPECT_EQ(idle->Send(Request(1), true), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Carriers, SocketTransport, EveryCarrier(), CarrierTestName);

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
    // It is still open when the server exits: its connection's thread is
    // shut down and joined before the TLS library is taken down at exit.
    connector->SetProtocolChecksum("CAFE");
    const std::shared_ptr<ConnectionHandler> probe = Connect();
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

}  // namespace
