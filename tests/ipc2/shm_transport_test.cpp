// Shared memory between a real server and a real client, and each of them
// against a peer that breaks what it shares: a client of the peer server that
// speaks the handshake by hand and then writes what it likes in its rings,
// and a server played in this process that passes the real client memory it
// should not take or writes hostile replies. Also what a connection's memory
// costs, and that it and its descriptors are gone with the connection.
#include <ipc2/ipc2.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "handshake.h"
#include "peer_requests.h"
#include "shm_mapping.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/sanitizers.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using namespace peer_requests;
using specdbi_test::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace detail = trevik::proglibs::ipc2::detail;

std::string Folder() {
    return std::getenv("IPC2_RUNTIME_DIR");
}

std::string Name() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// This process's shared mappings of connections, with their sizes.
std::vector<std::size_t> SharedMappingSizes() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::size_t> sizes;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/memfd:ipc2-connection") != std::string::npos) {
            const std::size_t dash = line.find('-');
            const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
            const auto to = std::stoull(line.substr(dash + 1), nullptr, 16);
            sizes.push_back(static_cast<std::size_t>(to - from));
        }
    }
    return sizes;
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    }
    return count;
}

void RingBell(detail::BellWords& bell) {
    detail::Ring(bell);
}

bool ReadExactly(int fd, std::uint8_t* into, std::size_t n, Clock::time_point until) {
    std::size_t got = 0;
    while (got < n) {
        pollfd wait{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A frame's bytes: header, then payload.
Bytes FrameOf(wire::FrameKind kind, const Bytes& payload, std::uint32_t callId = 1) {
    const auto header =
        wire::EncodeHeader({static_cast<std::uint32_t>(payload.size()), callId, kind});
    Bytes frame(header.size() + payload.size());
    std::copy(header.begin(), header.end(), frame.begin());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame[header.size() + i] = payload[i];
    }
    return frame;
}

// Whether the peer of `fd` ends the connection within `wait`.
bool PeerCloses(int fd, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::uint8_t byte = 0;
    while (Clock::now() < until) {
        pollfd poll{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&poll, 1, 100) > 0) {
            if ((poll.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
                ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                return true;
            }
        }
    }
    return false;
}

// A mapping as one side holds it, mapped by hand.
struct HandMapping {
    void* base = nullptr;
    std::size_t size = 0;
    detail::RingSizes sizes;
    ~HandMapping() {
        if (base != nullptr) {
            ::munmap(base, size);
        }
    }
    detail::SharedHeader& Header() const { return *static_cast<detail::SharedHeader*>(base); }
    std::uint8_t* Requests() const { return static_cast<std::uint8_t*>(base) + 4096; }
    std::uint8_t* Replies() const { return Requests() + sizes.requests; }
    bool Map(int fd, std::size_t bytes) {
        size = bytes;
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            base = nullptr;
        }
        return base != nullptr;
    }
};

std::uint64_t Load(std::uint64_t& shared) {
    return std::atomic_ref<std::uint64_t>(shared).load();
}
void Store(std::uint64_t& shared, std::uint64_t value) {
    std::atomic_ref<std::uint64_t>(shared).store(value);
}

// ------------------------------------------------------ a client by hand

// Connects to the server's socket, says hello at version 3 asking for shared
// memory and maps what the server passes; then writes to the request ring
// and reads the reply ring as it likes.
class HandClient {
  public:
    explicit HandClient(const std::string& path) : fd_(specdbi_test::RawUnixConnect(path)) {
        if (fd_ < 0) {
            return;
        }
        const auto until = Clock::now() + 10s;
        std::uint8_t header[wire::kHeaderSize];
        if (!ReadExactly(fd_, header, sizeof header, until)) {
            return;
        }
        Bytes welcome(wire::DecodeHeader(header).length);
        if (!ReadExactly(fd_, welcome.data(), welcome.size(), until)) {
            return;
        }
        detail::Hello hello{3, "", "", kModules};
        hello.sharedMemory = true;
        const Bytes frame = FrameOf(wire::FrameKind::kHello, detail::Encode(hello), 0);
        if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            return;
        }
        // kReady and its 9 bytes, the memfd with them.
        std::uint8_t ready[wire::kHeaderSize + 9];
        iovec part{ready, sizeof ready};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) {
            return;
        }
        const ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        const cmsghdr* rights = CMSG_FIRSTHDR(&message);
        if (got <= 0 || rights == nullptr || rights->cmsg_type != SCM_RIGHTS) {
            return;
        }
        int memory = -1;
        std::memcpy(&memory, CMSG_DATA(rights), sizeof memory);
        if (static_cast<std::size_t>(got) < sizeof ready &&
            !ReadExactly(fd_, ready + got, sizeof ready - static_cast<std::size_t>(got), until)) {
            ::close(memory);
            return;
        }
        const auto agreed =
            detail::DecodeReady(std::span<const std::uint8_t>(ready + wire::kHeaderSize, 9), 3);
        if (agreed && agreed->sharedMemory) {
            mapping_.sizes = {agreed->requestRing, agreed->replyRing};
            mapped_ = mapping_.Map(memory, detail::MappingBytes(mapping_.sizes));
        }
        ::close(memory);
    }
    ~HandClient() { Close(); }

    bool Mapped() const { return mapped_; }
    int Socket() const { return fd_; }
    detail::SharedHeader& Header() const { return mapping_.Header(); }

    // Writes `bytes` at the request ring's head as an honest producer would.
    void Write(const Bytes& bytes) {
        const std::size_t capacity = mapping_.sizes.requests;
        for (const std::uint8_t byte : bytes) {
            mapping_.Requests()[head_ % capacity] = byte;
            ++head_;
        }
        Store(Header().requests.head, head_);
        RingBell(Header().requestsCame);
    }
    void SetRequestHead(std::uint64_t head) {
        Store(Header().requests.head, head);
        RingBell(Header().requestsCame);
    }
    void SetReplyTail(std::uint64_t tail) { Store(Header().replies.tail, tail); }
    std::uint64_t Written() const { return head_; }
    // Waits until the server took `n` bytes of requests.
    bool TakenUpTo(std::uint64_t n, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            if (Load(Header().requests.tail) >= n) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The bytes of replies published so far.
    std::uint64_t RepliesWritten() { return Load(Header().replies.head); }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
    HandMapping mapping_;
    bool mapped_ = false;
    std::uint64_t head_ = 0;
};

