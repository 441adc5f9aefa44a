// The call spine over a recording connection: request framing, the
// reference-count message, lost connections, and the stub's receive skeleton.

#include <climits>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"
#include "specdbi_wire_types.h"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;

// The root and session proxies in these tests share this one id, so their messages can be told
// apart only by method id. In the 13-byte release message the header takes 9 bytes, and the count
// takes the other 4.
constexpr std::int32_t kObjectId = 42;
// Handed to the connection, not to the proxies or stubs. Finding it in a request header therefore
// shows that the proxy took it from its connection.
constexpr std::uint8_t kModuleByte = 7;

// Proxies here come straight from the broker instead of from a decoded reference, so a test begins
// with an empty list of sent messages. Unless a test prepares a reply first, a call finds the
// connection lost and returns its default result.
class ProxySide : public ::testing::Test {
  protected:
    // The broker hands back a general proxy pointer; the cast shares ownership of the same object.
    // Dropping the result ends the proxy and sends its release message, so a test that counts
    // messages has to mind when this pointer goes.
    std::shared_ptr<specdbi::IServerSession> SessionProxy() {
        return std::dynamic_pointer_cast<specdbi::IServerSession>(
            brokers->broker->makeServerSessionProxy(kObjectId, connection, brokers));
    }
    std::shared_ptr<specdbi::ISpecdbi> RootProxy() {
        return std::dynamic_pointer_cast<specdbi::ISpecdbi>(
            brokers->broker->makeSpecdbiProxy(kObjectId, connection, brokers));
    }

    std::shared_ptr<RecordingConnection> connection =
        std::make_shared<RecordingConnection>(false, kModuleByte);
    std::shared_ptr<specdbi::InterfaceBrokers> brokers = specdbi::MakeInterfaceBrokers();
    // Declared last and so destroyed first: it no longer captures while the brokers and the
    // connection are torn down.
    vemtrace::Capture capture;
};

// `call` gets both proxies and uses the one its operation belongs to; `request` is the complete
// expected message, header included.
struct FramingCase {
    const char* name;
    std::function<void(specdbi::ISpecdbi&, specdbi::IServerSession&)> call;
    Bytes request;
};

// No reply is prepared, so these calls end as lost connections with default results. The test
// looks only at what was sent, and leaves the reports to the lost-connection test below.
TEST_F(ProxySide, EachCallSendsOneRequestOfExactlyHeaderAndArguments) {
    // Two entries, so that the expected bytes show how a list is framed: a count of 2, then the
    // entries in the order they were added.
    specdbi::SpecdbTypeMask twoTypes;
    twoTypes.push_back(specdbi::SPECDBTYPE_RESOURCE);
    twoTypes.push_back(specdbi::SPECDBTYPE_INPUT_TEST);
    // Method ids are written as plain numbers, so changing a constant in the library breaks the
    // test instead of changing both sides together. The scope in getFilteredEiItems is spelled out
    // byte by byte for the same reason: 2 must travel as 02 00 00 00, lowest byte first. The empty
    // text still adds its own part to the message, unlike getServer, which sends the bare header.
    const FramingCase cases[] = {
        {"getServer", [](auto& root, auto&) { root.getServer(); },
         Header(kObjectId, kModuleByte, 3)},
        {"registerClient with the empty text", [](auto& root, auto&) { root.registerClient(""); },
         Cat({Header(kObjectId, kModuleByte, 2), Text("")})},
        {"registerClient", [](auto& root, auto&) { root.registerClient("tool"); },
         Cat({Header(kObjectId, kModuleByte, 2), Text("tool")})},
        {"getPrecondition", [](auto&, auto& s) { s.getPrecondition("10.1", "1.1"); },
         Cat({Header(kObjectId, kModuleByte, 5), Text("10.1"), Text("1.1")})},
        {"getErrors", [](auto&, auto& s) { s.getErrors(); }, Header(kObjectId, kModuleByte, 17)},
        {"getErrorsSorted", [](auto&, auto& s) { s.getErrorsSorted(); },
         Header(kObjectId, kModuleByte, 18)},
        {"getFilteredEiItems",
         [](auto&, auto& s) { s.getFilteredEiItems(static_cast<specdbi::Scope>(2)); },
         Cat({Header(kObjectId, kModuleByte, 9), {0x02, 0x00, 0x00, 0x00}})},
        {"getTreePart", [&](auto&, auto& s) { s.getTreePart("1.1", twoTypes, specdbi::SCOPE_RD); },
         Cat({Header(kObjectId, kModuleByte, 23), Text("1.1"), Int(2),
              Int(specdbi::SPECDBTYPE_RESOURCE), Int(specdbi::SPECDBTYPE_INPUT_TEST),
              Int(specdbi::SCOPE_RD)})},
        {"getErrorDescription", [](auto&, auto& s) { s.getErrorDescription("CSN-1"); },
         Cat({Header(kObjectId, kModuleByte, 21), Text("CSN-1")})},
        {"getServiceMri", [](auto&, auto& s) { s.getServiceMri("10.4.3"); },
         Cat({Header(kObjectId, kModuleByte, 25), Text("10.4.3")})},
    };
    const auto root = RootProxy();
    const auto session = SessionProxy();
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection keeps its messages across the cases, so each case compares against the
        // count just before its call. The ASSERT on that count also protects `sent.back()` from an
        // empty list.
        const auto before = connection->Sent().size();
        c.call(*root, *session);
        const auto sent = connection->Sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.request);
        // These operations have results, so the request has to go out marked as one that expects
        // an answer.
        EXPECT_TRUE(connection->ExpectedReplies().back());
    }
}

