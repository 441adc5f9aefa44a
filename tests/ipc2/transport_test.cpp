// The Unix-domain socket transport across processes: a peer server program
// started by the tests, and this process as its client (or as a hostile
// peer). What it promises alike with the TLS transport is tested over both
// (SocketTransport and SocketRoute in tls_transport_test.cpp).

#include <ipc2/ipc2.h>
#include <ipc2/watch.h>
#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer_requests.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/sanitizers.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using specdbi_test::ChildProcess;
using namespace peer_requests;

using specdbi_test::kSanitized;

// The variable is read anew at each call, so a test that sets it to another folder changes what
// Folder(), and Path() with it, return from then on. Such tests keep the old value first and put
// it back at the end. The variable must be set, as a std::string cannot be built from a null
// pointer.
std::string Folder() {
    return std::getenv("IPC2_RUNTIME_DIR");
}

// Fixture for tests with a peer server in a child process. The server and the clients find each
// other by the running test's name alone, so a test passes no name around. `server` stays null
// until StartServer, or the test itself, fills it.
class Transport : public testing::Test {
  protected:
    // Starts the peer server under the test's name and waits for it.
    void StartServer(std::vector<std::string> options = {}) {
        // The peer server takes its name as the first argument, ahead of the options. Tests that
        // build the ChildProcess themselves have to keep to that order.
        options.insert(options.begin(), Name());
        server = std::make_unique<ChildProcess>(PEER_SERVER, options);
        // A failed ASSERT returns from this helper only: the test is marked as failed but goes on
        // after the call.
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    // Sets the options at each call, so one without an argument puts the defaults back. Other
    // settings of the shared connector stay, such as a checksum set before the call. Failure comes
    // as ConnectFailed, not as a null result.
    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options = {}) {
        connector->SetTransportOptions(options);
        return connector->ConnectImpl(Name(), "", kModules);
    }
    // The test's name, fit to be a server name (parameterised names hold '/').
    static std::string Name() {
        // For a parameterised test this gives, say, "IsPublishedAgain/removed", which becomes
        // "IsPublishedAgain_removed". With the slash left in, the name would point into a
        // subfolder and be refused.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }
    // Where the server's socket lies as long as the variable has the value the server was started
    // with.
    std::string Path() const { return Folder() + "/" + Name(); }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    std::unique_ptr<ChildProcess> server;
};

// What a watcher is given until `enough` says so, within 20 s.
std::vector<WatchEvent> WatchUntil(Watcher& watcher,
                                   const std::function<bool(const WatchEvent&)>& enough) {
    // Events of all batches, in the order they came. Running out of time is not reported as such:
    // the caller gets what was seen and has to check that the event it needs is there.
    std::vector<WatchEvent> seen;
    std::vector<WatchEvent> some;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Waiting in slices of 200 ms lets the deadline be looked at between batches. A false from
    // Next ends the loop early.
    while (std::chrono::steady_clock::now() < until && watcher.Next(some, 200ms)) {
        // The batch is added before it is tested, so the event that ends the wait is in the
        // result, along with whatever came after it in the same batch.
        seen.insert(seen.end(), some.begin(), some.end());
        if (std::any_of(some.begin(), some.end(), enough)) {
            break;
        }
    }
    return seen;
}

// A client gone before its reply was written: its call is shown with that
// outcome and the reply it was to get, counted as failed, and its
// connection's closing comes after it.
TEST_F(Transport, AWatcherSeesACallWhoseClientWentAwayAsConnectionLost) {
    StartServer();
    // Attached before the client connects, so that the client's whole life falls within the watch.
    const auto watcher = Watcher::Attach(Name());
    const auto connection = Connect();
    // Send waits for the reply, so the call needs its own thread while this one closes the
    // connection. The call asks for 2000 ms, and the wait for "disconnected" below lasts 1500 ms:
    // it succeeds only if the server notices the loss before the call is over.
    std::thread call([&] { EXPECT_FALSE(connection->Send(Request(2, IntBytes(2000)), true)); });
    // Without this wait the connection could be closed before the request reached the server, and
    // there would be no running call to lose.
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s));
    connection->Close();
    call.join();
    // Seen gone by the server while the call still runs.
    EXPECT_TRUE(server->WaitForLine("disconnected", 1500ms));
    // Ending at the first closing is enough, since the lost call has to come before it. Were the
    // order wrong, the search for the call below would fail or its place would be too late.
    const auto events = WatchUntil(
        *watcher, [](const WatchEvent& e) { return e.kind == WatchEvent::Kind::kClosed; });
    const auto lost = std::find_if(events.begin(), events.end(), [](const WatchEvent& e) {
        return e.kind == WatchEvent::Kind::kCall && e.methodId == 2;
    });
    ASSERT_NE(lost, events.end());
    EXPECT_EQ(lost->outcome, WatchEvent::Outcome::kConnectionLost);
    EXPECT_EQ(std::string(lost->reply.begin(), lost->reply.end()), "slept");
    const auto closed = std::find_if(events.begin(), events.end(), [](const WatchEvent& e) {
        return e.kind == WatchEvent::Kind::kClosed;
    });
    ASSERT_NE(closed, events.end());
    EXPECT_LT(lost - events.begin(), closed - events.begin());
    // The same connection id ties the closing to the lost call, not to some other client.
    EXPECT_EQ(closed->connection, lost->connection);

    WatchStats stats;
    ASSERT_TRUE(watcher->Stats(stats));
    const auto sleep = std::find_if(stats.operations.begin(), stats.operations.end(),
                                    [](const WatchOperationStats& op) { return op.methodId == 2; });
    ASSERT_NE(sleep, stats.operations.end());
    // The lost call is counted once as a call and once as a failure; a failure is part of the
    // count, not kept apart from it.
    EXPECT_EQ(sleep->count, 1u);
    EXPECT_EQ(sleep->failures, 1u);
}

// A local user who connects in a loop to a full server fills the log no
// faster than a remote one: a few refusals are written, the rest counted in
// one line once the server stops.
TEST_F(Transport, RefusalsOfOneUidAreReportedAFewAtATime) {
    // One place in all. The held client takes it, so that the raw connections in the loop are over
    // the limit.
    StartServer({"--connections", "1"});
    const auto held = Connect();
    // A finished call proves that the server has taken this client in, and not just that the
    // connect went through.
    ASSERT_TRUE(held->Send(Request(1), true));
    const std::string uid = "uid " + std::to_string(::geteuid());
    constexpr int kRefused = 30;
    for (int i = 0; i < kRefused; ++i) {
        // The connect itself succeeds, because the kernel queues it before the server has a say.
        // The refusal can only be seen by reading from the socket.
        const int fd = specdbi_test::RawUnixConnect(Path());
        ASSERT_GE(fd, 0);
        char byte = 0;
        pollfd refused{fd, POLLIN, 0};
        // The time limit makes a server that says nothing a failed test instead of a hanging one.
        ASSERT_EQ(::poll(&refused, 1, 10000), 1);  // the refusal, then the end
        // Reads until the server has ended the connection, so the refusals happen one after
        // another and their number is exact.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
    }
    held->Close();
    // Gone on the server's side too, so that it withdraws as it stops.
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    EXPECT_EQ(server->Stop(), 0) << server->Errors();
    const std::string errors = server->Errors();
    // Of the 30 refusals the first 5 are written in full. The other 25 appear as a number in the
    // "Left out 25 more reports" line looked for next.
    EXPECT_EQ(server->CountErrors("connections are open"), 5) << errors;
    EXPECT_NE(
        errors.find("Left out " + std::to_string(kRefused - 5) + " more reports of clients of \"" +
                    Name() + "\" from " + uid + " (too many connections) within 10 s"),
        std::string::npos)
        << errors;
}