class SharedMemory : public testing::Test {
  protected:
    void StartServer(std::vector<std::string> options = {}) {
        options.insert(options.begin(), Name());
        server = std::make_unique<ChildProcess>(PEER_SERVER, options);
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options = {}) {
        connector->SetTransportOptions(options);
        return connector->ConnectImpl(Name(), "", kModules);
    }
    void ExpectServed() {
        const auto connection = Connect();
        EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    }
    std::int32_t ServerMappings() { return IntOf(Connect()->Send(Request(8), true)) - 1; }
    std::string Path() const { return Folder() + "/" + Name(); }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    std::unique_ptr<ChildProcess> server;
};

// A connection's memory is a mapping of the documented size on each side,
// one per connection, and the server keeps no descriptor of it.
TEST_F(SharedMemory, EachConnectionMapsTheDocumentedBytesOnItsOwn) {
    StartServer();
    const std::size_t before = SharedMappingSizes().size();
    const auto first = Connect();
    const auto second = Connect();
    ASSERT_TRUE(first->Send(Request(1), true));
    ASSERT_TRUE(second->Send(Request(1), true));
    const std::vector<std::size_t> sizes = SharedMappingSizes();
    ASSERT_EQ(sizes.size(), before + 2);
    EXPECT_EQ(sizes.back(), detail::kSharedConnectionBytes);
    EXPECT_EQ(detail::kSharedConnectionBytes, (4 + 256) * 1024u);
    // The server maps one for each of them and the probe's own.
    EXPECT_EQ(IntOf(Connect()->Send(Request(8), true)), 3);
}

