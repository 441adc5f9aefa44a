// What a hostile or faulty peer, or a careless caller, can do to the remote
// spine: wrap stub ids, overflow counts and sizes, send references that do not
// decode, hand in empty brokers; and the form in which reports reach the trace
// service.

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"
#include "specdbi_wire_types.h"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;

constexpr std::int32_t kLargestId = std::numeric_limits<std::int32_t>::max();

// A root that keeps one session per name.
class NamedRoot : public specdbi::SpecdbiDefault {
  public:
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        auto& session = sessions[name];
        if (!session) {
            session = std::make_shared<NiceMock<MockSession>>();
        }
        return session;
    }

    std::map<std::string, std::shared_ptr<specdbi::IServerSession>> sessions;
};

class Hostile : public ::testing::Test {
  public:
    void TearDown() override {
        server->Close();
        client->Close();
    }

    std::shared_ptr<RecordingConnection> server = std::make_shared<RecordingConnection>(true);
    std::shared_ptr<RecordingConnection> client = std::make_shared<RecordingConnection>(false);
    std::shared_ptr<specdbi::InterfaceBrokers> brokers = specdbi::MakeInterfaceBrokers();
    vemtrace::Capture capture;
};

// One connection keeps a session while the fresh ids wrap: a session handed
// out after the wrap gets an id of its own, and the kept one still answers
// under its id.
TEST_F(Hostile, ASessionKeptWhileIdsWrapKeepsItsIdAndStub) {
    const auto root = std::make_shared<NamedRoot>();
    const auto rootStub = brokers->broker->makeSpecdbiStub(root.get(), 0, server, brokers, root);
    const auto registerClient = [&](const std::string& name) {
        return BytesOf(rootStub->Receive(
            StubRequest(0, specdbi::ISpecdbi::kRegisterClientId, Text(name)), server));
    };
    ASSERT_EQ(registerClient("alice"), Int(1));

    server->SetFreshStubIdsForTesting(kLargestId, kLargestId);
    ASSERT_EQ(registerClient("passing"), Int(kLargestId));
    server->GetStub(kLargestId)
        ->Receive(StubRequest(0, specdbi::IServerSession::kReferenceCountId, Int(1)), server);
    ASSERT_EQ(server->GetStub(kLargestId), nullptr);

    EXPECT_EQ(registerClient("bob"), Int(2));
    EXPECT_EQ(brokers->broker->getServerSessionInstance(server->GetStub(1)),
              root->sessions["alice"]);
    EXPECT_EQ(brokers->broker->getServerSessionInstance(server->GetStub(2)), root->sessions["bob"]);
    EXPECT_THAT(OwnFatals(capture), IsEmpty());
}

// A session proxy that lets a test put its count where billions of receipts
// would, and make calls with arguments of any claimed size.
class SessionProxy : public specdbi::ServerSessionProxy {
  public:
    using RemoteProxy::SetReferenceCountForTesting;
    using ServerSessionProxy::ServerSessionProxy;

    // An argument that claims `size` bytes and writes that many zeros.
    struct Claimed {
        static std::int32_t SizeOf(std::int32_t size) { return size; }
        static void Encode(const specdbi::detail::Stream& stream, std::int32_t size,
                           const specdbi::detail::Connection&, const specdbi::detail::Brokers&) {
            stream->Write(std::vector<std::uint8_t>(static_cast<std::size_t>(size)).data(),
                          static_cast<std::size_t>(size));
        }
    };

    std::string CallWithSizes(std::int32_t first, std::int32_t second) {
        return Call<specdbi::Plain<ipc2::StringMarshaller>, Claimed, Claimed>(
            "getServiceMri", specdbi::IServerSession::kGetServiceMriId, first, second);
    }
};

struct CountCase {
    std::int64_t start;
    int receipts;  // IncreaseReferenceCount calls after the start
    std::vector<std::int32_t> sent;
};

