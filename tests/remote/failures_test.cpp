// Failures that client code can see: by default a call without a reply is
// reported and returns the default result; a connection that asks for it
// raises RemoteCallError with the reason instead, and makes no report. A client can ask whether its
// connection is open and hear once when it closes; a server hears of each
// client connection closing.

#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;
using Reason = specdbi::RemoteCallError::Reason;

constexpr const char* kLostGetErrorDescription =
    "The connection was lost unexpectedly during method call but "
    "'ServerSession.getErrorDescription' has a return value or out params!";
constexpr const char* kProxyFunction =
    "trevik::iface::specdbi::ServerSessionProxy::getErrorDescription";

class VisibleFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        ON_CALL(*mock, getErrorDescription("known")).WillByDefault(Return("a description"));
        ON_CALL(*mock, getErrorDescription("throws"))
            .WillByDefault(Throw(std::runtime_error("the database is gone")));
        rootProxy = specdbi::ISpecdbi::Connect();
        ASSERT_NE(rootProxy, nullptr);
        session = rootProxy->getServer();
        ASSERT_NE(session, nullptr);
    }

    std::shared_ptr<NiceMock<MockSession>> mock = std::make_shared<NiceMock<MockSession>>();
    RegisteredServer registered{std::make_shared<FixedRoot>(mock)};
    std::shared_ptr<specdbi::ISpecdbi> rootProxy;
    std::shared_ptr<specdbi::IServerSession> session;
};

// The reason a failed call raises, or none when it returned its default.
std::optional<Reason> ReasonOf(const std::shared_ptr<specdbi::IServerSession>& session,
                               const std::string& csn, std::string* result = nullptr) {
    try {
        const std::string text = session->getErrorDescription(csn);
        if (result != nullptr) {
            *result = text;
        }
        return std::nullopt;
    } catch (const specdbi::RemoteCallError& e) {
        return e.reason();
    }
}

TEST_F(VisibleFailures, ByDefaultAFailedCallIsReportedAndReturnsTheDefault) {
    vemtrace::Capture capture;
    std::string result = "untouched";
    EXPECT_EQ(ReasonOf(session, "throws", &result), std::nullopt);
    EXPECT_EQ(result, "");
    ConnectionOf(rootProxy)->Close();
    result = "untouched";
    EXPECT_EQ(ReasonOf(session, "known", &result), std::nullopt);
    EXPECT_EQ(result, "");
    const auto fatals = Fatals(capture);
    ASSERT_EQ(fatals.size(), 3u);  // the server's own, then one per failed call
    EXPECT_THAT(fatals[1], Report("specdbiproxy", kProxyFunction, kLostGetErrorDescription));
    EXPECT_THAT(fatals[2], Report("specdbiproxy", kProxyFunction, kLostGetErrorDescription));
}

// The failed calls of a connection that asked for exceptions, under a
// capture: each raises its reason and only the server's own report of the
// failing implementation is made; at trace level 1 each raise is one trace.
class OptedInFailures : public VisibleFailures {
  protected:
    void TearDown() override { vemtrace::SetLevel(0); }

    std::vector<vemtrace::Entry> FailCalls() {
        vemtrace::Capture capture;
        specdbi::ThrowOnCallFailure(session);  // any proxy of the connection will do

        std::string result;
        EXPECT_EQ(ReasonOf(session, "known", &result), std::nullopt);
        EXPECT_EQ(result, "a description");
        EXPECT_EQ(ReasonOf(session, "throws"), Reason::kServerFailed);
        EXPECT_TRUE(specdbi::IsConnectionOpen(session));  // a server failure keeps it open
        EXPECT_EQ(ReasonOf(session, "known", &result), std::nullopt);

        ConnectionOf(rootProxy)->Close();
        try {
            session->getErrorDescription("known");
            ADD_FAILURE() << "no RemoteCallError";
        } catch (const specdbi::RemoteCallError& e) {
            EXPECT_EQ(e.reason(), Reason::kConnectionLost);
            EXPECT_STREQ(e.what(), "ServerSession.getErrorDescription: the connection was lost");
        }
        EXPECT_THROW(rootProxy->getServer(), specdbi::RemoteCallError);  // the root object's too

        const auto entries = capture.Entries();
        const auto fatals = Fatals(capture);
        EXPECT_EQ(fatals.size(), 1u);  // the server's own
        for (const auto& fatal : fatals) {
            EXPECT_NE(fatal.unit, "specdbiproxy") << fatal.message;
        }
        return entries;
    }
};