// The count starts at one because creating the proxy stands for the first reference received.
TEST_F(ProxySide, AProxyAsksItsModuleByteOnceAndStartsWithCountOne) {
    const auto proxy = std::dynamic_pointer_cast<specdbi::ServerSessionProxy>(SessionProxy());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->ReferenceCount(), 1);
    EXPECT_EQ(proxy->ModuleByte(), kModuleByte);
    EXPECT_EQ(proxy->GetObjectId(), kObjectId);
    EXPECT_EQ(proxy->GetConnectionHandler(), connection);
    // A real call needs the module byte for its header. Making one before looking at the queries
    // shows that the proxy uses the byte it already has instead of asking the connection again.
    proxy->getErrors();
    EXPECT_THAT(connection->ModuleQueries(), ElementsAre("specdbi"));
}

// `function` is the qualified name in the report's function field, while `operation` is the
// shorter name inside the message text. `returnsDefault` makes the call and answers whether the
// result was the default one.
struct LostCase {
    const char* function;
    const char* operation;  // as the message names it
    std::function<bool(specdbi::ISpecdbi&, specdbi::IServerSession&)> returnsDefault;
};

// The cases cover the different kinds of result: a null reference, an enumeration value of 0,
// false, a default-constructed record, an empty list and an empty text.
TEST_F(ProxySide, ALostConnectionIsReportedAndGivesTheDefaultResult) {
    const LostCase cases[] = {
        {"trevik::iface::specdbi::SpecdbiProxy::registerClient", "Specdbi.registerClient",
         [](auto& root, auto&) { return root.registerClient("tool") == nullptr; }},
        {"trevik::iface::specdbi::SpecdbiProxy::getServer", "Specdbi.getServer",
         [](auto& root, auto&) { return root.getServer() == nullptr; }},
        {"trevik::iface::specdbi::ServerSessionProxy::getPrecondition",
         "ServerSession.getPrecondition",
         [](auto&, auto& s) { return s.getPrecondition("a", "b") == 0; }},
        {"trevik::iface::specdbi::ServerSessionProxy::isTestImplemented",
         "ServerSession.isTestImplemented",
         [](auto&, auto& s) { return !s.isTestImplemented("a", "b"); }},
        {"trevik::iface::specdbi::ServerSessionProxy::getEiItemBySrvcMriAndCsn",
         "ServerSession.getEiItemBySrvcMriAndCsn",
         [](auto&, auto& s) { return s.getEiItemBySrvcMriAndCsn("a", "b") == specdbi::EiItem(); }},
        {"trevik::iface::specdbi::ServerSessionProxy::getTreePart", "ServerSession.getTreePart",
         [](auto&, auto& s) {
             return s.getTreePart("a", specdbi::SpecdbTypeMask(), specdbi::SCOPE_EKOM).empty();
         }},
        {"trevik::iface::specdbi::ServerSessionProxy::getServiceMri", "ServerSession.getServiceMri",
         [](auto&, auto& s) { return s.getServiceMri("a").empty(); }},
    };
    const auto root = RootProxy();
    const auto session = SessionProxy();
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.function);
        // The capture spans the whole loop, so a case may only add one report to those already
        // there; the newest is the one compared.
        const auto before = Fatals(capture).size();
        connection->ReplyLost();
        EXPECT_TRUE(c.returnsDefault(*root, *session));
        const auto fatals = Fatals(capture);
        ASSERT_EQ(fatals.size(), before + 1);
        EXPECT_THAT(fatals.back(),
                    Report("specdbiproxy", c.function,
                           std::string("The connection was lost unexpectedly during method call "
                                       "but '") +
                               c.operation + "' has a return value or out params!"));
    }
}