// Counts beyond the 32 bits of the release message's field are carried, and
// released in messages none of which is above the largest.
TEST_F(Hostile, ACountBeyondThirtyTwoBitsIsReleasedInPiecesThatAddUp) {
    const CountCase cases[] = {
        {1, 0, {1}},
        {kLargestId - 1, 1, {kLargestId}},
        {kLargestId - 1, 2, {kLargestId, 1}},
        {std::int64_t{1} << 32, 5, {kLargestId, kLargestId, 7}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.start);
        const auto before = client->Sent().size();
        {
            const auto proxy = std::make_shared<SessionProxy>(5, client, brokers);
            proxy->SetReferenceCountForTesting(c.start);
            for (int i = 0; i < c.receipts; ++i) {
                proxy->IncreaseReferenceCount();
            }
            EXPECT_EQ(proxy->ReferenceCount(), c.start + c.receipts);
        }
        const auto sent = client->Sent();
        std::vector<Bytes> expected;
        for (const std::int32_t piece : c.sent) {
            expected.push_back(
                Cat({Header(5, 7, specdbi::IServerSession::kReferenceCountId), Int(piece)}));
        }
        EXPECT_EQ(
            std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
            expected);
    }
    EXPECT_THAT(OwnFatals(capture), IsEmpty());
}

struct SizeCase {
    std::int32_t first;
    std::int32_t second;
    bool sent;
};

// Arguments that add up to more than a message can hold are refused before
// anything is allocated or sent, with the proxy's report of a call that got no
// answer, and the default result.
TEST_F(Hostile, ArgumentsTooLargeForAMessageAreRefusedBeforeSending) {
    const SizeCase cases[] = {
        {1'100'000'000, 1'100'000'000, false},  // two 1.1 GB texts
        {kLargestId, 0, false},                 // with the header, one byte too many
        {kLargestId - 9, 1, false},
        {-1, 4, false},  // a size that did not fit its 32 bits
        {4, 4, true},
    };
    const auto proxy = std::make_shared<SessionProxy>(5, client, brokers);
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
        const auto sentBefore = client->Sent().size();
        const auto fatalsBefore = OwnFatals(capture).size();
        EXPECT_EQ(proxy->CallWithSizes(c.first, c.second), "");
        EXPECT_EQ(client->Sent().size(), sentBefore + (c.sent ? 1 : 0));
        const auto fatals = OwnFatals(capture);
        ASSERT_EQ(fatals.size(), fatalsBefore + 1);
        EXPECT_THAT(
            fatals.back(),
            Report("specdbiproxy", "trevik::iface::specdbi::ServerSessionProxy::getServiceMri",
                   "The connection was lost unexpectedly during method call but "
                   "'ServerSession.getServiceMri' has a return value or out params!"));
    }
}

// A reference that names a live proxy of the other interface is rejected, and
// no proxy's count changes for it: the root's release still sends 1.
TEST_F(Hostile, ARejectedReferenceChangesNoCount) {
    auto root = specdbi::SpecdbiMarshaller::Decode(std::make_shared<ipc2::ByteStream>(Int(0)),
                                                   client, brokers);
    auto session = specdbi::ServerSessionMarshaller::Decode(
        std::make_shared<ipc2::ByteStream>(Int(3)), client, brokers);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(session, nullptr);

    client->Reply(Int(0));  // registerClient answered with the root's id
    EXPECT_EQ(root->registerClient("tool"), nullptr);
    EXPECT_EQ(specdbi::SpecdbiMarshaller::Decode(std::make_shared<ipc2::ByteStream>(Int(3)), client,
                                                 brokers),
              nullptr);
    EXPECT_THAT(
        OwnFatals(capture),
        ElementsAre(
            Report("specdbimarshaller", "trevik::iface::specdbi::ServerSessionMarshaller::Decode",
                   "Failed to decode ServerSession"),
            Report("specdbimarshaller", "trevik::iface::specdbi::SpecdbiMarshaller::Decode",
                   "Failed to decode Specdbi")));
    EXPECT_EQ(std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(root)->ReferenceCount(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<specdbi::ServerSessionProxy>(session)->ReferenceCount(), 1);

    const auto before = client->Sent().size();
    root.reset();
    session.reset();
    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before], Cat({Header(0, 7, specdbi::ISpecdbi::kReferenceCountId), Int(1)}));
    EXPECT_EQ(sent[before + 1],
              Cat({Header(3, 7, specdbi::IServerSession::kReferenceCountId), Int(1)}));
}