TEST_F(OptedInFailures, ConnectionRaisesTheReasonInsteadOfTheReport) {
    const auto entries = FailCalls();
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.fatal) << "a trace at level 0: " << entry.message;
    }
}

TEST_F(OptedInFailures, EachRaiseIsATraceAtLevelOne) {
    vemtrace::SetLevel(1);
    std::vector<std::pair<std::string, std::string>> traces;
    for (const auto& entry : FailCalls()) {
        if (!entry.fatal) {
            EXPECT_EQ(entry.unit, "specdbiproxy");
            EXPECT_EQ(entry.component, "SPECDBI");
            traces.emplace_back(entry.function, entry.message);
        }
    }
    EXPECT_THAT(
        traces,
        ElementsAre(
            std::pair<std::string, std::string>(kProxyFunction,
                                                "ServerSession.getErrorDescription: the server "
                                                "failed the request (raised as RemoteCallError)"),
            std::pair<std::string, std::string>(kProxyFunction,
                                                "ServerSession.getErrorDescription: the connection "
                                                "was lost (raised as RemoteCallError)"),
            std::pair<std::string, std::string>(
                "trevik::iface::specdbi::SpecdbiProxy::getServer",
                "Specdbi.getServer: the connection was lost (raised as RemoteCallError)")));
}

TEST_F(VisibleFailures, ChoiceBelongsToOneConnectionAndCanBeUndone) {
    vemtrace::Capture capture;
    const auto other = specdbi::ISpecdbi::Connect()->getServer();
    specdbi::ThrowOnCallFailure(rootProxy);
    EXPECT_EQ(ReasonOf(session, "throws"), Reason::kServerFailed);
    EXPECT_EQ(ReasonOf(other, "throws"), std::nullopt);

    specdbi::ThrowOnCallFailure(rootProxy, false);
    EXPECT_EQ(ReasonOf(session, "throws"), std::nullopt);
}

// A connection of another runtime that says nothing about why: lost, whatever
// an earlier call on the same thread was told.
TEST(VisibleFailuresOfOtherTransports, ReasonComesFromTheRuntimeOrIsALostConnection) {
    vemtrace::Capture capture;
    const auto connection = std::make_shared<RecordingConnection>(false);
    const auto proxy = std::make_shared<specdbi::ServerSessionProxy>(
        5, connection, specdbi::MakeInterfaceBrokers());
    std::shared_ptr<specdbi::IServerSession> session = proxy;
    specdbi::ThrowOnCallFailure(session);

    struct DeadlineConnection : RecordingConnection {
        DeadlineConnection() : RecordingConnection(false) {}
        std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request,
                                               bool expectReply) override {
            RecordingConnection::Send(std::move(request), expectReply);
            ipc2::SetLastSendError(ipc2::SendError::kDeadlinePassed);
            return nullptr;
        }
    };
    const auto slow = std::make_shared<DeadlineConnection>();
    std::shared_ptr<specdbi::IServerSession> slowSession =
        std::make_shared<specdbi::ServerSessionProxy>(6, slow, specdbi::MakeInterfaceBrokers());
    specdbi::ThrowOnCallFailure(slowSession);

    EXPECT_EQ(ReasonOf(slowSession, "x"), Reason::kDeadlinePassed);
    EXPECT_EQ(ReasonOf(session, "x"), Reason::kConnectionLost);
}