// A reply must be queued before the call that consumes it. The three replies differ in form: a
// text, a single byte for the boolean, and a four-byte integer for the enumeration. The last check
// shows that answered calls leave no report.
TEST_F(ProxySide, AReplyIsDecodedWithTheResultsMarshaller) {
    const auto session = SessionProxy();
    connection->Reply(Text("1.2.3"));
    EXPECT_EQ(session->getServiceMri("10.4.3"), "1.2.3");
    connection->Reply({1});
    EXPECT_TRUE(session->isTestImplemented("a", "b"));
    connection->Reply(Int(11));
    EXPECT_EQ(session->getPrecondition("a", "b"), static_cast<specdbi::Precondition>(11));
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

// `reply` holds the bytes that do arrive. Even when it is empty it counts as an answer, so the
// call must fail in decoding and not take the path of a lost connection.
struct CutReplyCase {
    const char* name;
    Bytes reply;
    std::function<void(specdbi::ISpecdbi&, specdbi::IServerSession&)> call;
};

// A reply that ends too early fails the call with the byte stream's own
// failure, unreported. A reference that could not be read makes no proxy (no
// release follows for it), and the proxies called go on working.
TEST_F(ProxySide, ACutOffReplyFailsTheCallWithTheByteStreamsFailure) {
    // Each reply stops at a different point: before the single boolean byte, two bytes into a text
    // that claims five, two bytes into a four-byte reference, after a list count of 3 with no
    // entries, and after the first text of a record.
    const CutReplyCase cases[] = {
        {"no boolean", {}, [](auto&, auto& s) { s.isTestImplemented("a", "b"); }},
        {"a text cut short", Cat({Int(5), {'1', '.'}}),
         [](auto&, auto& s) { s.getServiceMri("10.4.3"); }},
        {"half a reference", {0x05, 0x00}, [](auto& root, auto&) { root.getServer(); }},
        {"a list promising more", Int(3), [](auto&, auto& s) { s.getErrors(); }},
        {"a record cut short", Text("10.2.1"),
         [](auto&, auto& s) { s.getEiItemByTechMri("10.2.1", "1.1.1"); }},
    };
    auto root = RootProxy();
    auto session = SessionProxy();
    for (const CutReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        connection->Reply(c.reply);
        EXPECT_THROW(c.call(*root, *session), ipc2::StreamUnderflow);
    }
    // One message per case, and nothing more: had the half-read reference produced a proxy, its
    // end would have added a release message here.
    EXPECT_THAT(capture.Entries(), IsEmpty());
    EXPECT_EQ(connection->Sent().size(), std::size(cases));

    connection->Reply(Text("1.4.3"));
    EXPECT_EQ(session->getServiceMri("10.4.3"), "1.4.3");
    // The root goes first, so its release (method id 1) must come before the session's (method id
    // 4). The total is the five cut-off calls, the one that worked and these two releases, hence
    // the size plus 3.
    root.reset();
    session.reset();
    const auto sent = connection->Sent();
    ASSERT_EQ(sent.size(), std::size(cases) + 3);
    EXPECT_EQ(sent[sent.size() - 2], Cat({Header(kObjectId, kModuleByte, 1), Int(1)}));
    EXPECT_EQ(sent[sent.size() - 1], Cat({Header(kObjectId, kModuleByte, 4), Int(1)}));
}

// `interfaceName` picks the marshaller, and `methodId` is that interface's own id for the
// reference-count message: 1 for the root, 4 for the session.
struct ReleaseCase {
    const char* interfaceName;
    int references;
    std::int32_t methodId;
};

// Every case gets a fresh fixture, so the connection starts with nothing sent and the test can
// check for exactly one message without taking a difference.
class Release : public ProxySide, public ::testing::WithParamInterface<ReleaseCase> {};

// Decoding the same id n times yields one proxy whose count is n; its end
// sends the count in one 13-byte message.
TEST_P(Release, TheLastReferenceSendsTheCountInOneMessage) {
    const ReleaseCase& c = GetParam();
    {
        // `shared_ptr<void>` lets one vector hold proxies of either interface and still destroys
        // them correctly. The enclosing block matters: the references must be gone before the sent
        // messages are read.
        std::vector<std::shared_ptr<void>> held;
        for (int i = 0; i < c.references; ++i) {
            // Decoding consumes the stream, so each round needs a new one carrying the same id.
            auto reply = std::make_shared<ipc2::ByteStream>(Int(kObjectId));
            if (std::string(c.interfaceName) == "Specdbi") {
                held.push_back(specdbi::SpecdbiMarshaller::Decode(reply, connection, brokers));
            } else {
                held.push_back(
                    specdbi::ServerSessionMarshaller::Decode(reply, connection, brokers));
            }
        }
        // Same object at both ends of the list, and nothing sent so far: receiving a reference
        // again only raises the local count.
        EXPECT_EQ(held.front(), held.back());
        EXPECT_THAT(connection->Sent(), IsEmpty());
    }
    const auto sent = connection->Sent();
    ASSERT_EQ(sent.size(), 1u);
    // With three references the message carries 3 and is sent once, not three times with 1.
    EXPECT_EQ(sent[0], Cat({Header(kObjectId, kModuleByte, c.methodId), Int(c.references)}));
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, Release,
                         ::testing::Values(ReleaseCase{"Specdbi", 1, 1},
                                           ReleaseCase{"Specdbi", 3, 1},
                                           ReleaseCase{"ServerSession", 1, 4},
                                           ReleaseCase{"ServerSession", 3, 4}));

// Unlike an operation with a result, a release has nothing to return, so a missing answer is no
// error. The temporary proxy is dropped at once, which sends the message.
TEST_F(ProxySide, ReleasingOverALostConnectionStillSendsAndNeitherReportsNorFails) {
    SessionProxy().reset();  // no reply prepared: the connection is lost
    ASSERT_EQ(connection->Sent().size(), 1u);
    EXPECT_EQ(connection->Sent()[0].size(), 13u);
    EXPECT_THAT(capture.Entries(), IsEmpty());
}

// Fails harder than a lost connection: `Send` throws instead of returning without an answer. The
// rest of the recording connection is unchanged, so a proxy can still be created over it.
class FailingConnection : public RecordingConnection {
  public:
    FailingConnection() : RecordingConnection(false) {}
    std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override {
        throw std::runtime_error("transport failure");
    }
};

// `shared_ptr::reset` is noexcept, so an exception leaving the proxy's destructor would end the
// whole test program through `std::terminate`. A regression would show up as a crash here, not as
// a failed expectation.
TEST(ProxyEnd, AFailingReleaseDoesNotLeaveTheDestructor) {
    auto connection = std::make_shared<FailingConnection>();
    auto brokers = specdbi::MakeInterfaceBrokers();
    auto proxy = brokers->broker->makeServerSessionProxy(1, connection, brokers);
    EXPECT_NO_THROW(proxy.reset());
}

// ---- stub side -------------------------------------------------------------------

class StubSide : public ::testing::Test {
  protected:
    // Stubs kept by the connection hold it in turn; closing lets both go.
    void TearDown() override { connection->Close(); }

    // The raw pointer becomes the stub's key, and the shared pointer is passed along as the
    // implementation. A null implementation gives a null key too, which the test for stubs without
    // implementation relies on.
    std::shared_ptr<ipc2::IStub> MakeRootStub(std::shared_ptr<specdbi::ISpecdbi> implementation) {
        return brokers->broker->makeSpecdbiStub(implementation.get(), 0, connection, brokers,
                                                implementation);
    }
    // The connection does not keep this stub under id 9. Encoding the session as a result
    // therefore registers a separate stub under a fresh id, and the tests below find that one
    // under id 1.
    std::shared_ptr<ipc2::IStub> MakeSessionStub(
        std::shared_ptr<specdbi::IServerSession> implementation) {
        return brokers->broker->makeServerSessionStub(implementation.get(), 9, connection, brokers,
                                                      implementation);
    }

    // Member order matters from here on: the stubs further down are built by initializers that
    // read the connection, the brokers, the session and the root, so these must be declared before
    // them.
    std::shared_ptr<RecordingConnection> connection =
        std::make_shared<RecordingConnection>(true, kModuleByte);
    std::shared_ptr<specdbi::InterfaceBrokers> brokers = specdbi::MakeInterfaceBrokers();
    // Strict, so a call without an expectation fails the test. The tests for rejected or truncated
    // requests depend on this to show that the session was not reached.
    std::shared_ptr<StrictMock<MockSession>> session = std::make_shared<StrictMock<MockSession>>();
    std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(session);
    std::shared_ptr<ipc2::IStub> rootStub = MakeRootStub(root);
    std::shared_ptr<ipc2::IStub> sessionStub = MakeSessionStub(session);
    vemtrace::Capture capture;
};

struct UnsupportedCase {
    bool session;
    std::int32_t methodId;
};

class Unsupported : public StubSide, public ::testing::WithParamInterface<UnsupportedCase> {};

// The null reply sets an unsupported id apart from a reference-count message, which is answered
// with an empty but existing reply. The root is a plain object and not a strict mock, so its
// recorded names and calls are checked by hand.
TEST_P(Unsupported, IsReportedNotCalledAndNotAnswered) {
    const UnsupportedCase& c = GetParam();
    const auto& stub = c.session ? sessionStub : rootStub;
    EXPECT_EQ(stub->Receive(StubRequest(kModuleByte, c.methodId, Text("x")), connection), nullptr);
    EXPECT_THAT(Fatals(capture),
                ElementsAre(Report("specdbistub",
                                   c.session ? "trevik::iface::specdbi::ServerSessionStub::Receive"
                                             : "trevik::iface::specdbi::SpecdbiStub::Receive",
                                   "Unsupported method")));
    EXPECT_THAT(root->Names(), IsEmpty());
    EXPECT_EQ(root->GetServerCalls(), 0);
}

// The two interfaces divide one range of ids: the root answers 0 to 3 and the session starts at 4.
// The root's ids are therefore wrong for a session stub, and 4 and 5 are wrong for the root.
// Negative ids check that the signed value finds no operation either.
INSTANTIATE_TEST_SUITE_P(IdsOfNoOperation, Unsupported,
                         ::testing::Values(UnsupportedCase{false, 4}, UnsupportedCase{false, 5},
                                           UnsupportedCase{false, -1},
                                           UnsupportedCase{false, INT_MIN},
                                           UnsupportedCase{true, 0}, UnsupportedCase{true, 1},
                                           UnsupportedCase{true, 2}, UnsupportedCase{true, 3},
                                           UnsupportedCase{true, specdbi::wire_types::kMethodIdEnd},
                                           UnsupportedCase{true, -1}));

TEST_F(StubSide, TheModuleByteDoesNotChangeTheDispatch) {
    EXPECT_CALL(*session, getServiceMri("10.4.3")).Times(2).WillRepeatedly(Return("1.4.3"));
    // The two ends of the byte's range, neither of them the 7 that the connection gives out.
    for (const std::uint8_t module : {std::uint8_t{0}, std::uint8_t{255}}) {
        SCOPED_TRACE(int{module});
        const auto reply =
            sessionStub->Receive(StubRequest(module, 25, Text("10.4.3")), connection);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(BytesOf(reply), Text("1.4.3"));
        const auto server = rootStub->Receive(StubRequest(module, 3), connection);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->Bytes().size(), 4u);
    }
    EXPECT_EQ(root->GetServerCalls(), 2);
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

// The runtime still holds the request while the implementation runs; its
// bytes are gone by then all the same, however large it was.
TEST_F(StubSide, TheRequestsBytesAreGivenBackBeforeTheImplementationRuns) {
    // About a million characters, so that a buffer kept during the call would be plain to see.
    const std::string mri(1 << 20, '7');
    const auto request = StubRequest(0, 25, Text(mri));
    std::size_t heldDuringTheCall = 0;
    // The request is inspected from inside the implementation, the only moment that counts here.
    // `WillOnce` also guards the zero that `heldDuringTheCall` starts with: if the call never
    // came, the test would fail instead of passing on the initial value.
    EXPECT_CALL(*session, getServiceMri(mri)).WillOnce([&](const std::string&) {
        heldDuringTheCall = request->Capacity() + request->Bytes().size();
        return std::string("1.4.3");
    });
    const auto reply = sessionStub->Receive(request, connection);
    EXPECT_EQ(heldDuringTheCall, 0u);
    EXPECT_EQ(BytesOf(reply), Text("1.4.3"));
}

// Id 5 is the session's first operation, since 4 is its reference-count message, and 25 is its
// last. A dispatch that is off by one at either end would reach the wrong mock method or none.
TEST_F(StubSide, TheFirstAndLastIdsReachTheFirstAndLastOperations) {
    EXPECT_CALL(*session, getPrecondition("10.1", "1.1"))
        .WillOnce(Return(static_cast<specdbi::Precondition>(3)));
    EXPECT_CALL(*session, getServiceMri("10.4.3")).WillOnce(Return("1.4.3"));
    EXPECT_CALL(*session, isTestImplemented("10.2", "1.2")).WillOnce(Return(true));

    auto reply =
        sessionStub->Receive(StubRequest(0, 5, Cat({Text("10.1"), Text("1.1")})), connection);
    EXPECT_EQ(BytesOf(reply), Int(3));
    reply = sessionStub->Receive(StubRequest(0, 25, Text("10.4.3")), connection);
    EXPECT_EQ(BytesOf(reply), Text("1.4.3"));
    // The reply holds the results only: here one boolean byte.
    reply = sessionStub->Receive(StubRequest(0, 6, Cat({Text("10.2"), Text("1.2")})), connection);
    EXPECT_EQ(BytesOf(reply), Bytes{1});
}

TEST_F(StubSide, TheRootQueryAnswersTheImplementationsReferenceAndTheVersion) {
    const auto reply = rootStub->Receive(StubRequest(0, 0), connection);
    ASSERT_NE(reply, nullptr);
    // The recording connection keeps no stub under id 0, so encoding the
    // implementation registers one under the first fresh id.
    EXPECT_EQ(BytesOf(reply), Cat({Int(1), Text("1.2.0")}));
    // Looks up the id that was just sent, to show that it leads back to the very object behind the
    // root stub and not to a copy.
    const auto registered = connection->GetStub(1);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(brokers->broker->getSpecdbiInstance(registered), root);
}

TEST_F(StubSide, RegisterClientAndGetServerAnswerTheSessionsReference) {
    const auto named = rootStub->Receive(StubRequest(0, 2, Text("tool")), connection);
    const auto plain = rootStub->Receive(StubRequest(0, 3), connection);
    EXPECT_THAT(root->Names(), ElementsAre("tool"));
    EXPECT_EQ(root->GetServerCalls(), 1);
    ASSERT_EQ(BytesOf(named).size(), 4u);
    EXPECT_EQ(BytesOf(named), BytesOf(plain));  // one stub for the one session object
    const auto stub = connection->GetStub(1);
    ASSERT_NE(stub, nullptr);
    // The first answer creates the stub with a count of 1 and the second raises it to 2, one for
    // each reference the peer has been sent.
    EXPECT_EQ(std::dynamic_pointer_cast<specdbi::ServerSessionStub>(stub)->ReferenceCount(), 2);
}

// A root whose getServer answers the one session through a reference of its
// own, which says when it goes.
class WatchedRoot : public specdbi::SpecdbiDefault {
  public:
    explicit WatchedRoot(std::shared_ptr<specdbi::IServerSession> session)
        : session_(std::move(session)) {}
    // The returned pointer has its own control block. Its deleter frees nothing: it only sets the
    // flag, while the captured `keep` holds the session alive for as long as the pointer exists.
    // The deleter writes through `this`, so the root must outlive the results it hands out.
    std::shared_ptr<specdbi::IServerSession> getServer() override {
        // Cleared on each call, so the flag speaks of the latest result only.
        released_ = false;
        return std::shared_ptr<specdbi::IServerSession>(
            session_.get(),
            [this, keep = session_](specdbi::IServerSession*) { released_ = true; });
    }
    bool Released() const { return released_; }

  private:
    std::shared_ptr<specdbi::IServerSession> session_;
    bool released_ = false;
};

// The result of an operation is torn down after its reply has gone out: it
// lives as long as the runtime holds the reply, which it lets go only after
// writing it.
TEST_F(StubSide, AResultGoesWhenTheRuntimeLetsGoOfItsReply) {
    const auto watched = std::make_shared<WatchedRoot>(session);
    const auto stub = MakeRootStub(watched);
    // Once the connection has a stub for the session, encoding the session's
    // reference keeps no copy of it: only the result holds the watched one.
    ASSERT_NE(rootStub->Receive(StubRequest(0, 3), connection), nullptr);

    auto reply = stub->Receive(StubRequest(0, 3), connection);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Bytes().size(), 4u);
    // The reply is complete at this point, yet the result is still held. Dropping the reply is
    // what lets it go.
    EXPECT_FALSE(watched->Released());
    reply.reset();
    EXPECT_TRUE(watched->Released());
}