// A watcher is traced as connected and disconnected only when it got in: one
// refused for the connection limit leaves no line of either.
TEST_F(Transport, AWatcherRefusedForTheConnectionLimitIsNotTracedAsConnected) {
    // Started by hand because StartServer passes no environment, and the lines about watchers
    // appear only with tracing turned on.
    server = std::make_unique<ChildProcess>(PEER_SERVER,
                                            std::vector<std::string>{Name(), "--connections", "1"},
                                            std::vector<std::string>{"VEMTRACE_LEVEL=1"});
    ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    {
        // The inner block ends the watcher's life, which gives its place back. It is also the one
        // watcher whose two trace lines are counted at the end.
        const auto watcher = Watcher::Attach(Name());
        ASSERT_NE(watcher, nullptr);
    }
    // The server may see the watcher go later than this process does. Without the wait the place
    // could still be taken when the next connection comes.
    ASSERT_TRUE(server->WaitForError("Watcher disconnected:", 10s)) << server->Errors();
    // Accepted while the place is free; a client takes it before the
    // watcher's hello comes.
    const int late = specdbi_test::RawUnixConnect(Path());
    ASSERT_GE(late, 0);
    pollfd welcome{late, POLLIN, 0};
    // Something to read means the server has accepted the connection. Up to its hello it takes no
    // place, so the client below can still get the only one.
    ASSERT_EQ(::poll(&welcome, 1, 10000), 1);
    const auto held = Connect();
    ASSERT_TRUE(held->Send(Request(1), true));
    // The second argument makes this the hello of a watcher; an ordinary client's leaves it out.
    // The escape \x01 ends before the "i", which is no hexadecimal digit.
    const Bytes hello = Hello("", "\x01ipc2-watcher");
    ASSERT_EQ(::send(late, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(server->WaitForError("connections are open", 10s)) << server->Errors();
    ::close(late);
    held->Close();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    EXPECT_EQ(server->Stop(), 0);
    for (const char* line : {"Watcher connected:", "Watcher disconnected:"}) {
        // Exactly one of each, both from the watcher that got in. A second line would come from
        // the refused one.
        EXPECT_EQ(server->CountErrors(line), 1) << line << "\n" << server->Errors();
    }
}

// A client refused for the connection limit at its handshake (another
// took the last place meanwhile) was never open: a watcher sees neither its
// opening nor its closing.
TEST_F(Transport, AClientRefusedForTheConnectionLimitIsNeverShownOpen) {
    StartServer({"--connections", "2"});  // the watcher and one client
    const auto watcher = Watcher::Attach(Name());
    // Accepted while a place is free: the server's welcome comes.
    const int late = specdbi_test::RawUnixConnect(Path());
    ASSERT_GE(late, 0);
    pollfd welcome{late, POLLIN, 0};
    // The order matters: had the first client connected before this welcome came, the late one
    // would have been turned away on arrival and its handshake not reached.
    ASSERT_EQ(::poll(&welcome, 1, 10000), 1);
    // Takes the second and last place, the watcher holding the other. The late hello that follows
    // is therefore one too many.
    auto first = Connect();
    const Bytes hello = Hello("");
    ASSERT_EQ(::send(late, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(server->WaitForError("connections are open", 10s)) << server->Errors();
    ::close(late);
    first->Close();
    const auto events = WatchUntil(
        *watcher, [](const WatchEvent& e) { return e.kind == WatchEvent::Kind::kClosed; });
    // The ids are gathered in two lists, so that one comparison shows both that a single
    // connection was opened and that the same one was closed.
    std::vector<std::uint64_t> opened;
    std::vector<std::uint64_t> closed;
    for (const WatchEvent& e : events) {
        if (e.kind == WatchEvent::Kind::kOpened) {
            opened.push_back(e.connection);
        } else if (e.kind == WatchEvent::Kind::kClosed) {
            closed.push_back(e.connection);
        }
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(closed, opened);
    // Nothing more comes of the refused one.
    std::vector<WatchEvent> later;
    // Next has to return true with an empty batch: the watch still stands, and 300 ms brought
    // nothing. A false would mean the watch had ended, and would prove nothing about the refused
    // client.
    ASSERT_TRUE(watcher->Next(later, 300ms));
    EXPECT_TRUE(later.empty());
}

// Hostile peers of the socket only (the others: HostilePeer in
// tls_transport_test.cpp, over both transports): each is dropped with a
// report, and the next client is served.
struct HostileCase {
    // Also the test's suffix, and the body looks for "truncated" by this name, so renaming that
    // case changes what it does.
    const char* name;
    bool handshake;      // complete the handshake first
    Bytes bytes;         // then send these
    // The text "disconnected" is special: it is looked for among the server's ordinary lines, any
    // other text among its errors.
    const char* report;  // the server's report
};

// GoogleTest finds this through the type's namespace and uses it to show the parameter in its
// messages, in place of a dump of the bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds GetParam without bringing in a second testing::Test, which Transport has
// already.
class HostilePeer : public Transport, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeer, IsDroppedWithAReportAndTheNextClientIsServed) {
    // The cases depend on these values: 300 ms is the time named in the report on the silent peer,
    // and 65536 is the frame limit the huge length exceeds. The checksum has to match the one in
    // the hello below.
    StartServer({"--frame", "65536", "--handshake-ms", "300", "--checksum", "CAFE"});
    const HostileCase& c = GetParam();
    const int fd = specdbi_test::RawUnixConnect(Path());
    ASSERT_GE(fd, 0);
    if (c.handshake) {
        const Bytes hello = Hello("CAFE");
        ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
    }
    // The result is not checked, since the server may drop the peer while it sends. MSG_NOSIGNAL
    // turns what would be a SIGPIPE, and the end of this test program, into an error return.
    if (!c.bytes.empty()) {
        ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    }
    // Ends the sending side alone, so the server meets the end of the stream in the middle of a
    // frame while the socket is still open here.
    if (std::string(c.name) == "truncated") {
        ::shutdown(fd, SHUT_WR);
    }
    // A peer that only went away is no fault: the server just says so.
    const bool quiet = std::string(c.report) == "disconnected";
    EXPECT_TRUE(quiet ? server->WaitForLine(c.report, 10s) : server->WaitForError(c.report, 10s))
        << server->Errors();
    ::close(fd);

    // Has to come before Connect, which leaves the checksum as it is. The echoed bytes then show
    // that the server outlived the hostile peer.
    connector->SetProtocolChecksum("CAFE");
    const auto connection = Connect();
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
}

// In "hugelength" the length 0xFFFFFFFF reads as 4294967295, far over 65536, and next to nothing
// follows it: the server has to refuse on the announced length, without waiting for the content.
// "truncated" announces 100 and ends after a few bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    testing::Values(HostileCase{"silent", false, {}, "no handshake within 300 ms"},
                    HostileCase{"hugelength", true, Frame(0xFFFFFFFFu, 5),
                                "a frame of 4294967295 bytes exceeds"},
                    HostileCase{"truncated", true, Frame(100, 5, {0, 0, 0, 0}), "disconnected"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(Transport, AHalfFrameHoldsUpNoOtherClient) {
    StartServer();
    const int stalled = specdbi_test::RawUnixConnect(Path());
    const Bytes hello = Hello("");
    ::send(stalled, hello.data(), hello.size(), MSG_NOSIGNAL);
    // Announces 1000 and carries five bytes, then stays silent with the handshake done. A server
    // that waited for the rest before turning to others would not answer the call below.
    const Bytes half = Frame(1000, 5, {0, 0, 0, 0, 1});
    ::send(stalled, half.data(), half.size(), MSG_NOSIGNAL);
    const auto connection = Connect();
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {7}), true)), Bytes{7});
    ::close(stalled);
}

TEST_F(Transport, ConnectCyclesLeaveNoDescriptorsOrMemoryBehind) {
    StartServer();
    // Kept open over the whole test, so that its own descriptors are part of the count both before
    // and after.
    const auto probe = Connect();
    const auto before = probe->Send(Request(6), true);
    // The reply holds two numbers read one after the other, descriptors first and then resident
    // memory. Swapping these lines would swap the values.
    const std::int32_t fdsBefore = IntOf(before);
    const std::int32_t rssBefore = IntOf(before);
    for (int i = 0; i < 10000; ++i) {
        const auto connection = Connect();
        // The call makes sure that a full connection was served in each round. The connection is
        // released at the end of the round, so at most this one and the probe are held here at a
        // time.
        ASSERT_TRUE(connection->Send(Request(1, {1}), true)) << i;
    }
    std::int32_t fdsAfter = 0;
    std::int32_t rssAfter = 0;
    // Up to 200 tries with 10 ms between them, about 2 s. The server closes its ends on its own
    // time, so a single look could count connections that are still on their way out.
    for (int i = 0; i < 200; ++i) {  // the last connections close meanwhile
        const auto after = probe->Send(Request(6), true);
        fdsAfter = IntOf(after);
        rssAfter = IntOf(after);
        if (fdsAfter <= fdsBefore) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(fdsAfter, fdsBefore);
    // The sanitizers keep freed memory in quarantine and shadow, so resident
    // memory says nothing there; their leak check at the server's exit does.
    if (!kSanitized) {
        // The numbers are in KiB, so the allowance is 8 MiB. Over 10000 rounds that is about 0.8
        // KiB per connection: a larger steady leak shows, the allocator's own growth does not.
        EXPECT_LT(rssAfter, rssBefore + 8 * 1024) << "KiB before " << rssBefore;
    }
}

// Registration and addressing in this process.

TEST(Addressing, NamesThatCouldLeaveTheFolderAreRefused) {
    const auto connector = std::make_shared<TestConnector>();
    // The length given with "a\0b" keeps the zero byte inside the string; without it the name
    // would be a plain "a". The name of 200 characters is too long for a socket address, whatever
    // the folder.
    const std::string names[] = {
        "", ".", "..", "a/b", "../up", std::string("a\0b", 3), std::string(200, 'n'), ".hidden"};
    for (const std::string& name : names) {
        EXPECT_THROW(connector->RegisterServerImpl(name, false, "Thing", nullptr, {}, kModules),
                     RegisterFailed)
            << name;
        // Connecting checks the name as registering does, so a client cannot be led to a socket
        // outside the folder either.
        EXPECT_THROW(connector->ConnectImpl(name, "", kModules), ConnectFailed) << name;
    }
}

TEST(Addressing, AMissingFolderIsMadePrivateAndTheSocketIsTheOwners) {
    // Nothing makes this folder beforehand, so its existence and its mode are the work of the
    // registration. It is one level below the old folder, which is how the last line gets the old
    // value back.
    const std::string folder = Folder() + "/made";
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    connector->RegisterServerImpl("Private", false, "Thing", &object, {}, kModules);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/Private").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Takes the socket away but leaves the lock file, which the test removes by hand, because
    // rmdir works on an empty folder only.
    connector->UnregisterServerImpl();
    EXPECT_NE(::stat((folder + "/Private").c_str(), &info), 0);
    ::unlink((folder + "/.Private.lock").c_str());
    ::rmdir(folder.c_str());
    ::setenv("IPC2_RUNTIME_DIR", folder.substr(0, folder.rfind('/')).c_str(), 1);
}

TEST(Addressing, ASocketForAGroupIsOfThatGroupAndMode0660) {
    // Root may give a file to any group, so a foreign one is used to show that the group is really
    // changed. Another user may only give it to a group of their own.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    TransportOptions options;
    options.allowedGroup = group;
    const auto connector = std::make_shared<TestConnector>();
    connector->SetTransportOptions(options);
    int object = 0;
    connector->RegisterServerImpl("Grouped", false, "Thing", &object, {}, kModules);
    struct stat info {};
    ASSERT_EQ(::lstat((Folder() + "/Grouped").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, group);
    connector->UnregisterServerImpl();
}

// A folder someone else could plant a socket in is refused.
struct UnsafeFolder {
    const char* name;
    // Set with chmod after the folder is made, because mkdir takes the umask off: 0777 under a
    // umask of 022 would come out as 0755, and the case would test nothing.
    mode_t mode;
    bool otherOwner;  // needs root
    // Part of the exception's text, so that a refusal for another reason does not pass.
    const char* why;
};

class UnsafeFolders : public testing::TestWithParam<UnsafeFolder> {};

TEST_P(UnsafeFolders, AreRefused) {
    const UnsafeFolder& c = GetParam();
    if (c.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the folder to another user";
    }
    const std::string base = Folder();
    const std::string folder = base + "/" + c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ::chmod(folder.c_str(), c.mode);
    if (c.otherOwner) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    const auto connector = std::make_shared<TestConnector>();
    // Catches the log entries from here on. The failed registration has to leave exactly one, as
    // well as throwing.
    vemtrace::Capture capture;
    try {
        connector->RegisterServerImpl("Planted", false, "Thing", nullptr, {}, kModules);
        ADD_FAILURE() << "registered in an unsafe folder";
    } catch (const RegisterFailed& e) {
        EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_EQ(capture.Entries().size(), 1u);
    // Nor is the name served in process.
    EXPECT_THROW(connector->ConnectImpl("Planted", "", kModules), ConnectFailed);
    ::rmdir(folder.c_str());
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
}

// The sticky bit does not help the folder itself: it keeps others from removing or renaming what
// is there, but not from adding a socket of their own. For a parent further up it is enough, as
// FolderParents shows.
INSTANTIATE_TEST_SUITE_P(
    Addressing, UnsafeFolders,
    testing::Values(UnsafeFolder{"everyone", 0777, false, "may be written by group or others"},
                    UnsafeFolder{"group", 0770, false, "may be written by group or others"},
                    UnsafeFolder{"sticky", 01777, false, "may be written by group or others"},
                    UnsafeFolder{"others", 0700, true, "belongs to uid 65534"}),
    [](const testing::TestParamInfo<UnsafeFolder>& info) { return std::string(info.param.name); });

TEST(Addressing, ALeftoverSocketIsReplaced) {
    const std::string path = Folder() + "/Leftover";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds. As the address was zeroed, the path stays
    // terminated even when cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // bound, never listened: what a dead server leaves
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    EXPECT_NO_THROW(
        connector->RegisterServerImpl("Leftover", false, "Thing", &object, {}, kModules));
    connector->UnregisterServerImpl();
}

TEST_F(Transport, ALiveServersNameIsNeverTaken) {
    StartServer();
    int object = 0;
    vemtrace::Capture capture;
    // This process tries to take the name the child is serving. The attempt has to fail and, as
    // the echo at the end shows, leave the child's socket working.
    EXPECT_THROW(connector->RegisterServerImpl(Name(), false, "Thing", &object, {}, kModules),
                 RegisterFailed);
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_NE(capture.Entries()[0].message.find("a live server"), std::string::npos);
    const auto connection = Connect();
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {3}), true)), Bytes{3});
}