// Switched off in either process, or by the option, a connection stays on
// the socket and works as before.
TEST_F(SharedMemory, OffOnEitherSideKeepsTheSocket) {
    StartServer();
    const std::size_t before = SharedMappingSizes().size();
    TransportOptions off;
    off.sharedMemory = false;
    const auto optionOff = Connect(off);
    EXPECT_EQ(BytesOf(optionOff->Send(Request(1, {7}), true)), Bytes{7});
    ::setenv("IPC2_SHM", "off", 1);
    const auto environmentOff = Connect();
    ::unsetenv("IPC2_SHM");
    EXPECT_EQ(BytesOf(environmentOff->Send(Request(1, {8}), true)), Bytes{8});
    EXPECT_EQ(SharedMappingSizes().size(), before);
    server.reset();
    server = std::make_unique<ChildProcess>(PEER_SERVER, std::vector<std::string>{Name()},
                                            std::vector<std::string>{"IPC2_SHM=off"});
    ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    const auto serverOff = Connect();
    EXPECT_EQ(BytesOf(serverOff->Send(Request(1, {9}), true)), Bytes{9});
    EXPECT_EQ(SharedMappingSizes().size(), before);
}

// A client of today's transport version (a hello of version 2, which has
// no word on shared memory) is served on the socket: kReady stays empty.
TEST_F(SharedMemory, APeerOfTheSecondVersionKeepsTheSocket) {
    StartServer();
    const int fd = specdbi_test::RawUnixConnect(Path());
    ASSERT_GE(fd, 0);
    const auto until = Clock::now() + 10s;
    std::uint8_t header[wire::kHeaderSize];
    ASSERT_TRUE(ReadExactly(fd, header, sizeof header, until));
    Bytes welcome(wire::DecodeHeader(header).length);
    ASSERT_TRUE(ReadExactly(fd, welcome.data(), welcome.size(), until));
    EXPECT_EQ(detail::DecodeWelcome(welcome)->version, 3u);
    const Bytes hello =
        FrameOf(wire::FrameKind::kHello, detail::Encode(detail::Hello{2, "", "", kModules}), 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(ReadExactly(fd, header, sizeof header, until));
    EXPECT_EQ(wire::DecodeHeader(header).kind, wire::FrameKind::kReady);
    EXPECT_EQ(wire::DecodeHeader(header).length, 0u);
    const Bytes echo = FrameOf(wire::FrameKind::kRequest, BytesOf(Request(1, {5, 6})));
    ASSERT_EQ(::send(fd, echo.data(), echo.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(echo.size()));
    ASSERT_TRUE(ReadExactly(fd, header, sizeof header, until));
    EXPECT_EQ(wire::DecodeHeader(header).kind, wire::FrameKind::kReply);
    Bytes reply(wire::DecodeHeader(header).length);
    ASSERT_TRUE(ReadExactly(fd, reply.data(), reply.size(), until));
    EXPECT_EQ(reply, (Bytes{5, 6}));
    ::close(fd);
}

// A server of today's transport version (a welcome of version 2) gets a
// hello of version 2 without a word on shared memory, and the connection
// stays on the socket.
TEST(SharedMemoryPeers, AServerOfTheSecondVersionKeepsTheSocket) {
    const std::string name = Name();
    const std::string path = Folder() + "/" + name;
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::optional<detail::Hello> said;
    std::thread server([&] {
        pollfd wait{listener, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) {
            return;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const Bytes welcome =
            FrameOf(wire::FrameKind::kWelcome, detail::Encode(detail::Welcome{2, "", kModules}), 0);
        ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
        const auto until = Clock::now() + 10s;
        std::uint8_t header[wire::kHeaderSize];
        if (ReadExactly(fd, header, sizeof header, until)) {
            Bytes hello(wire::DecodeHeader(header).length);
            ReadExactly(fd, hello.data(), hello.size(), until);
            said = detail::DecodeHello(hello);
        }
        const Bytes ready = FrameOf(wire::FrameKind::kReady, {}, 0);
        ::send(fd, ready.data(), ready.size(), MSG_NOSIGNAL);
        // One request, answered with its call id on the socket.
        if (ReadExactly(fd, header, sizeof header, until)) {
            const wire::Header request = wire::DecodeHeader(header);
            Bytes payload(request.length);
            ReadExactly(fd, payload.data(), payload.size(), until);
            const Bytes reply = FrameOf(wire::FrameKind::kReply, {3, 1}, request.callId);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        PeerCloses(fd, 10s);
        ::close(fd);
    });
    {
        const auto connector = std::make_shared<TestConnector>();
        const std::size_t mappings = SharedMappingSizes().size();
        const auto connection = connector->ConnectImpl(name, "", kModules);
        EXPECT_EQ(BytesOf(connection->Send(Request(1), true)), (Bytes{3, 1}));
        EXPECT_EQ(SharedMappingSizes().size(), mappings);
    }
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    ASSERT_TRUE(said);
    EXPECT_EQ(said->version, 2u);
    EXPECT_FALSE(said->sharedMemory);
}

// 10,000 connect cycles (fewer where the loop's time runs out, as under the
// sanitizers) leave no mapping and no descriptor behind, on either side.
TEST_F(SharedMemory, ConnectCyclesLeaveNoMappingOrDescriptorBehind) {
    StartServer();
    const auto probe = Connect();
    ASSERT_TRUE(probe->Send(Request(1), true));
    const std::size_t mappings = SharedMappingSizes().size();
    const std::size_t descriptors = OpenDescriptors();
    const std::int32_t serverDescriptors = IntOf(probe->Send(Request(6), true));
    const auto until = Clock::now() + 60s;
    int cycles = 0;
    for (; cycles < 10000 && Clock::now() < until; ++cycles) {
        const auto connection = Connect();
        ASSERT_TRUE(connection->Send(Request(1, {1}), true)) << cycles;
    }
    EXPECT_GE(cycles, 100);
    EXPECT_EQ(SharedMappingSizes().size(), mappings);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // The last connections close on the server meanwhile.
    std::int32_t serverMappings = 0;
    std::int32_t serverAfter = 0;
    for (int i = 0; i < 500; ++i) {
        serverMappings = IntOf(probe->Send(Request(8), true));
        serverAfter = IntOf(probe->Send(Request(6), true));
        if (serverMappings == 1 && serverAfter <= serverDescriptors) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(serverMappings, 1) << "after " << cycles << " cycles";
    EXPECT_LE(serverAfter, serverDescriptors);
}

// Either side killed with SIGKILL in the middle of a message, each message
// of 4 MiB going through the ring of 128 KiB in parts: a client's objects
// are released and its end told within a second; a server's client has its
// call returned as lost within a second.
TEST_F(SharedMemory, AClientKilledMidRequestHasItsObjectsReleasedWithinASecond) {
    StartServer();
    ChildProcess client(PEER_SERVER,
                        {"--client", Name(), "--objects", "3", "--flood", std::to_string(4 << 20)});
    ASSERT_TRUE(client.WaitForLine("flooding", 10s)) << client.Errors();
    ASSERT_TRUE(server->WaitForLine("connected", 10s));
    std::this_thread::sleep_for(100ms);  // well into the requests
    const auto killed = Clock::now();
    client.Kill(SIGKILL);
    client.Wait();
    EXPECT_TRUE(server->WaitForLine("released", 10s, 3)) << server->Output();
    EXPECT_TRUE(server->WaitForLine("disconnected", 10s));
    EXPECT_LT(Clock::now() - killed, 1s);
    ExpectServed();
}

TEST_F(SharedMemory, AServerKilledMidReplyLosesTheCallWithinASecond) {
    StartServer();
    const auto connection = Connect();
    ASSERT_EQ(IntOf(connection->Send(Request(1, IntBytes(7)), true)), 7);
    std::atomic<bool> flooding{false};
    std::atomic<long long> returnedAt{0};
    std::thread caller([&] {
        // Bulk replies of 4 MiB, one after another, until one is lost.
        while (connection->Send(Request(5, IntBytes(4 << 20)), true)) {
            flooding = true;
        }
        returnedAt = Clock::now().time_since_epoch().count();
    });
    const auto until = Clock::now() + 10s;
    while (!flooding && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(flooding);
    std::this_thread::sleep_for(50ms);
    const auto killed = Clock::now();
    server->Kill(SIGKILL);
    caller.join();
    EXPECT_LT(Clock::time_point(Clock::duration(returnedAt.load())) - killed, 1s);
    EXPECT_EQ(connection->Send(Request(1), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kConnectionLost);
}

// What a client that breaks its rings does to the server: it is dropped with
// a report (or waited for, where it only stopped midway), and whoever comes
// next is served.
struct HostileRing {
    const char* name;
    // Acts on the client's mapping once it is connected.
    std::function<void(HandClient&)> act;
    const char* report;  // on the server's standard error; empty: none
    bool dropped;        // the server ends the connection
};

class HostileClient : public SharedMemory, public testing::WithParamInterface<HostileRing> {};

TEST_P(HostileClient, IsDroppedOrWaitedForAndTheNextClientServed) {
    StartServer({"--frame", "65536", "--write-timeout-ms", "500"});
    HandClient peer(Path());
    ASSERT_TRUE(peer.Mapped()) << server->Errors();
    GetParam().act(peer);
    if (GetParam().report[0] != '\0') {
        EXPECT_TRUE(server->WaitForError(GetParam().report, 10s)) << server->Errors();
    }
    if (GetParam().dropped) {
        EXPECT_TRUE(PeerCloses(peer.Socket(), 10s));
    }
    ExpectServed();
    // However it left, its connection ends within a second of its going.
    const int disconnected = server->CountLines("disconnected");
    peer.Close();
    if (!GetParam().dropped) {
        EXPECT_TRUE(server->WaitForLine("disconnected", 5s, disconnected + 1)) << server->Output();
    }
}

const Bytes kHalfFrame = {0x40, 0, 0, 0, 1, 0, 0, 0, 5, 1, 2};  // 64 bytes said, 2 sent

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileClient,
    testing::Values(
        HostileRing{"garbage",
                    [](HandClient& peer) {
                        peer.Write({4, 0, 0, 0, 1, 0, 0, 0, 99, 1, 2, 3, 4});
                    },
                    "a frame of kind 99 where a request belongs", true},
        HostileRing{"a_length_past_the_limit",
                    [](HandClient& peer) {
                        peer.Write(FrameOf(wire::FrameKind::kRequest, {}));
                        peer.Write({0, 0, 0, 0x40, 1, 0, 0, 0, 5});
                    },
                    "a frame of 1073741824 bytes exceeds the limit", true},
        HostileRing{"the_head_moved_back",
                    [](HandClient& peer) {
                        peer.Write(kHalfFrame);
                        ASSERT_TRUE(peer.TakenUpTo(peer.Written(), 10s));
                        peer.SetRequestHead(3);
                    },
                    "its shared ring of requests is broken: its position moved back", true},
        HostileRing{"the_head_past_the_ring",
                    [](HandClient& peer) { peer.SetRequestHead(128 * 1024 + 1); },
                    "its shared ring of requests is broken: its position is beyond the ring", true},
        HostileRing{"the_reply_tail_past_the_head",
                    [](HandClient& peer) {
                        peer.SetReplyTail(1ull << 40);
                        peer.Write(FrameOf(wire::FrameKind::kRequest, BytesOf(Request(1, {1}))));
                    },
                    "its shared ring of replies is broken: its position is beyond the ring", true},
        HostileRing{"the_reply_tail_moved_back",
                    [](HandClient& peer) {
                        // Two replies taken, the server seeing the first taken
                        // as it writes the second; then the tail goes back.
                        std::uint64_t replied = 0;
                        for (int i = 0; i < 2; ++i) {
                            peer.Write(
                                FrameOf(wire::FrameKind::kRequest, BytesOf(Request(1, {1}))));
                            const auto until = Clock::now() + 10s;
                            while (peer.RepliesWritten() == replied && Clock::now() < until) {
                                std::this_thread::sleep_for(1ms);
                            }
                            replied = peer.RepliesWritten();
                            peer.SetReplyTail(replied);
                        }
                        peer.SetReplyTail(1);
                        peer.Write(FrameOf(wire::FrameKind::kRequest, BytesOf(Request(1, {1}))));
                    },
                    "its shared ring of replies is broken: its position moved back", true},
        // Replies of 180 kB in all that it never reads: past the ring of
        // 128 KiB the server's write waits, and the write timeout drops it.
        HostileRing{"reads_no_reply",
                    [](HandClient& peer) {
                        for (int i = 0; i < 3; ++i) {
                            peer.Write(FrameOf(wire::FrameKind::kRequest,
                                               BytesOf(Request(5, IntBytes(60000)))));
                        }
                    },
                    "it took no byte of a reply for 500 ms", true},
        // Stopped in the middle of a frame, and of one longer than the ring:
        // the server waits for the rest, reading nothing beyond what came.
        HostileRing{"stopped_midway", [](HandClient& peer) { peer.Write(kHalfFrame); }, "", false},
        HostileRing{"a_frame_longer_than_the_ring",
                    [](HandClient& peer) {
                        peer.Write({0, 0, 4, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0});  // 256 KiB said
                    },
                    "", false}),
    [](const testing::TestParamInfo<HostileRing>& info) { return info.param.name; });

// ------------------------------------------------------ a server by hand

// A server played in this process on a socket of the runtime folder (the
// client's side of a server killed in the middle of a reply is its socket
// ended, as the kernel ends it; the contract suite's cases over shared
// memory kill a real one between messages): it
// welcomes a client at version 3 and answers its hello with kReady and the
// file `make` gives (or none), then does `act` with the mapping.
class HandServer {
  public:
    using Make = std::function<int(detail::RingSizes&)>;
    using Act = std::function<void(HandMapping&, int socket)>;

    HandServer(const std::string& path, Make make, Act act) : path_(path) {
        ::unlink(path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            return;
        }
        thread_ =
            std::thread([this, make = std::move(make), act = std::move(act)] { Serve(make, act); });
    }
    ~HandServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
        ::unlink(path_.c_str());
    }

  private:
    void Serve(const Make& make, const Act& act) {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const Bytes welcome =
            FrameOf(wire::FrameKind::kWelcome, detail::Encode(detail::Welcome{3, "", kModules}), 0);
        ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
        const auto until = Clock::now() + 10s;
        std::uint8_t header[wire::kHeaderSize];
        Bytes hello;
        if (ReadExactly(fd, header, sizeof header, until)) {
            hello.resize(wire::DecodeHeader(header).length);
            ReadExactly(fd, hello.data(), hello.size(), until);
        }
        detail::RingSizes sizes;
        const int memory = make(sizes);
        const Bytes ready =
            FrameOf(wire::FrameKind::kReady,
                    detail::Encode(detail::Ready{true, sizes.requests, sizes.replies}), 0);
        iovec part{const_cast<std::uint8_t*>(ready.data()), ready.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (memory >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &memory, sizeof memory);
        }
        ::sendmsg(fd, &message, MSG_NOSIGNAL);
        HandMapping mapping;
        mapping.sizes = sizes;
        if (memory >= 0) {
            struct stat info {};
            ::fstat(memory, &info);
            mapping.Map(memory, static_cast<std::size_t>(info.st_size));
            ::close(memory);
        }
        if (mapping.base != nullptr) {
            act(mapping, fd);
        }
        // Holds the socket until the test ends or the client goes.
        while (!stop_ && !PeerCloses(fd, 100ms)) {
        }
        ::close(fd);
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A sealed file of the right size and header, as a server makes it.
int GoodFile(detail::RingSizes& sizes) {
    std::string why;
    auto mapping = detail::SharedMapping::Create(sizes, why);
    const int fd = ::dup(mapping->Descriptor());
    return fd;
}

int UnsealedFile(detail::RingSizes& sizes) {
    const int fd = ::memfd_create("ipc2-connection", MFD_CLOEXEC);
    [[maybe_unused]] const int sized =
        ::ftruncate(fd, static_cast<off_t>(detail::MappingBytes(sizes)));
    return fd;
}

// Waits for a reply in the client's ring: the bytes of the first request.
void AfterTheRequest(HandMapping& mapping) {
    const auto until = Clock::now() + 10s;
    while (Load(mapping.Header().requests.head) < wire::kHeaderSize && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
}

void WriteReply(HandMapping& mapping, const Bytes& bytes) {
    std::uint64_t head = Load(mapping.Header().replies.head);
    for (const std::uint8_t byte : bytes) {
        mapping.Replies()[head % mapping.sizes.replies] = byte;
        ++head;
    }
    Store(mapping.Header().replies.head, head);
    RingBell(mapping.Header().repliesCame);
}

struct HostileServerCase {
    const char* name;
    HandServer::Make make;
    HandServer::Act act;
    // A connect that fails says this; empty: the connect goes through and
    // the call is lost.
    const char* refusal;
    bool asRoot;  // needs root to make the file
};

class HostileServer : public testing::TestWithParam<HostileServerCase> {};

TEST_P(HostileServer, NeitherCrashesNorHoldsTheClient) {
    if (GetParam().asRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "a file of another uid is made by root alone";
    }
    const std::string name = Name();
    HandServer server(Folder() + "/" + name, GetParam().make, GetParam().act);
    const auto connector = std::make_shared<TestConnector>();
    TransportOptions options;
    options.handshakeTimeout = 10s;
    connector->SetTransportOptions(options);
    if (GetParam().refusal[0] != '\0') {
        try {
            connector->ConnectImpl(name, "", kModules);
            ADD_FAILURE() << "connected";
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(GetParam().refusal), std::string::npos)
                << e.what();
        }
        return;
    }
    const auto connection = connector->ConnectImpl(name, "", kModules);
    const auto start = Clock::now();
    EXPECT_EQ(connection->Send(Request(1, {1}), true), nullptr);
    EXPECT_EQ(LastSendError(), SendError::kConnectionLost);
    // Within a second of the server's going, or of its breaking a ring.
    EXPECT_LT(Clock::now() - start, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServer,
    testing::Values(
        HostileServerCase{"unsealed", UnsealedFile, [](HandMapping&, int) {},
                          "it is not sealed against changes of its size", false},
        HostileServerCase{"larger_than_announced",
                          [](detail::RingSizes& sizes) {
                              detail::RingSizes larger{sizes.requests * 2, sizes.replies};
                              return GoodFile(larger);
                          },
                          [](HandMapping&, int) {}, "its size is", false},
        HostileServerCase{"of_another_uid",
                          [](detail::RingSizes& sizes) {
                              const int fd = GoodFile(sizes);
                              [[maybe_unused]] const int owned = ::fchown(fd, 4242, 4242);
                              return fd;
                          },
                          [](HandMapping&, int) {}, "it belongs to uid 4242", true},
        HostileServerCase{"none_passed", [](detail::RingSizes&) { return -1; },
                          [](HandMapping&, int) {},
                          "the server did not pass its shared memory as it said", false},
        HostileServerCase{"a_reply_head_past_the_ring", GoodFile,
                          [](HandMapping& mapping, int) {
                              AfterTheRequest(mapping);
                              Store(mapping.Header().replies.head, 1ull << 33);
                              RingBell(mapping.Header().repliesCame);
                          },
                          "", false},
        HostileServerCase{"garbage_replies", GoodFile,
                          [](HandMapping& mapping, int) {
                              AfterTheRequest(mapping);
                              WriteReply(mapping, {1, 0, 0, 0, 9, 9, 9, 9, 77, 0});
                          },
                          "", false},
        HostileServerCase{"dead_in_the_middle_of_a_reply", GoodFile,
                          [](HandMapping& mapping, int socket) {
                              AfterTheRequest(mapping);
                              WriteReply(mapping, {100, 0, 0, 0, 1, 0, 0, 0, 7, 1});
                              ::shutdown(socket, SHUT_RDWR);  // as the kernel does at its death
                          },
                          "", false}),
    [](const testing::TestParamInfo<HostileServerCase>& info) { return info.param.name; });

}  // namespace