// The count runs from 1 at creation to 3 after two increases, and back to 1 when the message
// subtracts 2.
TEST_F(StubSide, AReferenceCountMessageSubtractsAndIsAnsweredEmpty) {
    sessionStub->IncreaseReferenceCount();
    sessionStub->IncreaseReferenceCount();
    const auto reply = sessionStub->Receive(StubRequest(0, 4, Int(2)), connection);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Bytes().size(), 0u);
    EXPECT_EQ(std::dynamic_pointer_cast<specdbi::ServerSessionStub>(sessionStub)->ReferenceCount(),
              1);
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

// A new stub counts 1, so a message of 3 takes it to -2. It is reported but still answered, and
// the count is not pulled back to zero.
TEST_F(StubSide, AnOvershootingCountIsReportedAndStaysNegative) {
    struct {
        std::shared_ptr<ipc2::IStub> stub;
        std::int32_t methodId;
        const char* function;
    } const cases[] = {
        {rootStub, 1, "trevik::iface::specdbi::SpecdbiStub::DecreaseReferenceCount"},
        {sessionStub, 4, "trevik::iface::specdbi::ServerSessionStub::DecreaseReferenceCount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // A capture of its own for each case, so that the single expected report is not mixed with
        // that of the stub before.
        vemtrace::Capture reports;
        const auto reply = c.stub->Receive(StubRequest(0, c.methodId, Int(3)), connection);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Bytes().size(), 0u);
        EXPECT_THAT(Fatals(reports),
                    ElementsAre(Report("specdbistub", c.function, "Negative reference count")));
        // Subtracting zero reads the count through the general stub interface, without a cast to
        // either stub type.
        EXPECT_EQ(c.stub->DecreaseReferenceCount(0), -2);
    }
}