TEST_F(Transport, ANormalExitRemovesTheSocket) {
    StartServer();
    struct stat info {};
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    // Stop gives the exit status, and 0 shows that the server ended by itself in good order, which
    // is when it cleans up.
    EXPECT_EQ(server->Stop(), 0);
    EXPECT_NE(::stat(Path().c_str(), &info), 0);
    EXPECT_THROW(Connect(), ConnectFailed);
}

// Peers of other users; these need root, to act as another user.

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as another user; its exit status.
template <class Body>
int AsOtherUser(Body body) {
    // The switch of user cannot be undone, so it happens in a child. The child leaves through
    // _exit, without running the exit handlers and destructors of the copied test program, and its
    // status is all that comes back.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is changed, the right to change the group is gone.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 99 means the switch failed and 100 that a signal ended the child. Bodies use small numbers
    // of their own, so these stay apart.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Transport, AClientOfAnotherUserIsRefusedByItsCredentials) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartServer();
    // Open the way through the file system, so that only the kernel's word on
    // who connects stands between the other user and the server.
    ::chmod(Folder().c_str(), 0711);
    ::chmod(Path().c_str(), 0666);
    // A failed expectation in the child would not reach the parent, so the outcome is a number: 0
    // for a refusal, 1 for a connection that was let in, 2 for a failure of another kind.
    const int status = AsOtherUser([&] {
        try {
            std::make_shared<TestConnector>()->ConnectImpl(Name(), "", kModules);
            return 1;
        } catch (const ConnectFailed& e) {
            return std::string(e.what()).find("refused") != std::string::npos ? 0 : 2;
        }
    });
    ::chmod(Folder().c_str(), 0700);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(server->WaitForError("uid 65534 (pid", 5s)) << server->Errors();
    // The refusal was for the other user alone: a client of the server's own user is still served.
    EXPECT_TRUE(Connect()->Send(Request(1), true));
}

