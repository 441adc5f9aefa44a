// The in-process transport: registry, connection pairs, delivery, failures at
// the server boundary and the release of stubs when a pair closes.

#include <ipc2/ipc2.h>
#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "doubles.h"

namespace {

using namespace trevik::proglibs::ipc2;
using ipc2_test::Behaviour;
using ipc2_test::BytesOf;
using ipc2_test::ScriptStubFactory;
using Bytes = std::vector<std::uint8_t>;

// Both registration and connecting pass this list, and a name's place in it, counted from one, is
// its module id: "specdbi" gets 1, while a name not listed gets 0.
const std::vector<std::string> kModules = {"specdbi"};

// Republishes the inherited calls the tests need and records the connection events, so a test can
// reach the server half of a pair that it otherwise sees only from the client.
class TestConnector : public Connector {
  public:
    using Connector::ConnectImpl;
    using Connector::RegisterServerImpl;
    using Connector::SetProtocolChecksum;
    using Connector::UnregisterServerImpl;

    // The handler passed in is the server half of the new pair, which is how tests get at it
    // without sending a request first.
    void ClientConnected(std::shared_ptr<ConnectionHandler> connection) override {
        lastServerSide = connection;
        ++connected;
    }
    void Disconnected(std::shared_ptr<ConnectionHandler>) override { ++disconnected; }