// The constructor gets the same arguments that the broker's factory takes, but the broker has no
// part in making this stub. `std::bad_weak_ptr` is what building a `shared_ptr` from an empty or
// expired `weak_ptr` throws, so stubs that are to receive messages should come from the factory.
TEST_F(StubSide, AStubMadeWithoutItsBrokerCannotAnswerAReferenceCountMessage) {
    const auto stub = std::make_shared<specdbi::ServerSessionStub>(session.get(), 9, connection,
                                                                   brokers, session);
    EXPECT_THROW(stub->Receive(StubRequest(0, 4, Int(1)), connection), std::bad_weak_ptr);
}

// The flag is true even for ids that `Receive` rejects, such as -1, so it cannot be used to ask
// whether a method is supported.
TEST_F(StubSide, EveryMethodIdIsFlagged) {
    for (const std::int32_t id : {0, 1, 4, 25, specdbi::wire_types::kMethodIdEnd, -1}) {
        EXPECT_TRUE(rootStub->QueryMethodFlag(id));
        EXPECT_TRUE(sessionStub->QueryMethodFlag(id));
    }
}

// The key is the bare address of the implementation, while `getImplementation` gives the owning
// pointer to the same object. The count of 1 is there from creation, before any increase.
TEST_F(StubSide, AStubKeepsItsKeyIdAndModuleByte) {
    EXPECT_EQ(sessionStub->GetObjectKey(), session.get());
    EXPECT_EQ(sessionStub->GetObjectId(), 9);
    const auto typed = std::dynamic_pointer_cast<specdbi::ServerSessionStub>(sessionStub);
    EXPECT_EQ(typed->ModuleByte(), kModuleByte);
    EXPECT_EQ(typed->getImplementation(), session);
    EXPECT_EQ(typed->ReferenceCount(), 1);
}

