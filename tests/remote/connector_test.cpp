// The connector and the entry points, end to end through the in-process runtime.

#include <cctype>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;

constexpr const char* kConnect = "trevik::iface::specdbi::ISpecdbiConnector::Connect";

class Connector : public ::testing::Test {
  protected:
    void TearDown() override { vemtrace::SetLevel(0); }

    std::shared_ptr<specdbi::IServerSession> session = std::make_shared<NiceMock<MockSession>>();
    std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(session);
};

TEST_F(Connector, ConnectingWithoutAServerFails) {
    EXPECT_THROW(specdbi::ISpecdbi::Connect(), std::runtime_error);
}

TEST_F(Connector, TheRootQueryIsNineBytesAndYieldsTheRootProxy) {
    TestBrokers server;
    server.broker->rootVersion = "1.2.0";
    RegisteredServer registered(root, server.brokers);
    vemtrace::Capture capture;

    const auto proxy = specdbi::ISpecdbi::Connect();
    ASSERT_NE(proxy, nullptr);
    const auto stubs = server.broker->RootStubs();
    ASSERT_EQ(stubs.size(), 1u);
    EXPECT_THAT(stubs[0]->Requests(), ElementsAre(Header(0, 0, 0)));

    // The root stub is kept under the implementation's address, so the root
    // query's reference names it: id 0, counted twice.
    const auto typed = std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(proxy);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetObjectId(), 0);
    EXPECT_EQ(stubs[0]->ReferenceCount(), 2);

    EXPECT_NE(proxy->registerClient("tool"), nullptr);
    EXPECT_THAT(root->Names(), ElementsAre("tool"));
    EXPECT_THAT(OwnFatals(capture), IsEmpty());
}

struct VersionCase {
    std::string serverVersion;
    const char* report;  // empty: none
};

class Version : public Connector, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Version, AnotherServerVersionIsReportedAndTheRootStillReturned) {
    TestBrokers server;
    server.broker->rootVersion = GetParam().serverVersion;
    RegisteredServer registered(root, server.brokers);
    vemtrace::Capture capture;

