// Peers that try to take what a server has for everyone: connections that
// trickle their handshake, hold half a frame, send big requests to a slow
// operation, never read their replies, or come from another uid in numbers.
// Over the Unix socket and, where the framed layer decides alike, over TLS:
// the server bounds what they take, reports it, and a good client is served
// meanwhile. Also the frame reader's buffer after a large frame.

#include <ipc2/ipc2.h>
#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "carrier.h"
#include "channel.h"
#include "peer_requests.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/raw_tls_client.h"
#include "support/sanitizers.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using namespace peer_requests;
using specdbi_test::CertificateFiles;
using specdbi_test::ChildProcess;
using specdbi_test::TestCertificates;

using specdbi_test::kSanitized;

using specdbi_test::RawUnixConnect;

constexpr uid_t kNobody = 65534;

// A peer whose writes fail once the server closed must not end this program.
const bool kNoSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::string Folder() {
    return std::getenv("IPC2_RUNTIME_DIR");
}

// A request frame as a client writes it: the library's message to object 0.
Bytes RequestFrame(std::int32_t method, const Bytes& payload = {}) {
    const Bytes message = BytesOf(Request(method, payload));
    return Frame(static_cast<std::uint32_t>(message.size()), 5, message);
}

Bytes Concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The start of the client's handshake frame only: a trickled handshake.
Bytes HalfHello() {
    Bytes hello = Hello("");
    hello.resize(hello.size() / 2);
    return hello;
}

// Certificates for the TLS cases, made once for the program.
struct TestPki {
    TestCertificates made;
    CertificateFiles server =
        made.Make({"ipc2-test-server", {"127.0.0.1", "::1", "localhost"}, true});
    CertificateFiles client = made.Make({"service-tool", {}, false});
};

TestPki& Pki() {
    static TestPki pki;
    return pki;
}

// A peer that writes raw frames and never reads: over the Unix socket, or
// inside a TLS session with a good certificate.
class RawPeer {
  public:
    virtual ~RawPeer() = default;
    virtual bool Send(const Bytes& bytes) = 0;
    // Wakes a blocked Send: the peer is done.
    virtual void Stop() = 0;
};

class UnixPeer final : public RawPeer {
  public:
    explicit UnixPeer(const std::string& path) : fd_(RawUnixConnect(path)) {}
    ~UnixPeer() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Send(const Bytes& bytes) override {
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t sent =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return fd_ >= 0;
    }
    void Stop() override { ::shutdown(fd_, SHUT_RDWR); }

  private:
    int fd_;
};

class TlsPeer final : public RawPeer {
  public:
    explicit TlsPeer(int port) : client_(port, Pki().made.CaFile(), &Pki().client) {}
    bool Send(const Bytes& bytes) override { return client_.Send(bytes); }
    void Stop() override { client_.Stop(); }

  private:
    specdbi_test::RawTlsClient client_;
};

class Hostile : public testing::TestWithParam<Carrier> {
  protected:
    void StartServer(std::vector<std::string> options) {
        std::vector<std::string> args = {Name()};
        if (GetParam() == Carrier::kTls) {
            args.insert(args.end(),
                        {"--tls", "tls://127.0.0.1:0", "--cert", Pki().server.certificate, "--key",
                         Pki().server.key, "--ca", Pki().made.CaFile()});
        }
        args.insert(args.end(), options.begin(), options.end());
        // Level 1 traces say when a connection waits for room.
        std::vector<std::string> environment = {"VEMTRACE_LEVEL=1"};
        if (GetParam() == Carrier::kUnixSocket) {
            environment.push_back("IPC2_SHM=off");
        }
        server = std::make_unique<ChildProcess>(PEER_SERVER, args, environment);
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        const std::string output = server->Output();
        if (const std::size_t at = output.find("listening "); at != std::string::npos) {
            const std::size_t end = output.find('\n', at);
            address = output.substr(at + 10, end - at - 10);
            port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
        }
    }

    std::shared_ptr<ConnectionHandler> Connect() {
        TransportOptions options;
        options.sharedMemory = GetParam() == Carrier::kSharedMemory;
        if (GetParam() == Carrier::kTls) {
            options.tlsConnect[Name()] = address;
            options.tls.certificateFile = Pki().client.certificate;
            options.tls.keyFile = Pki().client.key;
            options.tls.caFile = Pki().made.CaFile();
        }
        connector->SetTransportOptions(options);
        return connector->ConnectImpl(Name(), "", kModules);
    }