TEST_F(VisibleFailures, DeathNoticeRunsOnceWhenTheConnectionCloses) {
    int rootNotices = 0;
    int sessionNotices = 0;
    specdbi::OnConnectionClosed(rootProxy, [&rootNotices] { ++rootNotices; });
    specdbi::OnConnectionClosed(session, [&sessionNotices] { ++sessionNotices; });
    EXPECT_TRUE(specdbi::IsConnectionOpen(rootProxy));
    EXPECT_EQ(rootNotices + sessionNotices, 0);

    ConnectionOf(rootProxy)->Close();
    ConnectionOf(rootProxy)->Close();
    EXPECT_FALSE(specdbi::IsConnectionOpen(rootProxy));
    EXPECT_FALSE(specdbi::IsConnectionOpen(session));
    EXPECT_EQ(rootNotices, 1);
    EXPECT_EQ(sessionNotices, 1);

    int late = 0;
    specdbi::OnConnectionClosed(session, [&late] { ++late; });  // closed already: at once
    EXPECT_EQ(late, 1);
}

TEST(VisibleFailuresOfLocalObjects, ReferenceThatIsNoProxyIsRefused) {
    const std::shared_ptr<specdbi::IServerSession> local = std::make_shared<MockSession>();
    EXPECT_THROW(specdbi::ThrowOnCallFailure(local), std::invalid_argument);
    EXPECT_THROW(specdbi::IsConnectionOpen(local), std::invalid_argument);
    EXPECT_THROW(specdbi::OnConnectionClosed(local, [] {}), std::invalid_argument);
}

// A reason has the text form of every enumeration: its name, as one text
// under the stream's width and fill, and "unknown ..." for a value outside.
TEST(RemoteCallErrorReason, TextFormIsTheEnumeratorsName) {
    const std::pair<Reason, const char*> cases[] = {
        {Reason::kRefused, "kRefused"},
        {Reason::kConnectionLost, "kConnectionLost"},
        {Reason::kDeadlinePassed, "kDeadlinePassed"},
        {Reason::kServerFailed, "kServerFailed"},
        {static_cast<Reason>(4), "unknown RemoteCallError::Reason"},
        {static_cast<Reason>(-1), "unknown RemoteCallError::Reason"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(specdbi::ToString(reason), text);
        std::ostringstream out;
        out << reason;
        EXPECT_EQ(out.str(), text);
    }
    std::ostringstream out;
    out << std::setw(10) << std::setfill('.') << Reason::kRefused << '|' << Reason::kRefused;
    EXPECT_EQ(out.str(), "..kRefused|kRefused");
}

// What a reason means, as the error's message says it after the operation
// and as the tool says it: one text per reason.
TEST(RemoteCallErrorReason, MeaningIsTheMessagesWords) {
    const std::pair<Reason, const char*> cases[] = {
        {Reason::kRefused, "the library refused the call"},
        {Reason::kConnectionLost, "the connection was lost"},
        {Reason::kDeadlinePassed, "the deadline passed before the reply came"},
        {Reason::kServerFailed, "the server failed the request"},
        {static_cast<Reason>(4), "the library refused the call"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_STREQ(specdbi::ReasonText(reason), text);
    }
}

TEST(ServerHearsOfClients, EachClientConnectionClosingIsToldOnce) {
    const auto mock = std::make_shared<NiceMock<MockSession>>();
    RegisteredServer registered(std::make_shared<FixedRoot>(mock));
    const auto& connector = specdbi::ISpecdbiConnector::Instance();
    // The server's ends of the connections as they closed; only compared, never used after.
    std::vector<const void*> closed;
    std::vector<bool> serverEnds;
    connector->SetClientClosedListener([&](ipc2::ConnectionHandler& connection) {
        closed.push_back(&connection);
        serverEnds.push_back(connection.IsServer() && connection.IsClosed());
    });

    auto first = specdbi::ISpecdbi::Connect();
    auto second = specdbi::ISpecdbi::Connect();
    auto session = first->getServer();
    first.reset();
    EXPECT_TRUE(closed.empty());  // the session still holds the first connection
    session.reset();
    EXPECT_EQ(closed.size(), 1u);
    second.reset();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_NE(closed[0], closed[1]);
    EXPECT_THAT(serverEnds, ElementsAre(true, true));

    connector->SetClientClosedListener(nullptr);
    specdbi::ISpecdbi::Connect().reset();
    EXPECT_EQ(closed.size(), 2u);
}

}  // namespace
}  // namespace remote_test