    const auto proxy = specdbi::ISpecdbi::Connect();
    ASSERT_NE(proxy, nullptr);
    if (*GetParam().report) {
        const auto fatals = OwnFatals(capture);
        EXPECT_THAT(fatals, ElementsAre(Report("specdbiconnector", kConnect, GetParam().report)));
        // Both versions are arguments of the report's own format.
        ASSERT_EQ(fatals.size(), 1u);
        EXPECT_EQ(fatals[0].format, "Server version differs from client version (%s != %s)");
    } else {
        EXPECT_THAT(OwnFatals(capture), IsEmpty());
    }
    EXPECT_NE(proxy->getServer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    ServerVersions, Version,
    ::testing::Values(
        VersionCase{"1.2.1", "Server version differs from client version (1.2.1 != 1.2.0)"},
        VersionCase{"%s%n%d", "Server version differs from client version (%s%n%d != 1.2.0)"},
        VersionCase{"", "Server version differs from client version ( != 1.2.0)"},
        // A NUL does not cut the server's version short: it is written as \x00,
        // and nothing else of the peer's text is rewritten.
        VersionCase{std::string("1.2.0\0trailing", 14),
                    "Server version differs from client version (1.2.0\\x00trailing != 1.2.0)"},
        VersionCase{"1.2.0\n[SPECDBI] forged",
                    "Server version differs from client version (1.2.0\n[SPECDBI] forged != "
                    "1.2.0)"},
        VersionCase{"1.2.0", ""}));

// A root reply that ends before the version fails Connect with the byte
// stream's failure. The root proxy made from it is released at once, and
// nothing is left holding the connection.
TEST_F(Connector, ARootReplyWithoutVersionFailsConnectAndReleasesTheRoot) {
    TestBrokers server;
    server.broker->rootReplyWithoutVersion = true;
    RegisteredServer registered(root, server.brokers);
    vemtrace::Capture capture;

    EXPECT_THROW(specdbi::ISpecdbi::Connect(), ipc2::StreamUnderflow);
    EXPECT_THAT(server.broker->rootRequests->All(),
                ElementsAre(Header(0, 0, 0), Cat({Header(0, 1, 1), Int(1)})));
    EXPECT_THAT(server.broker->ServerConnections(), IsEmpty());
    EXPECT_THAT(OwnFatals(capture), IsEmpty());
}

TEST_F(Connector, AUserBrokerMakesEveryProxyAndStubOfItsSide) {
    TestBrokers server;
    TestBrokers client;
    RegisteredServer registered(root, server.brokers);

    const auto proxy = specdbi::ISpecdbi::ConnectUsingBrokers(client.brokers);
    ASSERT_NE(proxy, nullptr);
    const auto first = proxy->registerClient("a");
    const auto second = proxy->getServer();
    EXPECT_EQ(first, second);
    EXPECT_EQ(client.broker->proxiesMade, 2);  // the root and the one session
    EXPECT_EQ(client.broker->stubsMade, 0);
    EXPECT_EQ(server.broker->stubsMade, 2);
    EXPECT_EQ(server.broker->proxiesMade, 0);
}

struct TraceCase {
    const char* function;
    std::function<void(const std::shared_ptr<specdbi::InterfaceBrokers>&)> call;
};

TEST_F(Connector, TheEntryPointsTraceTheirEntryOnlyWhenLevelTwoIsOn) {
    const TraceCase cases[] = {
        {"trevik::iface::specdbi::ISpecdbi::Connect", [](auto&) { specdbi::ISpecdbi::Connect(); }},
        {"trevik::iface::specdbi::ISpecdbi::ConnectUsingBrokers",
         [](auto& brokers) { specdbi::ISpecdbi::ConnectUsingBrokers(brokers); }},
        {"trevik::iface::specdbi::ISpecdbi::UnregisterServer",
         [](auto&) { specdbi::ISpecdbi::UnregisterServer(); }},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.function);
        for (const int level : {0, 1, 2, 3}) {
            specdbi::ISpecdbi::RegisterServer(root);
            vemtrace::SetLevel(level);
            {
                vemtrace::Capture capture;
                c.call(specdbi::MakeInterfaceBrokers());
                const auto entries = capture.Entries();
                if (level < 2) {
                    EXPECT_THAT(entries, IsEmpty());
                } else {
                    ASSERT_EQ(entries.size(), 1u);
                    EXPECT_FALSE(entries[0].fatal);
                    EXPECT_EQ(entries[0].unit, "specdbiconnector");
                    EXPECT_EQ(entries[0].function, c.function);
                    EXPECT_EQ(entries[0].component, "SPECDBI");
                    EXPECT_EQ(entries[0].message, "");
                    EXPECT_EQ(entries[0].format, "");
                }
            }
            vemtrace::SetLevel(0);
            specdbi::ISpecdbi::UnregisterServer();
        }
    }

    vemtrace::SetLevel(2);
    vemtrace::Capture capture;
    specdbi::ISpecdbi::RegisterServer(root);
    specdbi::ISpecdbi::RegisterServerUsingBrokers(root, specdbi::MakeInterfaceBrokers());
    EXPECT_THAT(capture.Entries(), IsEmpty());
    vemtrace::SetLevel(0);
    specdbi::ISpecdbi::UnregisterServer();
}

TEST_F(Connector, ASecondRegistrationReplacesTheFirst) {
    const auto connector = specdbi::ISpecdbiConnector::Instance();
    auto first = std::make_shared<FixedRoot>(session);
    std::weak_ptr<FixedRoot> firstAlive = first;
    const auto second = std::make_shared<FixedRoot>(session);

    specdbi::ISpecdbi::RegisterServer(first);
    first.reset();
    specdbi::ISpecdbi::RegisterServer(second);
    EXPECT_EQ(connector->Server(), second);
    EXPECT_TRUE(firstAlive.expired());

    const auto proxy = specdbi::ISpecdbi::Connect();
    ASSERT_NE(proxy, nullptr);
    proxy->registerClient("tool");
    EXPECT_THAT(second->Names(), ElementsAre("tool"));

    specdbi::ISpecdbi::UnregisterServer();
    EXPECT_EQ(connector->Server(), nullptr);
}