    // Held weakly so that the connector never prolongs a pair's life. With an owning pointer here,
    // the test that drops the client could never see the server side expire.
    std::weak_ptr<ConnectionHandler> lastServerSide;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

// Builds a message as a stub call expects it: four bytes of object id, then the payload. Six
// payload bytes therefore give a stream of ten. The id is a plain integer, so it is encoded
// without a connection.
std::shared_ptr<ByteStream> Request(std::int32_t objectId, const Bytes& rest = {0, 0, 0, 0, 0}) {
    auto stream = std::make_shared<ByteStream>(4 + rest.size());
    IntMarshaller::Encode(stream, objectId, nullptr);
    stream->Write(rest.data(), rest.size());
    return stream;
}

std::shared_ptr<ByteStream> Reply(const Bytes& bytes) {
    auto reply = std::make_shared<ByteStream>(bytes.size());
    reply->Write(bytes.data(), bytes.size());
    return reply;
}

// Each test registers under a name of its own, and withdraws it at the end.
class InProcess : public testing::Test {
  protected:
    // Without an explicit object the fixture's own member is registered. Registering again under
    // the same name replaces the earlier entry for later connections.
    void Register(const StubFactory& factory, void* object = nullptr) {
        connector->RegisterServerImpl(Name(), false, "Thing", object ? object : &implementation,
                                      factory, kModules);
    }
    std::shared_ptr<ConnectionHandler> Connect() {
        return connector->ConnectImpl(Name(), "", kModules);
    }
    // Derived from the running test, so calls within one test agree on the name, as in
    // "TEST.ConcurrentSendsOnOneConnection", and differ from those of its neighbours in the
    // fixture.
    static std::string Name() {
        return std::string("TEST.") + testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Runs even when an ASSERT has left the test early. Tests that have already withdrawn their
    // registration rely on a repeated withdrawal doing nothing.
    void TearDown() override { connector->UnregisterServerImpl(); }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    // Serves only as an address to register and compare; its value is never used.
    int implementation = 0;
};

TEST_F(InProcess, ConnectWithoutRegistrationThrows) {
    // Caught by hand rather than with EXPECT_THROW because the message matters too: it has to say
    // which name was not found.
    try {
        Connect();
        FAIL() << "connected to nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(Name()), std::string::npos) << e.what();
    }
    // A name that was registered and then withdrawn must be as unknown as one never seen.
    Register(ScriptStubFactory());
    connector->UnregisterServerImpl();
    connector->UnregisterServerImpl();  // nothing left to withdraw
    EXPECT_THROW(Connect(), ConnectFailed);
}

TEST_F(InProcess, RootRequestReachesTheRegisteredObjectAndTheReplyComesBack) {
    Bytes seen;
    std::shared_ptr<ByteStream> serverReply;
    int rootsMade = 0;
    void* madeFor = nullptr;
    std::int32_t madeWithId = -1;
    bool madeOnServerSide = false;
    // By the time a behaviour runs, the object id has been read off the request, so what remains
    // is the payload alone.
    const Behaviour echo = [&](std::shared_ptr<ByteStream> request,
                               std::shared_ptr<ConnectionHandler> connection) {
        EXPECT_TRUE(connection->IsServer());
        const std::size_t rest = request->Remaining();
        const std::uint8_t* bytes = request->Read(rest);
        // Read hands back a pointer to bytes, so they are copied out here to be compared after the
        // request is gone.
        seen.assign(bytes, bytes + rest);
        // Keeping this second reference is deliberate: a reply still held on the server side has
        // to cross as a copy, which the pointer comparison below checks.
        serverReply = Reply({0xAA, 0xBB});
        return serverReply;
    };
    // Wraps the scripted factory to record what it was called with, then delegates to it for the
    // actual stub.
    Register([&](void* object, std::int32_t id, std::shared_ptr<ConnectionHandler> connection) {
        ++rootsMade;
        madeFor = object;
        madeWithId = id;
        madeOnServerSide = connection->IsServer();
        return ScriptStubFactory(echo)(object, id, connection);
    });

    auto client = Connect();
    EXPECT_FALSE(client->IsServer());
    EXPECT_EQ(rootsMade, 0);  // made on the first request for it

    auto request = Request(0, {0x00, 0x03, 0x00, 0x00, 0x00, 0x7F});
    // Passed without std::move, so the test still owns the request and the server must read from a
    // copy. Its ten bytes, four of id and six of payload, are still unread afterwards.
    auto reply = client->Send(request, true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(seen, (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x7F}));  // everything after the id
    EXPECT_EQ(BytesOf(*reply), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(reply->Remaining(), 2u);
    EXPECT_NE(reply, serverReply);         // a copy, not the server's stream
    EXPECT_EQ(request->Remaining(), 10u);  // the client's request was not consumed

    // A second request for object 0 must find the stub made by the first, so the factory count
    // stays at 1.
    client->Send(Request(0), true);
    EXPECT_EQ(rootsMade, 1);
    EXPECT_EQ(madeFor, &implementation);
    EXPECT_EQ(madeWithId, 0);
    EXPECT_TRUE(madeOnServerSide);
    EXPECT_EQ(connector->connected.load(), 1);
}

// A message its sender gave up crosses as it is (no copy, no allocation); one
// that is still held elsewhere, or was partly read, crosses as a copy of
// every byte it holds.
TEST_F(InProcess, MessagesGivenUpPassAsTheyAreOthersAsCopies) {
    // Raw pointers, used only to compare addresses. Shared pointers would count as holding the
    // messages elsewhere and so force the copies this test wants to see avoided.
    const ByteStream* seenRequest = nullptr;
    const ByteStream* madeReply = nullptr;
    bool echo = false;
    Register(ScriptStubFactory(
        [&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
            seenRequest = request.get();
            if (echo) {
                return request;  // read past the object id already
            }
            auto reply = Reply({0x01, 0x02, 0x03});
            madeReply = reply.get();
            return reply;
        }));
    auto client = Connect();

    auto request = Request(0);
    const ByteStream* sent = request.get();
    // The move gives up the only reference, so the stub should see the very same stream object.
    const auto reply = client->Send(std::move(request), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(seenRequest, sent);
    EXPECT_EQ(reply.get(), madeReply);
    EXPECT_EQ(BytesOf(*reply), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(reply->Remaining(), 3u);

    echo = true;
    // The expected echo is all nine bytes, the four of the id included, although the server had
    // read past those before returning the stream.
    const Bytes whole = BytesOf(*Request(0, {0x00, 0x05, 0x00, 0x00, 0x00}));
    const auto echoed = client->Send(Request(0, {0x00, 0x05, 0x00, 0x00, 0x00}), true);
    ASSERT_NE(echoed, nullptr);
    EXPECT_NE(echoed.get(), seenRequest);
    EXPECT_EQ(BytesOf(*echoed), whole);
    // The copy starts unread, whatever the read position of the stream it was made from.
    EXPECT_EQ(echoed->Remaining(), whole.size());
}

TEST_F(InProcess, TheRootStubIsKeptUnderTheObjectItServes) {
    // A factory that serves another object than the registered address, as a
    // connector does after re-registering: the root stub must be found under
    // the object it serves, not under the (possibly released) registered one.
    int served = 0;
    std::shared_ptr<ConnectionHandler> serverSide;
    Register([&](void*, std::int32_t id, std::shared_ptr<ConnectionHandler> connection) {
        serverSide = connection;
        // Ignores the registered address and binds the stub to another object, which makes the two
        // possible lookup keys differ.
        return ScriptStubFactory()(&served, id, connection);
    });
    auto client = Connect();
    client->Send(Request(0), true);
    ASSERT_NE(serverSide, nullptr);

    // A failed lookup would call the factory, so one that throws turns a second root stub into a
    // visible failure.
    const StubFactory mustNotBeCalled =
        [](void*, std::int32_t, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
        throw std::logic_error("made a second stub for the root");
    };
    EXPECT_EQ(serverSide->GetOrCreateStub(&served, "Thing", mustNotBeCalled)->GetObjectId(), 0);
    // The registered address has no stub of its own here, so asking for it makes a new one, whose
    // id cannot be the root's 0.
    const auto other = serverSide->GetOrCreateStub(&implementation, "Thing", ScriptStubFactory());
    EXPECT_NE(other->GetObjectId(), 0);
    // Lets go of the owning reference before the client is destroyed, so that this variable does
    // not keep the server side alive past its pair.
    serverSide.reset();
}

TEST_F(InProcess, ModuleIdsAreStableNonzeroBytesOnBothSides) {
    Register(ScriptStubFactory());
    auto client = Connect();
    auto server = connector->lastServerSide.lock();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->IsServer());
    for (ConnectionHandler* side : {client.get(), server.get()}) {
        // Asked twice on each side, since a lookup must not hand out a fresh id each time.
        EXPECT_EQ(side->GetModuleId("specdbi"), 1);
        EXPECT_EQ(side->GetModuleId("specdbi"), 1);
        EXPECT_EQ(side->GetModuleId("other"), 0);
    }
}

TEST_F(InProcess, StubsMadeByTheServerAreReachableByTheirIds) {
    int other = 0;
    std::atomic<int> otherCalls{0};
    const StubFactory otherFactory =
        ScriptStubFactory([&](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
            ++otherCalls;
            return Reply({0x01});
        });
    // The root hands out a reference: a stub for `other`, answered with its id.
    Register(ScriptStubFactory(
        [&](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler> connection) {
            // The local pointer ends with this call, so the connection itself has to keep the stub
            // for the client's next request to find it.
            auto stub = connection->GetOrCreateStub(&other, "Other", otherFactory);
            auto reply = std::make_shared<ByteStream>(4);
            IntMarshaller::Encode(reply, stub->GetObjectId(), connection);
            return reply;
        }));
    auto client = Connect();
    const std::int32_t id = IntMarshaller::Decode(client->Send(Request(0), true), client);
    // Id 0 belongs to the root, so a stub handed out later starts at 1 or above.
    EXPECT_GE(id, 1);
    auto reply = client->Send(Request(id), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(BytesOf(*reply), Bytes{0x01});
    // Making the stub and passing on its id must not invoke it; only the request addressed to it
    // does.
    EXPECT_EQ(otherCalls.load(), 1);
}

// Whatever fails on the server side reaches the client as a lost connection and
// is reported there; text from the failure is an argument, never the format.
TEST_F(InProcess, ServerSideFailuresGiveAnEmptyReplyAndAReport) {
    struct Case {
        const char* name;
        std::shared_ptr<ByteStream> request;
        std::string reported;  // part of the report's message
    };
    const Behaviour behaviour =
        [](std::shared_ptr<ByteStream> request,
           std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<ByteStream> {
        // The first payload byte selects the failure, so each case below chooses its path through
        // the request it sends.
        const std::uint8_t what = *request->Read(1);
        switch (what) {
            case 1:
                // The percent signs would be consumed or misread if this text were used as a
                // format; the report has to contain them unchanged.
                throw std::runtime_error("boom %s %n 100%");
            case 2:
                // Nothing is left after the selector byte, so asking for 1000 must fail inside
                // Read. If it returned, the normal reply below would go out and the case would
                // fail.
                request->Read(1000);
                break;  // a request cut short
            case 3:
                // An int is not derived from std::exception, so it exercises the handling of
                // exceptions that carry no message.
                throw 42;
            default:
                break;
        }
        return Reply({0x01});
    };
    Register(ScriptStubFactory(behaviour));
    auto client = Connect();

    // The first three cases fail inside the stub. The last three never reach it: two bytes are too
    // few for a four-byte id, and no stub exists under 99 or -5.
    const Case cases[] = {
        {"implementation throws", Request(0, {1}), "boom %s %n 100%"},
        {"request cut short", Request(0, {2}), "failed"},
        {"non-standard exception", Request(0, {3}), "unknown exception"},
        {"no object id", std::make_shared<ByteStream>(Bytes{0x00, 0x00}), "failed"},
        {"forged object id", Request(99, {0}), "99"},
        {"negative object id", Request(-5, {0}), "-5"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the count of exactly one entry covers this request
        // alone.
        vemtrace::Capture capture;
        EXPECT_EQ(client->Send(c.request, true), nullptr) << c.name;
        const auto entries = capture.Entries();
        // Has to stop the test on a mismatch, because the lines below index the first entry.
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_TRUE(entries[0].fatal) << c.name;
        EXPECT_NE(entries[0].message.find(c.reported), std::string::npos)
            << c.name << ": " << entries[0].message;
    }
    // The connection survives all of that.
    vemtrace::Capture capture;
    // Selector 0 takes the default branch and gets the ordinary answer, with nothing reported.
    auto reply = client->Send(Request(0, {0}), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(BytesOf(*reply), Bytes{0x01});
    EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(InProcess, EmptyReplyFromAStubIsNoFailure) {
    Register(ScriptStubFactory());  // answers nothing
    auto client = Connect();
    vemtrace::Capture capture;
    // The null result looks the same as after a failure; only the absence of a report tells the
    // two apart.
    EXPECT_EQ(client->Send(Request(0), true), nullptr);
    EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(InProcess, ClosingEitherSideEndsThePairAndReleasesEveryStub) {
    for (const bool closeClientSide : {true, false}) {
        SCOPED_TRACE(closeClientSide ? "client side closed" : "server side closed");
        // Shared with the stubs through the factory, and new in each pass so that the counts do
        // not add up.
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        int other = 0;
        const StubFactory factory =
            ScriptStubFactory([](std::shared_ptr<ByteStream>,
                                 std::shared_ptr<ConnectionHandler>) { return Reply({0x01}); },
                              destroyed);
        Register(factory);
        auto client = Connect();
        ASSERT_NE(client->Send(Request(0), true), nullptr);  // the root stub exists now
        // This owning reference keeps the server handler usable after the close, so its state can
        // still be examined.
        auto server = connector->lastServerSide.lock();
        // Four requests for the same object yield one stub, so together with the root there are
        // two to destroy. The close must release it however often it was handed out.
        for (int i = 0; i < 4; ++i) {  // a stub with a count well above 0
            server->GetOrCreateStub(&other, "Other", factory);
        }

        (closeClientSide ? client : server)->Close();
        EXPECT_TRUE(client->IsClosed());
        EXPECT_TRUE(server->IsClosed());
        EXPECT_EQ(destroyed->load(), 2);
        // Sending on a closed connection returns null instead of throwing.
        EXPECT_EQ(client->Send(Request(0), true), nullptr);
        EXPECT_EQ(server->GetStub(0), nullptr);
        connector->UnregisterServerImpl();
    }
    // Two passes, each ending one pair: the connector hears once per pair, not once per side.
    EXPECT_EQ(connector->disconnected.load(), 2);
}

// The client side hears of the server side closing as of its own closing:
// its listeners run then, once, whichever side closed.
TEST_F(InProcess, ClosingEitherSideRunsTheClientsCloseListenersOnce) {
    for (const bool closeClientSide : {true, false}) {
        SCOPED_TRACE(closeClientSide ? "client side closed" : "server side closed");
        // No request is sent in this test, so the listeners have to run even when no stub was ever
        // made.
        Register(ScriptStubFactory({}));
        const auto client = Connect();
        const auto server = connector->lastServerSide.lock();
        ASSERT_NE(server, nullptr);
        int clientNotices = 0;
        int serverNotices = 0;
        client->AddCloseListener([&clientNotices] { ++clientNotices; });
        server->AddCloseListener([&serverNotices] { ++serverNotices; });

        (closeClientSide ? client : server)->Close();
        EXPECT_EQ(clientNotices, 1);
        EXPECT_EQ(serverNotices, 1);
        (closeClientSide ? server : client)->Close();
        // The other half was closed along with the first, so closing it explicitly must not notify
        // anyone again.
        EXPECT_EQ(clientNotices, 1);
        EXPECT_EQ(serverNotices, 1);
        connector->UnregisterServerImpl();
    }
}

TEST_F(InProcess, DroppingTheClientSideReleasesTheServerSide) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    Register(ScriptStubFactory({}, destroyed));
    auto client = Connect();
    // Makes the root stub, which holds its connection. Without that the server side would not be
    // shown to survive on its stub.
    client->Send(Request(0), true);
    std::weak_ptr<ConnectionHandler> server = connector->lastServerSide;
    ASSERT_FALSE(server.expired());  // kept alive by its stub

    // Drops the last reference to the client half. The stub and the server side keep each other
    // alive, so ending the pair has to release the stub for either to go away.
    client.reset();
    EXPECT_EQ(destroyed->load(), 1);
    EXPECT_TRUE(server.expired());
    EXPECT_EQ(connector->disconnected.load(), 1);
}

TEST_F(InProcess, ConnectionsKeepTheRegistrationTheyWereOpenedWith) {
    // The byte is captured by value because the factory is used long after this call has returned.
    const auto answering = [](std::uint8_t byte) {
        return ScriptStubFactory(
            [byte](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
                return Reply({byte});
            });
    };
    Register(answering(1));
    auto first = Connect();
    Register(answering(2));  // replaces the first registration
    auto second = Connect();
    connector->UnregisterServerImpl();
    EXPECT_THROW(Connect(), ConnectFailed);

    // The root stubs are made only now, after the first registration was replaced and the second
    // withdrawn. Each connection must therefore have kept its own factory from the time it was
    // opened.
    EXPECT_EQ(BytesOf(*first->Send(Request(0), true)), Bytes{1});
    EXPECT_EQ(BytesOf(*second->Send(Request(0), true)), Bytes{2});
}

TEST_F(InProcess, DifferingProtocolChecksumsRefuseToConnect) {
    connector->SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    Register(ScriptStubFactory());
    EXPECT_NO_THROW(Connect());
    // Changed without registering again, so the registration still carries the earlier checksum
    // and the connecting side no longer matches it.
    connector->SetProtocolChecksum("FEDCBA9876543210FEDCBA9876543210");
    EXPECT_THROW(Connect(), ConnectFailed);
}

TEST_F(InProcess, AStubMayCallOutOnAnotherConnection) {
    // A second connector under its own name. The fixture's teardown covers only the front, so this
    // one is withdrawn at the end of the test.
    auto backend = std::make_shared<TestConnector>();
    const std::string backendName = Name() + ".backend";
    backend->RegisterServerImpl(
        backendName, false, "Backend", &implementation,
        ScriptStubFactory([](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
            return Reply({0x42});
        }),
        kModules);
    // The front's root answers with whatever the backend answers.
    Register(
        ScriptStubFactory([&](std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
            // Runs while the front is still handling its own request, so a nested send must not
            // block on it. The backend connection is a temporary that ends with this statement,
            // and its reply has to outlive it.
            return backend->ConnectImpl(backendName, "", kModules)->Send(Request(0), true);
        }));
    auto reply = Connect()->Send(Request(0), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(BytesOf(*reply), Bytes{0x42});
    backend->UnregisterServerImpl();
}

TEST_F(InProcess, ConcurrentSendsOnOneConnection) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> rootsMade{0};
    std::atomic<int> calls{0};
    const StubFactory root = ScriptStubFactory(
        [&](std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler>) {
            ++calls;
            const std::uint8_t byte = *request->Read(1);
            return Reply({byte});
        });
    // Counted atomically because the threads may all race to send the first request; only one of
    // them may cause a root to be made.
    Register([&](void* object, std::int32_t id, std::shared_ptr<ConnectionHandler> connection) {
        ++rootsMade;
        return root(object, id, std::move(connection));
    });
    auto client = Connect();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it; the other locals are shared by
        // reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Gives neighbouring requests different payloads, wrapped to a byte: thread 1 in
                // round 100 yields 300, sent as 44. A reply delivered to the wrong sender then
                // generally shows up as a mismatch.
                const auto byte = static_cast<std::uint8_t>(t * kRounds + round);
                auto reply = client->Send(Request(0, {byte}), true);
                if (!reply || BytesOf(*reply) != Bytes{byte}) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Eight threads of 200 rounds make 1600 calls, so a lost or repeated delivery changes the
    // total.
    EXPECT_EQ(calls.load(), kThreads * kRounds);
    EXPECT_EQ(rootsMade.load(), 1);
}

}  // namespace