    // A good client connects and gets its echo.
    void ExpectServed(const char* while_) {
        const auto connection = Connect();
        EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2})) << while_;
    }

    std::unique_ptr<RawPeer> Peer() {
        if (GetParam() == Carrier::kTls) {
            return std::make_unique<TlsPeer>(port);
        }
        return std::make_unique<UnixPeer>(Folder() + "/" + Name());
    }

    std::int32_t ServerResidentKiB() {
        const auto probe = Connect();
        const auto reply = probe->Send(Request(6), true);
        IntOf(reply);  // descriptors
        return IntOf(reply);
    }

    // The reply budgets' case: replies of kReply bytes, one unread per
    // connection and six across the server, so that the peers leave room
    // for a good client's.
    static constexpr std::size_t kReply = 2 << 20;
    static constexpr std::size_t kReplyFrame = kReply + 4096;
    static constexpr std::size_t kReplyServerBudget = 6 * kReplyFrame;
    static constexpr int kReplyPeers = 4;
    static constexpr int kReplyRequests = 8;  // each peer's: 64 MiB unbounded

    void StartReplyBudgetServer(std::vector<std::string> options = {}) {
        options.insert(options.end(),
                       {"--frame", std::to_string(kReplyFrame), "--reply-connection-bytes",
                        std::to_string(kReplyFrame), "--reply-server-bytes",
                        std::to_string(kReplyServerBudget), "--write-timeout-ms", "60000"});
        StartServer(options);
    }
    // What a peer sends: its handshake and the requests for replies.
    static Bytes ReplyAsks() {
        Bytes asks = Hello("");
        for (int i = 0; i < kReplyRequests; ++i) {
            asks = Concat(asks, RequestFrame(5, IntBytes(static_cast<std::int32_t>(kReply))));
        }
        return asks;
    }
    // KiB of bulk replies the server holds now, and the most at once.
    std::pair<std::int32_t, std::int32_t> HeldReplyKiB() {
        const auto probe = Connect();
        const auto reply = probe->Send(Request(7), true);
        const std::int32_t now = IntOf(reply);
        return {now, IntOf(reply)};
    }
    // While the peers hold their connections: each has a reply waiting for
    // room, a good client is served, small calls and large, and the replies
    // held never passed the server's budget.
    void ExpectRepliesWithinTheBudgets() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until &&
               (server->CountErrors("waits to make a reply of") < kReplyPeers ||
                server->CountErrors("reads no further request") < 1)) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(server->CountErrors("waits to make a reply of"), kReplyPeers) << server->Errors();
        EXPECT_GE(server->CountErrors("reads no further request"), 1) << server->Errors();
        ExpectServed("replies nobody reads");
        const auto good = Connect();
        const auto large =
            good->Send(Request(5, IntBytes(static_cast<std::int32_t>(kReply))), true);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(large->Bytes().size(), kReply);
        EXPECT_LE(HeldReplyKiB().second, static_cast<std::int32_t>(kReplyServerBudget / 1024));
    }
    // Once the peers are gone, so is what they held; those waiting for room
    // never passed it.
    void ExpectRepliesGoneWithTheirPeers() {
        auto after = HeldReplyKiB();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && after.first != 0) {
            std::this_thread::sleep_for(20ms);
            after = HeldReplyKiB();
        }
        EXPECT_EQ(after.first, 0);
        EXPECT_LE(after.second, static_cast<std::int32_t>(kReplyServerBudget / 1024));
    }

    static std::string Name() {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    std::unique_ptr<ChildProcess> server;
    std::string address;
    int port = 0;
};

