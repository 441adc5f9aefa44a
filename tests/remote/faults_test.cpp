// Requests that cannot be served, end to end: stubs without an implementation,
// object ids that name no stub, malformed requests, closed connections. The
// client sees a lost connection, nothing crashes, and the server goes on.

#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"
#include "specdbi_wire_types.h"

namespace remote_test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;

// Client and server run in one process: the fixture registers a root object around a mock session,
// then connects to it. Faults come about in two ways, through the typed proxies or as raw bytes
// that SendRaw puts on the connection beneath them. An empty result from SendRaw, or the default
// return value from a proxy, is how a lost call shows. The tests then make an ordinary call, or
// check the reports, to see what the fault left behind.
constexpr const char* kLostIsTestImplemented =
    "The connection was lost unexpectedly during method call but "
    "'ServerSession.isTestImplemented' has a return value or out params!";

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        // True is what sets an answered call apart: a lost one returns the default, false, which a
        // mock without this action would return as well.
        ON_CALL(*mock, isTestImplemented(_, _)).WillByDefault(Return(true));
        // Registration comes before Connect, which takes no argument and has to find this root.
        registered.emplace(root, server.brokers);
        rootProxy = specdbi::ISpecdbi::Connect();
        ASSERT_NE(rootProxy, nullptr);
    }

    // The server still answers: a root call and a session call succeed.
    void ExpectServing() {
        const auto session = rootProxy->getServer();
        ASSERT_NE(session, nullptr);
        server.broker->withoutSessionImplementation = false;
        EXPECT_TRUE(session->isTestImplemented("10.3.1", "1.3.1"));
    }

    // The order of the members matters: root's initialiser reads mock, and destruction runs
    // backwards, so the client's proxy goes before the registration and the brokers.
    std::shared_ptr<NiceMock<MockSession>> mock = std::make_shared<NiceMock<MockSession>>();
    std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(mock);
    TestBrokers server;
    std::optional<RegisteredServer> registered;
    std::shared_ptr<specdbi::ISpecdbi> rootProxy;
};

TEST_F(Faults, ASessionStubWithoutImplementationFailsItsCallsAsLostConnection) {
    // Set before registerClient, because the session's stub is made while that call is answered.
    // The call itself runs on the root's stub and so still yields a proxy.
    server.broker->withoutSessionImplementation = true;
    const auto session = rootProxy->registerClient("tool");
    ASSERT_NE(session, nullptr);
    {
        vemtrace::Capture capture;
        EXPECT_FALSE(session->isTestImplemented("10.3.1", "1.3.1"));
        // Order counts here: the stub reports first, while it handles the request, and the proxy
        // follows once it finds that no answer came.
        EXPECT_THAT(
            OwnFatals(capture),
            ElementsAre(Report("specdbistub", "trevik::iface::specdbi::ServerSessionStub::Receive",
                               "The stub has no implementation to call"),
                        Report("specdbiproxy",
                               "trevik::iface::specdbi::ServerSessionProxy::isTestImplemented",
                               kLostIsTestImplemented)));
    }
    EXPECT_NE(rootProxy->getServer(), nullptr);
}