TEST_F(Transport, AnAllowedUserIsServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartServer({"--allow-uid", std::to_string(kNobody)});
    ::chmod(Folder().c_str(), 0711);
    ::chmod(Path().c_str(), 0666);
    // A program of its own: one made by fork alone could start no thread
    // under the thread sanitizer. It trusts this server of root's.
    const std::string name = Name();
    const int status = AsOtherUser([&] {
        ::execl(PEER_SERVER, PEER_SERVER, "--client", name.c_str(), "--trust-uid", "0", nullptr);
        return 4;
    });
    ::chmod(Folder().c_str(), 0700);
    EXPECT_EQ(status, 0);
}

// A server that accepts nobody fills its backlog; a connect to it must give
// up at the client's handshake timeout instead of waiting for a place.
TEST_F(Transport, AConnectToAServerWhoseBacklogIsFullGivesUpAtTheHandshakeTimeout) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The shortest backlog, and nothing calls accept, so a few connects fill it for good.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        // Without blocking, the connect that finds no place fails at once and so shows that the
        // queue is full. A blocking one would hang here.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool accepted =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Stored before the result is looked at, so the descriptor of the failed connect is closed
        // in the end too. The others have to stay open until the child is done, to keep the
        // backlog full.
        queued.push_back(fd);
        if (!accepted) {
            break;  // the backlog is full
        }
    }
    ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
    // In a child, so that a connect that never returns fails the test.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        TransportOptions options;
        // Far below the 30 s of the alarm. A connect that keeps to its timeout ends with a status,
        // and one that does not is killed by the signal, which WIFEXITED tells apart.
        options.handshakeTimeout = 300ms;
        const auto own = std::make_shared<TestConnector>();
        own->SetTransportOptions(options);
        try {
            own->ConnectImpl(Name(), "", kModules);
            ::_exit(1);
        } catch (const ConnectFailed& e) {
            ::_exit(std::string(e.what()).find("timed out") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (const int fd : queued) {
        ::close(fd);
    }
    ::close(listener);
    ::unlink(Path().c_str());
}

TEST(Addressing, ASocketPlantedByAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string base = Folder();
    const std::string folder = base + "/planted";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chown(folder.c_str(), kNobody, kNobody);
    ::chmod(Folder().c_str(), 0711);
    // Lets the planter say when its socket is listening. Were the connect tried sooner, it would
    // fail for want of a socket, not for want of trust.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t planter = ::fork();
    if (planter == 0) {
        ::setgid(kNobody);
        ::setuid(kNobody);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (folder + "/Planted").c_str(), sizeof address.sun_path - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        // Sent after listen, so the parent goes on with a socket that really can be reached. The
        // planter then sleeps until it is killed, because a dead listener would be refused for
        // another reason.
        [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    try {
        // Root connects to a socket of uid 65534. The connection itself would succeed, so it is
        // the check of the peer's user that has to stop it.
        std::make_shared<TestConnector>()->ConnectImpl("Planted", "", kModules);
        ADD_FAILURE() << "trusted a socket of uid 65534";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("does not trust"), std::string::npos) << e.what();
    }
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
    ::kill(planter, SIGKILL);
    ::waitpid(planter, nullptr, 0);
    ::unlink((folder + "/Planted").c_str());
    ::rmdir(folder.c_str());
    ::chmod(base.c_str(), 0700);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A folder under a parent that someone else could change is refused; one
// under a sticky parent (as /tmp) is fine.
struct Parent {
    const char* name;
    mode_t mode;
    bool otherOwner;  // needs root
    const char* why;  // empty: registered
};

void PrintTo(const Parent& c, std::ostream* out) {
    *out << c.name;
}

class FolderParents : public testing::TestWithParam<Parent> {};

TEST_P(FolderParents, AreCheckedEachOne) {
    const Parent& c = GetParam();
    if (c.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the parent to another user";
    }
    const std::string base = Folder();
    const std::string parent = base + "/" + c.name;
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ::chmod(parent.c_str(), c.mode);
    if (c.otherOwner) {
        ASSERT_EQ(::chown(parent.c_str(), kNobody, kNobody), 0);
    }
    // Two levels below the parent under test, so looking at the folder and the one right above it
    // would not find the fault. The message has to name the parent itself.
    const std::string folder = parent + "/deeper/run";
    // The level in between is private and in order. It leaves the parent as the one thing to
    // object to, and "run" as the one folder the registration has to make.
    ASSERT_EQ(::mkdir((parent + "/deeper").c_str(), 0700), 0);
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    vemtrace::Capture capture;
    if (std::string(c.why).empty()) {
        EXPECT_NO_THROW(
            connector->RegisterServerImpl("Parents", false, "Thing", &object, {}, kModules));
        connector->UnregisterServerImpl();
    } else {
        try {
            connector->RegisterServerImpl("Parents", false, "Thing", &object, {}, kModules);
            ADD_FAILURE() << "registered under an unsafe parent";
        } catch (const RegisterFailed& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.why), std::string::npos) << what;
            EXPECT_NE(what.find("is under \"" + parent + "\""), std::string::npos) << what;
        }
        EXPECT_EQ(capture.Entries().size(), 1u);
    }
    ::unlink((folder + "/.Parents.lock").c_str());
    ::rmdir(folder.c_str());
    ::rmdir((parent + "/deeper").c_str());
    ::rmdir(parent.c_str());
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
}

// Under a sticky parent others may add entries but cannot rename or remove this user's folder, so
// the path stays what was checked. That case has an empty reason and has to register.
INSTANTIATE_TEST_SUITE_P(
    Addressing, FolderParents,
    testing::Values(
        Parent{"everyone", 0777, false, "which group or others may write and which is not sticky"},
        Parent{"group", 0770, false, "which group or others may write and which is not sticky"},
        Parent{"others", 0755, true, "which belongs to uid 65534"},
        Parent{"sticky", 01777, false, ""}),
    [](const testing::TestParamInfo<Parent>& info) { return std::string(info.param.name); });

// Another user swaps the folder for a link to a folder of root's while a root
// server registers, again and again: registration is refused every time and
// nothing of root's changes, whether the parent is unsafe or sticky.
class FolderSwapped : public testing::TestWithParam<mode_t> {};

TEST_P(FolderSwapped, BetweenCheckAndUseChangesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string base = Folder();
    const std::string parent = base + "/swap";
    const std::string victim = base + "/victim";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ::chmod(parent.c_str(), GetParam());
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    // Bears the name the server's socket would have in this folder. A registration that followed
    // the link would replace it or change its mode or group.
    const std::string file = victim + "/Swapped";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(base.c_str(), 0711);
    // Both pipes signal by being closed, with no byte written. Every unused end has to be closed
    // on both sides, since a copy left open would hide the closing from the reader.
    int stop[2];
    int ready[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::close(stop[1]);
        ::close(ready[0]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(99);
        }
        const std::string run = parent + "/run";
        const std::string other = parent + "/other";
        ::mkdir(run.c_str(), 0700);
        // "run" starts as a real folder and "other" as the link to root's. Which name holds which
        // at the end depends on the last exchange, so the clean-up tries both unlink and rmdir on
        // each.
        [[maybe_unused]] const int linked = ::symlink(victim.c_str(), other.c_str());
        ::close(ready[1]);
        pollfd wait{stop[0], POLLIN, 0};
        // The exchange is a single step, so "run" exists at every moment, as a folder or as a
        // link. The loop ends when the parent closes its end of `stop`, or at the latest after
        // 2000000 rounds.
        for (int i = 0; i < 2000000 && ::poll(&wait, 1, 0) == 0; ++i) {
            ::renameat2(AT_FDCWD, run.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    char none = 0;
    // A read of 0 bytes is the end of the pipe: the swapper has closed its end after making both
    // entries. The parent had to close its own copy first, or this would wait for ever.
    ASSERT_EQ(::read(ready[0], &none, 1), 0);  // the swapper has begun
    ::close(ready[0]);
    ::setenv("IPC2_RUNTIME_DIR", (parent + "/run").c_str(), 1);
    TransportOptions options;
    options.allowedGroup = kNobody;  // a chown, were one to go astray, would show
    int refused = 0;
    {
        vemtrace::Capture capture;
        for (int i = 0; i < 200; ++i) {
            const auto connector = std::make_shared<TestConnector>();
            connector->SetTransportOptions(options);
            int object = 0;
            try {
                connector->RegisterServerImpl("Swapped", false, "Thing", &object, {}, kModules);
                // Reached only when a registration got through. It is undone so that the next
                // round starts alike, and the missing count makes the test fail afterwards.
                connector->UnregisterServerImpl();
            } catch (const RegisterFailed&) {
                ++refused;
            }
        }
    }
    ::close(stop[1]);
    ::waitpid(swapper, nullptr, 0);
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
    // Both states have to be refused: the real folder belongs to another user, and the link is no
    // folder of the server's own. One success in 200 would mean that the swap slipped in between
    // check and use.
    EXPECT_EQ(refused, 200);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    struct stat lock {};
    // The lock file is a trace of its own: it would show that a registration had worked inside
    // root's folder even if the file there was left alone.
    EXPECT_NE(::lstat((victim + "/.Swapped.lock").c_str(), &lock), 0);
    ::unlink(file.c_str());
    ::rmdir(victim.c_str());
    ::unlink((parent + "/other").c_str());
    ::unlink((parent + "/run").c_str());
    ::rmdir((parent + "/other").c_str());
    ::rmdir((parent + "/run").c_str());
    ::rmdir(parent.c_str());
    ::chmod(base.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Addressing, FolderSwapped, testing::Values(0777, 01777),
                         [](const testing::TestParamInfo<mode_t>& info) {
                             return std::string(info.param == 0777 ? "unsafe" : "sticky");
                         });

// The socket file removed, replaced by a dead socket, or its folder moved
// away: the server holding the name publishes it again, and says so.
struct Lost {
    const char* name;
    // A plain function pointer, so the lambdas of the cases can capture nothing. They get both
    // paths and use the one they need.
    void (*lose)(const std::string& folder, const std::string& path);
};

void PrintTo(const Lost& c, std::ostream* out) {
    *out << c.name;
}

class LostSocket : public Transport, public testing::WithParamInterface<Lost> {};

TEST_P(LostSocket, IsPublishedAgain) {
    const std::string base = Folder();
    // A folder just for this test, as one case moves it away whole. Doing that to the common
    // folder would disturb the other tests.
    const std::string folder = base + "/own";
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    // The folder is set twice: above for the clients in this process, here for the server.
    server = std::make_unique<ChildProcess>(PEER_SERVER, std::vector<std::string>{Name()},
                                            std::vector<std::string>{"IPC2_RUNTIME_DIR=" + folder});
    ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    const std::string path = folder + "/" + Name();
    // Done after "ready", so the server has published its socket and has to find the loss by
    // itself.
    GetParam().lose(folder, path);
    EXPECT_TRUE(server->WaitForError("was removed or replaced; it is published again", 10s))
        << server->Errors();
    const auto connection = Connect();
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {9}), true)), Bytes{9});
    EXPECT_EQ(server->Stop(), 0);
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
    // The ".away" folder exists only in the case that moves it, and the server has then made the
    // first one again. Calls that find nothing to remove fail without effect.
    for (const std::string& dir : {folder, folder + ".away"}) {
        ::unlink((dir + "/" + Name()).c_str());
        ::unlink((dir + "/." + Name() + ".lock").c_str());
        ::rmdir(dir.c_str());
    }
}

// "replaced" leaves a socket file at the path, so the server cannot go by the mere existence of
// the file. In "folder_moved" the folder is missing as well and has to be made anew.
INSTANTIATE_TEST_SUITE_P(
    Addressing, LostSocket,
    testing::Values(Lost{"removed", [](const std::string&,
                                       const std::string& path) { ::unlink(path.c_str()); }},
                    Lost{"replaced",
                         [](const std::string&, const std::string& path) {
                             ::unlink(path.c_str());
                             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                             sockaddr_un address{};
                             address.sun_family = AF_UNIX;
                             std::strncpy(address.sun_path, path.c_str(),
                                          sizeof address.sun_path - 1);
                             ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                             ::close(fd);  // bound, never listened on
                         }},
                    Lost{"folder_moved",
                         [](const std::string& folder, const std::string&) {
                             ::rename(folder.c_str(), (folder + ".away").c_str());
                         }}),
    [](const testing::TestParamInfo<Lost>& info) { return std::string(info.param.name); });

// Without either variable the folder is /tmp/ipc2-<uid>, which another user
// can make first: registration is refused with the remedy named.
TEST(Addressing, AFallbackFolderTakenByAnotherUserIsRefusedNamingTheRemedy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    // The fallback folder of the user who registers below: "/tmp/ipc2-65534".
    const std::string taken = "/tmp/ipc2-" + std::to_string(kNobody);
    struct stat info {};
    // What is there already does not belong to the test, which would otherwise remove it at the
    // end.
    if (::lstat(taken.c_str(), &info) == 0) {
        GTEST_SKIP() << taken << " exists already";
    }
    // Uid 65533, a third user beside root and the one who registers. AsOtherUser switches to
    // kNobody alone, so this child is made by hand.
    const uid_t squatter = kNobody - 1;
    const pid_t first = ::fork();
    if (first == 0) {
        ::_exit(::setgid(squatter) == 0 && ::setuid(squatter) == 0 &&
                        ::mkdir(taken.c_str(), 0700) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The variables are unset in the child, so this process keeps its own folder. 0 means refused
    // with both the owner and the remedy in the message, 1 registered all the same, 2 refused with
    // other words.
    const int registered = AsOtherUser([] {
        ::unsetenv("IPC2_RUNTIME_DIR");
        ::unsetenv("XDG_RUNTIME_DIR");
        vemtrace::Capture capture;
        int object = 0;
        try {
            std::make_shared<TestConnector>()->RegisterServerImpl("Fallback", false, "Thing",
                                                                  &object, {}, kModules);
            return 1;
        } catch (const RegisterFailed& e) {
            const std::string what = e.what();
            return what.find("belongs to uid 65533") != std::string::npos &&
                           what.find("setting XDG_RUNTIME_DIR or IPC2_RUNTIME_DIR") !=
                               std::string::npos
                       ? 0
                       : 2;
        }
    });
    ::rmdir(taken.c_str());
    EXPECT_EQ(registered, 0);
}

// Handshakes dropped to make room for newer ones are reported a few times per
// uid, then summed up, like refusals at the accept.
TEST_F(Transport, HandshakesDroppedToMakeRoomAreReportedAFewAtATime) {
    StartServer({"--pending", "1", "--handshake-ms", "20000"});
    constexpr int kPeers = 12;  // each one's arrival drops the one before
    std::vector<int> peers;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = specdbi_test::RawUnixConnect(Path());
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        // The welcome: admitted, so the one before it has been dropped.
        pollfd welcome{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&welcome, 1, 10000), 1) << i;
    }
    for (const int fd : peers) {
        ::close(fd);
    }
    EXPECT_EQ(server->Stop(), 0) << server->Errors();
    const std::string errors = server->Errors();
    EXPECT_EQ(server->CountErrors("[IPC2] WARNING ipc2:"), 6) << errors;  // five and the summary
    EXPECT_EQ(server->CountErrors("to make room for a newer one"), 5) << errors;
    EXPECT_EQ(server->CountErrors("Left out " + std::to_string(kPeers - 1 - 5) +
                                  " more reports of clients of \"" + Name() + "\" from uid " +
                                  std::to_string(::geteuid()) + " (made room) within 10 s"),
              1)
        << errors;
    EXPECT_EQ(errors.find("FATAL"), std::string::npos) << errors;
}

// What the runtime reports of a refused or dropped peer reaches the trace
// service as a warning, never as a fatal report.
TEST(Addressing, RefusedPeersAreWarningsOfTheTraceService) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* report;
    };
    const Case cases[] = {
        {"not a handshake",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/'},
         "what it sent is not a handshake"},
        {"another checksum", Hello("BEEF"), "its protocol checksum BEEF differs from CAFE"},
        {"a watcher", Hello("CAFE", "\x01ipc2-watcher"), "Refused the watcher"},
    };
    const auto connector = std::make_shared<TestConnector>();
    connector->SetProtocolChecksum("CAFE");
    int object = 0;
    connector->RegisterServerImpl("Warned", false, "Thing", &object, {}, kModules);
    SetWatchersAllowed(false);
    for (const Case& c : cases) {
        vemtrace::Capture capture;
        const int fd = specdbi_test::RawUnixConnect(Folder() + "/Warned");
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()))
            << c.name;
        char buffer[256];
        pollfd closed{fd, POLLIN, 0};
        while (::poll(&closed, 1, 10000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
        const auto entries = capture.Entries();
        const auto report = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.message.find(c.report) != std::string::npos;
        });
        ASSERT_NE(report, entries.end()) << c.name;
        EXPECT_TRUE(report->warning) << c.name;
        EXPECT_FALSE(report->fatal) << c.name;
        EXPECT_EQ(report->kind, 0) << c.name;
        EXPECT_EQ(report->code, 0) << c.name;
        EXPECT_EQ(report->component, "IPC2") << c.name;
        EXPECT_EQ(report->unit, "ipc2") << c.name;
    }
    SetWatchersAllowed(true);
    connector->UnregisterServerImpl();
    ::unlink((Folder() + "/.Warned.lock").c_str());
}