TEST_P(Hostile, TrickledHandshakesTakeNoEstablishedPlaceAndTheOldestMakesRoom) {
    // Two established places, four for handshakes; twelve peers trickle theirs.
    StartServer({"--connections", "2", "--pending", "4", "--handshake-ms", "60000"});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 12; ++i) {
        peers.push_back(Peer());
        peers.back()->Send(HalfHello());
    }
    EXPECT_TRUE(server->WaitForError("the oldest of 4 handshakes under way", 10s))
        << server->Errors();
    // Both established places are there for good clients, and no third.
    const auto first = Connect();
    EXPECT_EQ(BytesOf(first->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    const auto second = Connect();
    EXPECT_TRUE(second->Send(Request(1), true));
    EXPECT_THROW(Connect(), ConnectFailed);
}

TEST_P(Hostile, BigRequestsAndHalfFramesWaitWithinTheByteBudgets) {
    constexpr std::size_t kFrame = 4 << 20;
    StartServer({"--frame", std::to_string(kFrame), "--connection-bytes", std::to_string(kFrame),
                 "--server-bytes", std::to_string(2 * kFrame)});
    const std::int32_t before = ServerResidentKiB();
    // Six peers send three requests of nearly 4 MiB each to an operation
    // that sleeps, and two hold half a frame: 80 MiB unbounded.
    const Bytes big = RequestFrame(2, Concat(IntBytes(3000), Bytes(kFrame - 64, 7)));
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(Peer());
        RawPeer* peer = peers.back().get();
        const bool half = i >= 6;
        senders.emplace_back([peer, half, &big] {
            if (!peer->Send(Hello(""))) {
                return;
            }
            if (half) {
                peer->Send(Bytes(big.begin(), big.begin() + static_cast<long>(big.size() / 2)));
                return;
            }
            for (int n = 0; n < 3 && peer->Send(big); ++n) {
            }
        });
    }
    EXPECT_TRUE(server->WaitForError("waits to read a request of", 20s)) << server->Errors();
    ExpectServed("big requests wait");
    // By now an unbounded server would have read what the peers offer.
    std::this_thread::sleep_for(1s);
    const std::int32_t during = ServerResidentKiB();
    // Held at once: two requests and what the connections buffer, well
    // under the 80 MiB the peers offer. The sanitizers' shadow and
    // quarantine say nothing of it.
    if (!kSanitized) {
        EXPECT_LT(during, before + 40 * 1024) << "KiB before " << before;
    }
    for (const auto& peer : peers) {
        peer->Stop();
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
}

TEST_P(Hostile, AClientThatReadsNoReplyIsDroppedAfterTheWriteTimeout) {
    StartServer({"--write-timeout-ms", "500"});
    const auto peer = Peer();
    ASSERT_TRUE(peer->Send(Hello("")));
    // Replies of 4 MiB each, far more than the socket holds, and never read.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(peer->Send(RequestFrame(5, IntBytes(4 << 20))));
    }
    ExpectServed("replies pile up unread");
    EXPECT_TRUE(server->WaitForError("it took no byte of a reply for 500 ms", 10s))
        << server->Errors();
    EXPECT_TRUE(server->WaitForLine("disconnected", 10s));
    ExpectServed("after the drop");
    peer->Stop();
}

// The same over either carrier, from peers of the server's own uid (over
// TLS, of a good certificate).
TEST_P(Hostile, RepliesNobodyReadsHoldNoMoreThanTheReplyBudgets) {
    StartReplyBudgetServer();
    const Bytes asks = ReplyAsks();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kReplyPeers; ++i) {
        peers.push_back(Peer());
        ASSERT_TRUE(peers.back()->Send(asks));
    }
    ExpectRepliesWithinTheBudgets();
    peers.clear();
    ExpectRepliesGoneWithTheirPeers();
}

INSTANTIATE_TEST_SUITE_P(Carriers, Hostile, EveryCarrier(),
                         [](const testing::TestParamInfo<Carrier>& info) {
                             return std::string(info.param == Carrier::kUnixSocket ? "unix"
                                                : info.param == Carrier::kTls      ? "tls"
                                                                                   : "shm");
                         });

// The Unix socket's own bounds.
class UnixHostile : public Hostile {};

// Starts `body` in a child process of uid 65534; the child's pid.
template <class Body>
pid_t AsNobody(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    return child;
}

TEST_P(UnixHostile, AnotherUidHoldsNoMoreThanItsShare) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartServer(
        {"--allow-uid", std::to_string(kNobody), "--per-uid", "3", "--handshake-ms", "60000"});
    ::chmod(Folder().c_str(), 0711);
    ::chmod((Folder() + "/" + Name()).c_str(), 0666);
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const std::string path = Folder() + "/" + Name();
    // The other uid opens ten connections, trickling half a handshake on
    // each, and holds them until told to stop; it says how many were
    // refused at once.
    const pid_t child = AsNobody([&] {
        ::close(toChild[1]);
        std::vector<int> fds;
        char refused = 0;
        const Bytes half = HalfHello();
        for (int i = 0; i < 10; ++i) {
            const int fd = RawUnixConnect(path);
            if (fd < 0) {
                continue;
            }
            fds.push_back(fd);
            [[maybe_unused]] auto sent = ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            // A refused connection gets kRefused and the end at once.
            const timeval wait{0, 300 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::uint8_t header[9];
            if (::recv(fd, header, sizeof header, MSG_WAITALL) == 9 && header[8] == 4) {
                ++refused;
            }
        }
        [[maybe_unused]] auto told = ::write(toParent[1], &refused, 1);
        char done = 0;
        [[maybe_unused]] auto stop = ::read(toChild[0], &done, 1);
        for (const int fd : fds) {
            ::close(fd);
        }
        return 0;
    });
    ::close(toParent[1]);
    ::close(toChild[0]);
    char refused = 0;
    const bool told = ::read(toParent[0], &refused, 1) == 1;
    if (!told) {
        int status = 0;
        ::waitpid(child, &status, 0);
        FAIL() << "the other uid's process ended with status " << status;
    }
    EXPECT_EQ(refused, 7);
    EXPECT_TRUE(server->WaitForError("uid 65534 has its share of 3 connections", 5s))
        << server->Errors();
    for (int i = 0; i < 4; ++i) {
        ExpectServed("another uid holds its share");
    }
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    ::close(toParent[0]);
    ::chmod(Folder().c_str(), 0700);
}