// A registration that fails leaves the name served as it was: here the second
// one also asks for a TLS listener whose certificate cannot be read.
TEST_F(Connector, AFailedRegistrationKeepsTheImplementationRegisteredBefore) {
    const auto connector = specdbi::ISpecdbiConnector::Instance();
    const auto first = std::make_shared<FixedRoot>(session);
    auto second = std::make_shared<FixedRoot>(session);
    std::weak_ptr<FixedRoot> secondAlive = second;
    specdbi::ISpecdbi::RegisterServer(first);

    ::setenv("IPC2_LISTEN_SPECDBI", "127.0.0.1:0", 1);
    ::setenv("IPC2_TLS_CERT", "/nonexistent/server.pem", 1);
    ::setenv("IPC2_TLS_KEY", "/nonexistent/server.key", 1);
    ::setenv("IPC2_TLS_CA", "/nonexistent/ca.pem", 1);
    EXPECT_THROW(specdbi::ISpecdbi::RegisterServer(std::move(second)), ipc2::RegisterFailed);
    for (const char* name :
         {"IPC2_LISTEN_SPECDBI", "IPC2_TLS_CERT", "IPC2_TLS_KEY", "IPC2_TLS_CA"}) {
        ::unsetenv(name);
    }
    EXPECT_EQ(connector->Server(), first);
    EXPECT_TRUE(secondAlive.expired());

    const auto proxy = specdbi::ISpecdbi::Connect();
    ASSERT_NE(proxy, nullptr);
    proxy->registerClient("tool");
    EXPECT_THAT(first->Names(), ElementsAre("tool"));
    specdbi::ISpecdbi::UnregisterServer();
}

TEST_F(Connector, UnregisteringWithoutARegistrationLeavesNoServer) {
    EXPECT_NO_THROW(specdbi::ISpecdbi::UnregisterServer());
    EXPECT_EQ(specdbi::ISpecdbiConnector::Instance()->Server(), nullptr);
    EXPECT_THROW(specdbi::ISpecdbi::Connect(), std::runtime_error);
}

// A server registered without an implementation has no root object to
// answer: its stub reports that, and the client's root query goes unanswered,
// which is reported too.
TEST_F(Connector, AServerWithoutImplementationLeavesTheClientWithoutRoot) {
    specdbi::ISpecdbi::RegisterServer(nullptr);
    {
        vemtrace::Capture capture;
        EXPECT_EQ(specdbi::ISpecdbi::Connect(), nullptr);
        EXPECT_THAT(
            OwnFatals(capture),
            ElementsAre(Report("specdbistub", "trevik::iface::specdbi::SpecdbiStub::Receive",
                               "The stub has no implementation to call"),
                        Report("specdbiconnector", kConnect,
                               "The connection was lost unexpectedly during method call "
                               "but 'Specdbi.Connect' has a return value or out "
                               "params!")));
    }
    // The server goes on: with an implementation it answers again.
    RegisteredServer registered(root);
    const auto proxy = specdbi::ISpecdbi::Connect();
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(proxy->getServer(), nullptr);
}

// Another connector of the runtime, connecting with a checksum of its choice.
class ProbeConnector : public ipc2::Connector {
  public:
    std::shared_ptr<ipc2::ConnectionHandler> ConnectWith(const std::string& checksum) {
        SetProtocolChecksum(checksum);
        return ConnectImpl("SPECDBI", "", {"specdbi"});
    }
};

// The checksum reaches the runtime before the registration does, so even the
// first registration of a connector carries it: a client of another protocol
// revision is refused.
TEST_F(Connector, TheRegistrationCarriesTheProtocolChecksum) {
    const auto connector = std::make_shared<specdbi::ISpecdbiConnector>();
    connector->RegisterServer(root, false, specdbi::MakeInterfaceBrokers());
    const auto probe = std::make_shared<ProbeConnector>();
    EXPECT_THROW(probe->ConnectWith("0123456789ABCDEF0123456789ABCDEF"), std::runtime_error);
    EXPECT_NE(probe->ConnectWith(specdbi::kProtocolChecksum), nullptr);
    connector->UnregisterServer();
}

TEST(ProtocolChecksum, IsThirtyTwoCapitalHexadecimalDigits) {
    const std::string checksum = specdbi::kProtocolChecksum;
    ASSERT_EQ(checksum.size(), 32u);
    for (const char c : checksum) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
    }
}

}  // namespace
}  // namespace remote_test