// A folder whose path goes through a link is as safe as the link: one that
// another user owns (in a sticky shared folder, where that user may point it
// elsewhere at any time) is refused by name; one of the user's own is walked.
struct LinkOnTheWay {
    const char* name;
    uid_t owner;      // of the link; 0 stands for this process's own uid
    const char* why;  // empty: registered
};

void PrintTo(const LinkOnTheWay& c, std::ostream* out) {
    *out << c.name;
}

class LinksOnTheWay : public testing::TestWithParam<LinkOnTheWay> {};

TEST_P(LinksOnTheWay, AreCheckedLikeEveryParent) {
    const LinkOnTheWay& c = GetParam();
    if (c.owner != 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the link to another user";
    }
    const std::string base = Folder();
    const std::string shared = base + "/shared";
    const std::string target = base + "/target";
    const std::string link = shared + "/link";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ::chmod(shared.c_str(), 01777);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    if (c.owner != 0) {
        ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
    }
    const std::string folder = link + "/run";
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    if (std::string(c.why).empty()) {
        EXPECT_NO_THROW(
            connector->RegisterServerImpl("Linked", false, "Thing", &object, {}, kModules));
        struct stat info {};
        EXPECT_EQ(::lstat((target + "/run/Linked").c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        connector->UnregisterServerImpl();
    } else {
        vemtrace::Capture capture;
        try {
            connector->RegisterServerImpl("Linked", false, "Thing", &object, {}, kModules);
            ADD_FAILURE() << "registered through a link of uid " << c.owner;
        } catch (const RegisterFailed& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("is reached through the link \"" + link + "\", " + c.why),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(capture.Entries().size(), 1u);
        struct stat info {};
        EXPECT_NE(::lstat((target + "/run").c_str(), &info), 0);  // nothing made there
    }
    ::unlink((target + "/run/.Linked.lock").c_str());
    ::rmdir((target + "/run").c_str());
    ::unlink(link.c_str());
    ::rmdir(shared.c_str());
    ::rmdir(target.c_str());
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, LinksOnTheWay,
    testing::Values(LinkOnTheWay{"ownlink", 0, ""},
                    LinkOnTheWay{"linkofanotheruser", kNobody, "which belongs to uid 65534"}),
    [](const testing::TestParamInfo<LinkOnTheWay>& info) { return std::string(info.param.name); });

// IPC2_TRUSTED_SERVER_UIDS makes a client trust a server of another uid (by
// number or user name), for watchers as for clients; without it, or with an
// entry that is neither, the connect fails, saying which.
TEST(Addressing, TrustedServerUidsFromTheEnvironmentReachAServerOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string base = Folder();
    const std::string folder = base + "/theirs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ::chmod(base.c_str(), 0711);
    int stop[2];
    int ready[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(stop[1]);
        ::close(ready[0]);
        ::alarm(60);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(99);
        }
        ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
        const auto theirs = std::make_shared<TestConnector>();
        int object = 0;
        try {
            theirs->RegisterServerImpl("Theirs", false, "Thing", &object, {}, kModules);
        } catch (const std::exception&) {
            ::_exit(98);
        }
        [[maybe_unused]] const auto said = ::write(ready[1], "r", 1);
        char none = 0;
        [[maybe_unused]] const auto ended = ::read(stop[0], &none, 1);  // until the test ends
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);

    struct Case {
        const char* value;    // nullptr: unset
        const char* refusal;  // empty: connected
    };
    const Case cases[] = {
        {nullptr, "served by uid 65534"},
        {"", "served by uid 65534"},
        {"0,1", "served by uid 65534"},
        {"65534", ""},
        {"1,65534", ""},
        {"nobody", ""},
        {"65534x", "IPC2_TRUSTED_SERVER_UIDS holds \"65534x\", which is neither a uid"},
        {"65534,", "IPC2_TRUSTED_SERVER_UIDS holds \"\", which is neither a uid"},
        {"4294967295", "IPC2_TRUSTED_SERVER_UIDS holds \"4294967295\""},
        {"no-such-user-here,65534", "IPC2_TRUSTED_SERVER_UIDS holds \"no-such-user-here\""},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value != nullptr ? c.value : "(unset)";
        if (c.value != nullptr) {
            ::setenv("IPC2_TRUSTED_SERVER_UIDS", c.value, 1);
        } else {
            ::unsetenv("IPC2_TRUSTED_SERVER_UIDS");
        }
        vemtrace::Capture capture;
        try {
            const auto connection =
                std::make_shared<TestConnector>()->ConnectImpl("Theirs", "", kModules);
            EXPECT_TRUE(std::string(c.refusal).empty()) << shown << ": connected";
            EXPECT_NE(connection, nullptr) << shown;
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
                << shown << ": " << e.what();
            EXPECT_FALSE(std::string(c.refusal).empty()) << shown << ": " << e.what();
        }
    }
    // A watcher attaches through the same connect.
    const auto attaches = [] {
        try {
            return Watcher::Attach("Theirs") != nullptr;
        } catch (const ConnectFailed&) {
            return false;
        }
    };
    ::setenv("IPC2_TRUSTED_SERVER_UIDS", "nobody", 1);
    EXPECT_TRUE(attaches());
    ::unsetenv("IPC2_TRUSTED_SERVER_UIDS");
    EXPECT_FALSE(attaches());

    ::close(stop[1]);
    ::waitpid(other, nullptr, 0);
    ::close(ready[0]);
    ::unlink((folder + "/Theirs").c_str());
    ::unlink((folder + "/.Theirs.lock").c_str());
    ::rmdir(folder.c_str());
    ::chmod(base.c_str(), 0700);
    ::setenv("IPC2_RUNTIME_DIR", base.c_str(), 1);
}

}  // namespace

namespace {

// The kind of the next frame from `fd`, its payload read and dropped; -1
// when none comes within 10 s or the stream ends.
int ReadFrameKind(int fd) {
    const auto readExactly = [fd](std::uint8_t* into, std::size_t n) {
        return specdbi_test::ReceiveExactly(fd, into, n, 10000);
    };
    std::uint8_t header[9];
    if (!readExactly(header, sizeof header)) {
        return -1;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header, 4);
    std::vector<std::uint8_t> payload(std::min<std::uint32_t>(length, 64 * 1024));
    if (length > payload.size() || !readExactly(payload.data(), payload.size())) {
        return -1;
    }
    return header[8];
}

// A watcher attached by hand that then asks for nothing: its descriptor once
// the server said ready, or -1 when it refused (or said nothing).
int IdleWatcher(const std::string& path) {
    const int fd = specdbi_test::RawUnixConnect(path);
    if (fd < 0) {
        return -1;
    }
    const Bytes hello = Hello("", "\x01ipc2-watcher");
    if (ReadFrameKind(fd) != 1 ||
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(hello.size()) ||
        ReadFrameKind(fd) != 3) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the server has closed `fd` (within `wait`).
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
    pollfd ended{fd, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(wait.count())) != 1) {
        return false;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A server of the first transport version and of the first kinds of watch
// requests, played by hand on the test's socket: it welcomes at version 1,
// fails the named kinds as such a server does (kFailed), and answers kStats
// with one operation and kEvents with none. It keeps the hello it got and the
// kind of each request.
class FirstVersionServer {
  public:
    explicit FirstVersionServer(std::string path) : path_(std::move(path)) {
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listening_ < 0 || path_.size() >= sizeof address.sun_path) {
            return;
        }
        std::memcpy(address.sun_path, path_.c_str(), path_.size());
        ::unlink(path_.c_str());
        if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 1) != 0) {
            return;
        }
        listening = true;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FirstVersionServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listening_ >= 0) {
            ::close(listening_);
        }
        ::unlink(path_.c_str());
    }
    // Once the watcher is gone.
    void Join() { thread_.join(); }

    bool listening = false;
    Bytes hello;
    std::vector<int> asked;

  private:
    // Reads one frame within 10 s: its kind, call id and payload (at most 4 KiB).
    static bool Read(int fd, std::uint8_t& kind, std::uint32_t& callId, Bytes& payload) {
        std::uint8_t header[9];
        if (!specdbi_test::ReceiveExactly(fd, header, sizeof header, 10000)) {
            return false;
        }
        const std::uint32_t length = wire::GetU32(header);
        callId = wire::GetU32(header + 4);
        kind = header[8];
        if (length > 4096) {
            return false;
        }
        payload.resize(length);
        return specdbi_test::ReceiveExactly(fd, payload.data(), length, 10000);
    }
    static bool Write(int fd, std::uint8_t kind, std::uint32_t callId, const Bytes& payload) {
        wire::Writer frame;
        frame.Int(static_cast<std::uint32_t>(payload.size()));
        frame.Int(callId);
        frame.Int(kind);
        frame.Raw(payload.data(), payload.size());
        const Bytes& bytes = frame.Bytes();
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void Serve() {
        pollfd coming{listening_, POLLIN, 0};
        if (::poll(&coming, 1, 20000) != 1) {
            return;
        }
        const int fd = ::accept(listening_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        wire::Writer welcome;
        welcome.Raw("ipc2", 4);
        welcome.Int(std::uint32_t{1});
        welcome.Text("");
        welcome.Int(std::uint32_t{1});
        welcome.Text("test");
        std::uint8_t kind = 0;
        std::uint32_t callId = 0;
        if (Write(fd, 1, 0, welcome.Bytes()) && Read(fd, kind, callId, hello) && kind == 2 &&
            Write(fd, 3, 0, {})) {
            // Requests until the watcher goes (a bounded number).
            Bytes request;
            for (int i = 0; i < 16 && Read(fd, kind, callId, request) && !request.empty(); ++i) {
                asked.push_back(request[0]);
                wire::Writer reply;
                if (request[0] == 3) {
                    reply.Int(std::int64_t{1});   // started
                    reply.Int(std::uint64_t{0});  // connections now
                    reply.Int(std::uint64_t{4});  // in total
                    reply.Int(std::uint32_t{1});  // one operation: method 2, called once
                    reply.Int(std::int32_t{2});
                    for (const std::uint64_t figure : {1, 0, 9, 5, 7, 7, 7}) {
                        reply.Int(figure);
                    }
                    reply.Int(std::uint32_t{0});  // no connection open
                } else if (request[0] == 2) {
                    reply.Int(std::uint32_t{0});  // no event
                }
                if (!Write(fd, request[0] == 2 || request[0] == 3 ? 7 : 8, callId, reply.Bytes())) {
                    break;
                }
            }
        }
        ::close(fd);
    }

    std::string path_;
    int listening_ = -1;
    std::thread thread_;
};

// A watcher says hello to a server of the first version in that version's
// terms (its role in its connect text), which such a server understands. A
// watcher of the first version is IdleWatcher's, above.
TEST_F(Transport, AWatcherSaysHelloAtTheVersionOfAServerOfTheFirst) {
    FirstVersionServer server(Path());
    ASSERT_TRUE(server.listening);
    try {
        const auto watcher = Watcher::Attach(Name());
        EXPECT_NE(watcher, nullptr);
    } catch (const ConnectFailed& e) {
        ADD_FAILURE() << e.what();
    }
    server.Join();
    wire::Writer said;
    said.Raw("ipc2", 4);
    said.Int(std::uint32_t{1});
    said.Text("");
    said.Text("\x01ipc2-watcher");
    said.Int(std::uint32_t{0});
    EXPECT_EQ(server.hello, said.Bytes());
}

// Against a server of the first kinds of watch requests, the watcher asks
// the named kind once, is failed, and asks the first kinds from then on.
TEST_F(Transport, AWatcherFallsBackToTheFirstKindsOfAServerOfThem) {
    FirstVersionServer server(Path());
    ASSERT_TRUE(server.listening);
    {
        const auto watcher = Watcher::Attach(Name());
        WatchStats stats;
        ASSERT_TRUE(watcher->Stats(stats));
        ASSERT_EQ(stats.operations.size(), 1u);
        EXPECT_EQ(stats.operations[0].methodId, 2);
        EXPECT_EQ(stats.operations[0].count, 1u);
        EXPECT_EQ(stats.connectionsTotal, 4u);
        std::vector<WatchEvent> events;
        EXPECT_TRUE(watcher->Next(events, 0ms));
        EXPECT_TRUE(events.empty());
    }
    server.Join();
    EXPECT_EQ(server.asked, (std::vector<int>{5, 3, 2}));
}

// Watchers that attach and never ask hold at most their source's share of
// the places, and only until another watcher comes after kWatcherIdle: then
// they are dropped, with a report, and the newcomer is admitted.
TEST_F(Transport, IdleWatchersOfOneUidLockNobodyOutForLong) {
    StartServer();
    std::vector<int> held;
    for (std::size_t i = 0; i < kWatcherShare; ++i) {
        held.push_back(IdleWatcher(Path()));
        ASSERT_GE(held.back(), 0) << i << "\n" << server->Errors();
    }
    const std::string uid = "uid " + std::to_string(::geteuid());
    // One more of the same uid is refused while they are fresh...
    EXPECT_LT(IdleWatcher(Path()), 0);
    EXPECT_TRUE(server->WaitForError(
        "the server has " + std::to_string(kWatcherShare) + " watchers of " + uid, 10s))
        << server->Errors();
    // ...and admitted once they have been idle for long enough.
    std::unique_ptr<Watcher> watcher;
    const auto until = std::chrono::steady_clock::now() + kWatcherIdle + 30s;
    while (!watcher && std::chrono::steady_clock::now() < until) {
        try {
            watcher = Watcher::Attach(Name());
        } catch (const ConnectFailed&) {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_NE(watcher, nullptr) << server->Errors();
    WatchServerInfo info;
    ASSERT_TRUE(watcher->Info(info));
    EXPECT_EQ(info.watchers, 1u);
    for (const int fd : held) {
        EXPECT_TRUE(ClosedByServer(fd, 10s));
        ::close(fd);
    }
    // Reports reach standard error apart from the server's answers: waited for.
    EXPECT_TRUE(
        server->WaitForError("Dropped the watcher " + uid, 10s, static_cast<int>(kWatcherShare)));
    EXPECT_EQ(server->CountErrors("Dropped the watcher " + uid), static_cast<int>(kWatcherShare))
        << server->Errors();
}

// Idle watchers of another uid take no place from the server's own.
TEST_F(Transport, IdleWatchersOfAnotherUidLeaveRoomForTheServersOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartServer({"--allow-uid", std::to_string(kNobody), "--per-uid", "16"});
    ::chmod(Folder().c_str(), 0711);
    ::chmod(Path().c_str(), 0666);
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(held[0]);
        ::close(release[1]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(99);
        }
        // Four try; each that got in is held until the parent is done.
        char admitted = 0;
        for (std::size_t i = 0; i < kMaxWatchers; ++i) {
            admitted = static_cast<char>(admitted + (IdleWatcher(Path()) >= 0 ? 1 : 0));
        }
        [[maybe_unused]] const auto told = ::write(held[1], &admitted, 1);
        char done = 0;
        [[maybe_unused]] const auto waited = ::read(release[0], &done, 1);
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char admitted = 0;
    pollfd told{held[0], POLLIN, 0};
    const bool heard = ::poll(&told, 1, 30000) == 1 && ::read(held[0], &admitted, 1) == 1;
    std::unique_ptr<Watcher> watcher;
    std::string refusal;
    try {
        watcher = Watcher::Attach(Name());
    } catch (const ConnectFailed& e) {
        refusal = e.what();
    }
    WatchServerInfo info;
    const bool answered = watcher && watcher->Info(info);
    watcher.reset();
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(held[0]);
    ::chmod(Folder().c_str(), 0700);
    ASSERT_TRUE(heard);
    EXPECT_EQ(static_cast<std::size_t>(admitted), kWatcherShare);
    EXPECT_TRUE(answered) << refusal << "\n" << server->Errors();
    EXPECT_EQ(info.watchers, kWatcherShare + 1);
}

// Stops (SIGSTOP) or resumes (SIGCONT) `process`, and waits until the kernel
// says it is so: the signal is delivered after kill returns.
void StopOrResume(ChildProcess& process, bool stop) {
    process.Kill(stop ? SIGSTOP : SIGCONT);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(process.Pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto at = all.rfind(") ");
        if (at != std::string::npos && at + 2 < all.size() && (all[at + 2] == 'T') == stop) {
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the process did not " << (stop ? "stop" : "resume");
}

// A server that stops answering (stopped here) ends a watcher's request at
// its deadline, and the watcher's end (EndBy) bounds it sooner.
TEST_F(Transport, AWatchersRequestsEndAtTheirDeadlineWhenTheServerStops) {
    server = std::make_unique<ChildProcess>(PEER_SERVER, std::vector<std::string>{Name()},
                                            std::vector<std::string>{}, true);
    ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    struct Case {
        const char* what;
        std::function<bool(Watcher&)> ask;
    };
    const Case cases[] = {
        {"info",
         [](Watcher& w) {
             WatchServerInfo info;
             return w.Info(info);
         }},
        {"stats",
         [](Watcher& w) {
             WatchStats stats;
             return w.Stats(stats);
         }},
        {"next",
         [](Watcher& w) {
             std::vector<WatchEvent> events;
             return w.Next(events, 200ms);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransportOptions options;
        options.callDeadline = 500ms;
        const auto watcher = Watcher::Attach(Name(), options);
        ASSERT_TRUE(c.ask(*watcher));
        StopOrResume(*server, true);
        EXPECT_FALSE(c.ask(*watcher));
        EXPECT_EQ(LastSendError(), SendError::kDeadlinePassed);
        EXPECT_FALSE(c.ask(*watcher));  // its connection is closed
        StopOrResume(*server, false);
    }
    // Without a deadline of the caller's, the watcher's own (kWatchReplyDeadline).
    {
        const auto watcher = Watcher::Attach(Name());
        StopOrResume(*server, true);
        WatchStats stats;
        EXPECT_FALSE(watcher->Stats(stats));
        EXPECT_EQ(LastSendError(), SendError::kDeadlinePassed);
        StopOrResume(*server, false);
    }
    // The watcher's end (EndBy) comes before its deadline.
    const auto watcher = Watcher::Attach(Name());
    StopOrResume(*server, true);
    watcher->EndBy(std::chrono::steady_clock::now() + 300ms);
    std::vector<WatchEvent> events;
    EXPECT_FALSE(watcher->Next(events, 1000ms));
    EXPECT_EQ(LastSendError(), SendError::kDeadlinePassed);
    StopOrResume(*server, false);
}

}  // namespace