// Empty brokers fail the call with a report that names them; nothing is
// connected, and a registration registers nothing and keeps the one before.
TEST(EmptyBrokers, FailTheCallWithAReportAndChangeNothing) {
    const auto session = std::make_shared<NiceMock<MockSession>>();
    const auto kept = std::make_shared<FixedRoot>(session);
    const auto refused = std::make_shared<FixedRoot>(session);
    RegisteredServer registered(kept);
    const auto withoutBroker = std::make_shared<specdbi::InterfaceBrokers>();

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* function;
        const char* message;
    };
    const char* const kConnect = "trevik::iface::specdbi::ISpecdbiConnector::Connect";
    const char* const kRegister = "trevik::iface::specdbi::ISpecdbiConnector::RegisterServer";
    const Case cases[] = {
        {"connect without brokers",
         [] { EXPECT_EQ(specdbi::ISpecdbi::ConnectUsingBrokers(nullptr), nullptr); }, kConnect,
         "Empty argument: brokers"},
        {"connect with brokers without a broker",
         [&] { EXPECT_EQ(specdbi::ISpecdbi::ConnectUsingBrokers(withoutBroker), nullptr); },
         kConnect, "Empty argument: brokers.broker"},
        {"register without brokers",
         [&] { specdbi::ISpecdbi::RegisterServerUsingBrokers(refused, nullptr); }, kRegister,
         "Empty argument: brokers"},
        {"register with brokers without a broker",
         [&] { specdbi::ISpecdbi::RegisterServerUsingBrokers(refused, withoutBroker); }, kRegister,
         "Empty argument: brokers.broker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vemtrace::Capture capture;
        c.call();
        EXPECT_THAT(OwnFatals(capture),
                    ElementsAre(Report("specdbiconnector", c.function, c.message)));
    }
    EXPECT_EQ(specdbi::ISpecdbiConnector::Instance()->Server(), kept);
    const auto root = specdbi::ISpecdbi::Connect();
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->registerClient("tool"), nullptr);
    EXPECT_THAT(kept->Names(), ElementsAre("tool"));
    EXPECT_THAT(refused->Names(), IsEmpty());
}

struct FormatCase {
    const char* name;
    std::function<void(Hostile&)> trigger;
    const char* unit;
    std::string format;
    std::string message;
};

// The trace service gets each report's own message as its format, not a "%s"
// around a message put together beforehand; outside text is an argument.
class Formats : public Hostile, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, EachReportHandsTheServiceItsOwnFormat) {
    GetParam().trigger(*this);
    const auto fatals = OwnFatals(capture);
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].unit, GetParam().unit);
    EXPECT_EQ(fatals[0].format, GetParam().format);
    EXPECT_EQ(fatals[0].message, GetParam().message);
}

std::shared_ptr<ipc2::IStub> SessionStub(Hostile& t) {
    return t.brokers->broker->makeServerSessionStub(nullptr, 1, t.server, t.brokers,
                                                    std::make_shared<NiceMock<MockSession>>());
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, Formats,
    ::testing::Values(
        FormatCase{"lost connection",
                   [](Hostile& t) {
                       specdbi::ServerSessionProxy proxy(2, t.client, t.brokers);
                       proxy.getErrorDescription("CSN-1");
                   },
                   "specdbiproxy",
                   "The connection was lost unexpectedly during method call but "
                   "'ServerSession.getErrorDescription' has a return value or out params!",
                   "The connection was lost unexpectedly during method call but "
                   "'ServerSession.getErrorDescription' has a return value or out params!"},
        FormatCase{"unsupported method",
                   [](Hostile& t) {
                       SessionStub(t)->Receive(StubRequest(0, specdbi::wire_types::kMethodIdEnd),
                                               t.server);
                   },
                   "specdbistub", "Unsupported method", "Unsupported method"},
        FormatCase{"negative count",
                   [](Hostile& t) {
                       SessionStub(t)->Receive(
                           StubRequest(0, specdbi::IServerSession::kReferenceCountId, Int(3)),
                           t.server);
                   },
                   "specdbistub", "Negative reference count", "Negative reference count"},
        FormatCase{"reference without stub",
                   [](Hostile& t) {
                       specdbi::ServerSessionMarshaller::Decode(
                           std::make_shared<ipc2::ByteStream>(Int(9)), t.server, t.brokers);
                   },
                   "specdbimarshaller", "Failed to decode ServerSession",
                   "Failed to decode ServerSession"},
        FormatCase{"unset optional", [](Hostile&) { specdbi::EiItem().getSdsEditInfo(); },
                   "specdbistructimpl", "Optional not assigned", "Optional not assigned"},
        FormatCase{"unknown name",
                   [](Hostile&) { specdbi::FromString<specdbi::Scope>(std::string("%n\0x", 4)); },
                   "specdbi_tostring", "Value is not a Scope: %s",
                   "Value is not a Scope: %n\\x00x"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

}  // namespace
}  // namespace remote_test