// A stub without an implementation reports that and fails the request instead
// of calling through nothing; the runtime answers such a failure as a lost
// connection.
TEST_F(StubSide, AStubWithoutImplementationReportsAndFailsItsRequests) {
    const auto emptyRoot = MakeRootStub(nullptr);
    const auto emptySession = MakeSessionStub(nullptr);
    // `stub` is a reference to one of the two locals above. The arguments are complete for their
    // methods, so a failure can only come from the missing implementation and not from decoding.
    // Even the root query, id 0, needs an implementation, because its reply names one.
    struct {
        const std::shared_ptr<ipc2::IStub>& stub;
        std::int32_t methodId;
        Bytes arguments;
    } const cases[] = {
        {emptyRoot, 0, {}},     {emptyRoot, 2, Text("tool")},
        {emptyRoot, 3, {}},     {emptySession, 6, Cat({Text("a"), Text("b")})},
        {emptySession, 17, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methodId);
        // Hides the fixture's capture on purpose of the loop: the check below sees only the report
        // of the current case.
        vemtrace::Capture capture;
        EXPECT_THROW(c.stub->Receive(StubRequest(0, c.methodId, c.arguments), connection),
                     specdbi::RemoteCallError);
        const std::string function = std::string("trevik::iface::specdbi::") +
                                     (c.stub == emptyRoot ? "Specdbi" : "ServerSession") +
                                     "Stub::Receive";
        EXPECT_THAT(
            OwnFatals(capture),
            ElementsAre(Report("specdbistub", function, "The stub has no implementation to call")));
    }
    // The reference-count message needs no implementation.
    EXPECT_NE(emptySession->Receive(StubRequest(0, 4, Int(1)), connection), nullptr);
}

TEST_F(StubSide, TruncatedArgumentsFailInTheByteStreamBeforeAnyCall) {
    // Method 6 takes two texts. The first three cases let the first one decode and fail on the
    // second, so a stub that called the session with what it had so far would be caught by the
    // strict mock.
    const Bytes truncated[] = {
        Text("10.2"),                             // the second text is missing
        Cat({Text("10.2"), Int(8), {'1', '.'}}),  // the second text is cut short
        Cat({Text("10.2"), Int(-1)}),             // a negative length
        {0x01, 0x00},                             // not even a length
    };
    for (const Bytes& arguments : truncated) {
        EXPECT_THROW(sessionStub->Receive(StubRequest(0, 6, arguments), connection),
                     ipc2::StreamUnderflow);
    }
    // The reference-count message is read in the same way: one byte where a four-byte count
    // belongs fails the request.
    EXPECT_THROW(sessionStub->Receive(StubRequest(0, 4, {0x01}), connection),
                 ipc2::StreamUnderflow);
}

}  // namespace
}  // namespace remote_test