// Peers of another uid that ask for large replies and read none hold no more
// of the server's replies than its reply budgets, while a good client is
// served; once they are gone, so is what they held.
TEST_P(UnixHostile, RepliesNobodyReadsHoldNoMoreThanTheReplyBudgets) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartReplyBudgetServer({"--allow-uid", std::to_string(kNobody)});
    ::chmod(Folder().c_str(), 0711);
    ::chmod((Folder() + "/" + Name()).c_str(), 0666);
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const std::string path = Folder() + "/" + Name();
    const Bytes asks = ReplyAsks();
    // The other uid's connections ask and read nothing until told to stop.
    const pid_t child = AsNobody([&] {
        ::close(toChild[1]);
        std::vector<int> fds;
        for (int i = 0; i < kReplyPeers; ++i) {
            const int fd = RawUnixConnect(path);
            if (fd < 0 || ::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(asks.size())) {
                return 1;
            }
            fds.push_back(fd);
        }
        [[maybe_unused]] auto told = ::write(toParent[1], "a", 1);
        char done = 0;
        [[maybe_unused]] auto stop = ::read(toChild[0], &done, 1);
        for (const int fd : fds) {
            ::close(fd);
        }
        return 0;
    });
    ::close(toParent[1]);
    ::close(toChild[0]);
    char asked = 0;
    const bool told = ::read(toParent[0], &asked, 1) == 1;
    if (told) {
        ExpectRepliesWithinTheBudgets();
    }
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(toParent[0]);
    ::chmod(Folder().c_str(), 0700);
    ASSERT_TRUE(told) << "the other uid's process ended with status " << status;
    ExpectRepliesGoneWithTheirPeers();
}

INSTANTIATE_TEST_SUITE_P(Carriers, UnixHostile, testing::Values(Carrier::kUnixSocket),
                         [](const testing::TestParamInfo<Carrier>&) {
                             return std::string("unix");
                         });

// ---------------------------------------------------------------- the buffer

using detail::FrameReader;
using detail::SocketChannel;

struct BufferCase {
    const char* name;
    std::size_t payload;
    bool pause;  // the frame arrives in two parts, the reader timing out between
};

void PrintTo(const BufferCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderBuffer : public testing::TestWithParam<BufferCase> {};

TEST_P(ReaderBuffer, IsBoundedAfterTheFrameAndTheNextFrameReadsWhole) {
    const BufferCase& c = GetParam();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SocketChannel reading(pair[0], "test");
    SocketChannel writing(pair[1], "test");
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    const Bytes first = Frame(static_cast<std::uint32_t>(payload.size()), 5, payload);
    const Bytes next = Frame(3, 5, {1, 2, 3});
    const std::size_t split = c.pause ? first.size() / 2 : first.size();
    std::thread writer([&] {
        writing.WriteAll(first.data(), split, nullptr, 0);
        if (c.pause) {
            std::this_thread::sleep_for(200ms);
            writing.WriteAll(first.data() + split, first.size() - split, nullptr, 0);
        }
        writing.WriteAll(next.data(), next.size(), nullptr, 0);
    });
    constexpr std::size_t kKept = 1 << 20;
    FrameReader reader(64 << 20, std::make_shared<detail::BufferPool>(kKept));
    FrameReader::Frame frame;
    auto status =
        reader.Read(reading, frame, std::chrono::steady_clock::now() + (c.pause ? 50ms : 10s));
    if (c.pause) {
        EXPECT_EQ(status, FrameReader::Status::kTimedOut);
        status = reader.Read(reading, frame, std::chrono::steady_clock::now() + 10s);
    }
    ASSERT_EQ(status, FrameReader::Status::kFrame);
    EXPECT_TRUE(std::ranges::equal(frame.Bytes(), payload));
    // What the connection keeps once the frame is handled.
    frame = {};
    EXPECT_LE(reader.KeptBytes(), kKept);
    ASSERT_EQ(reader.Read(reading, frame, std::chrono::steady_clock::now() + 10s),
              FrameReader::Status::kFrame);
    EXPECT_TRUE(std::ranges::equal(frame.Bytes(), Bytes{1, 2, 3}));
    EXPECT_LE(reader.KeptBytes(), kKept);
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReaderBuffer,
                         testing::Values(BufferCase{"small", 1000, false},
                                         BufferCase{"chunk", FrameReader::kReadChunk, false},
                                         BufferCase{"large", 16 << 20, false},
                                         BufferCase{"large_in_two_parts", 5 << 20, true}),
                         [](const testing::TestParamInfo<BufferCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