TEST_F(Faults, AnObjectIdWithoutStubGoesUnanswered) {
    const auto connection = ConnectionOf(rootProxy);
    auto session =
        std::dynamic_pointer_cast<specdbi::ServerSessionProxy>(rootProxy->registerClient("tool"));
    ASSERT_NE(session, nullptr);
    // Read while the proxy lives, since the id is needed after the proxy is gone.
    const std::int32_t releasedId = session->GetObjectId();
    const Bytes call = Cat({Text("10.3.1"), Text("1.3.1")});
    // The control: these bytes get an answer while the stub exists, so the silence further down is
    // due to the object id and not to the message.
    ASSERT_TRUE(SendRaw(connection, Cat({Header(releasedId, 1, 6), call})).has_value());

    // Held weakly, or the test itself would keep the stub alive past its release.
    const std::weak_ptr<ipc2::IStub> stub =
        server.broker->ServerConnections().front()->GetStub(releasedId);
    ASSERT_FALSE(stub.expired());
    session.reset();  // releases
    EXPECT_TRUE(stub.expired());

    // An id that was valid a moment ago, one never handed out, and two negative ones, down to the
    // smallest.
    for (const std::int32_t id : {releasedId, 999, -5, INT_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(SendRaw(connection, Cat({Header(id, 1, 6), call})).has_value());
    }
    EXPECT_NE(rootProxy->getServer(), nullptr);
}

struct MalformedCase {
    const char* name;
    bool toSession;  // else to the root object, id 0
    // The loop puts the object id in front, so a case can end at any byte after it.
    Bytes afterObjectId;
    // True if the method id is complete but unknown to the target, which the stub itself reports.
    // False if the bytes run out or a length is bad, which shows up among the runtime's reports
    // instead.
    bool unsupported;
};

TEST_F(Faults, MalformedRequestsAreAnsweredAsLostAndTheServerGoesOn) {
    const auto connection = ConnectionOf(rootProxy);
    const auto session =
        std::dynamic_pointer_cast<specdbi::ServerSessionProxy>(rootProxy->registerClient("tool"));
    ASSERT_NE(session, nullptr);
    // Lengths and contents disagree on purpose: the text cut short claims 40 bytes and carries
    // one, the client name claims 9 and carries one. Ids 3 and 6 are each sent to the interface
    // that lacks them, so a stub has to check against its own methods.
    const MalformedCase cases[] = {
        {"a missing text", true, Cat({{1}, Int(6), Text("10.3.1")}), false},
        {"a text cut short", true, Cat({{1}, Int(6), Text("10.3.1"), Int(40), {'1'}}), false},
        {"a negative text length", true, Cat({{1}, Int(21), Int(-3)}), false},
        {"a truncated scope", true, Cat({{1}, Int(9), {2, 0}}), false},
        {"a truncated mask", true, Cat({{1}, Int(23), Text("1.1"), Int(5), Int(0)}), false},
        {"a truncated count", true, Cat({{1}, Int(4), {1}}), false},
        {"no method id", true, {1, 6, 0}, false},
        {"nothing after the object id", true, {}, false},
        {"an id of the root interface", true, Cat({{1}, Int(3)}), true},
        {"an id past the last", true, Cat({{1}, Int(specdbi::wire_types::kMethodIdEnd)}), true},
        {"a negative id", true, Cat({{1}, Int(-1)}), true},
        {"a session id at the root", false, Cat({{1}, Int(6), Text("a"), Text("b")}), true},
        {"a truncated client name", false, Cat({{1}, Int(2), Int(9), {'t'}}), false},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        vemtrace::Capture capture;
        const std::int32_t target = c.toSession ? session->GetObjectId() : 0;
        EXPECT_FALSE(SendRaw(connection, Cat({Int(target), c.afterObjectId})).has_value());
        if (c.unsupported) {
            EXPECT_THAT(OwnFatals(capture),
                        ElementsAre(Report(
                            "specdbistub",
                            c.toSession ? "trevik::iface::specdbi::ServerSessionStub::Receive"
                                        : "trevik::iface::specdbi::SpecdbiStub::Receive",
                            "Unsupported method")));
        } else {
            EXPECT_THAT(OwnFatals(capture), IsEmpty());
            EXPECT_FALSE(Fatals(capture).empty());  // the runtime reports the failure
        }
        // Asked after each case over the same connection: the bad message must cost neither the
        // session's stub nor the reading of later messages.
        EXPECT_TRUE(session->isTestImplemented("10.3.1", "1.3.1"));
    }
    // The truncated client name never reached registerClient.
    EXPECT_THAT(root->Names(), ElementsAre("tool"));
}

// Closing a connection releases its stubs, and so the implementations, whatever
// the counts say; the proxies that remain then release over a closed connection
// without a report or a failure.
TEST_F(Faults, ClosingAConnectionReleasesItsStubsAndImplementations) {
    // The same session is handed out twice, so references to it are still outstanding when the
    // connection closes.
    auto session = rootProxy->registerClient("tool");
    auto again = rootProxy->registerClient("tool");
    ASSERT_NE(session, nullptr);
    std::weak_ptr<MockSession> alive = mock;
    root->Forget();
    mock.reset();
    // With the fixture's pointer gone and the root told to forget, the mock must still be alive
    // here. Otherwise its expiry after Close would prove nothing.
    ASSERT_FALSE(alive.expired());

    ConnectionOf(rootProxy)->Close();
    EXPECT_TRUE(alive.expired());

    // Started after Close, so it sees just the late releases. Entries is checked rather than the
    // fatals, so a milder report would fail the test too.
    vemtrace::Capture capture;
    session.reset();
    again.reset();
    rootProxy.reset();
    EXPECT_THAT(capture.Entries(), IsEmpty());
}

}  // namespace
}  // namespace remote_test
