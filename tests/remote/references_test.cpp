// Interface references on the wire and the library's broker.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;

// Exercises the marshallers directly on byte streams, with recording connections in place of a
// real peer. An interface pointer travels as a four-byte object id, and the side of the connection
// decides what the id refers to. On the server side Encode finds or makes a stub and Decode
// returns the implementation behind it; on the client side Decode finds or makes a proxy and
// Encode writes that proxy's id back. Stubs and proxies count the references that pass, and the
// broker creates both and looks up implementations.
class References : public ::testing::Test {
  protected:
    // Closing releases the stubs a connection holds while the brokers and the capture still exist.
    void TearDown() override {
        server->Close();
        client->Close();
    }

    // The flag picks the side: true gives a connection that hands out stubs, false one that keeps
    // proxies.
    std::shared_ptr<RecordingConnection> server = std::make_shared<RecordingConnection>(true);
    std::shared_ptr<RecordingConnection> client = std::make_shared<RecordingConnection>(false);
    std::shared_ptr<specdbi::InterfaceBrokers> brokers = specdbi::MakeInterfaceBrokers();
    // Declared before root, whose initialiser wraps it.
    std::shared_ptr<specdbi::IServerSession> session = std::make_shared<NiceMock<MockSession>>();
    std::shared_ptr<specdbi::ISpecdbi> root = std::make_shared<FixedRoot>(session);
    // Last, so that it starts after the other members are built and is destroyed before them.
    vemtrace::Capture capture;
};

// An empty reference has the same size, although Encode refuses it: sizing a message needs no
// check for null, and the failure comes when the reference is written.
TEST_F(References, EveryReferenceTakesFourBytes) {
    EXPECT_EQ(specdbi::SpecdbiMarshaller::SizeOf(root), 4);
    EXPECT_EQ(specdbi::SpecdbiMarshaller::SizeOf(nullptr), 4);
    EXPECT_EQ(specdbi::ServerSessionMarshaller::SizeOf(session), 4);
    EXPECT_EQ(specdbi::ServerSessionMarshaller::SizeOf(nullptr), 4);
}

TEST_F(References, TheServerSideCountsOneStubPerObject) {
    auto first = std::make_shared<ipc2::ByteStream>(4);
    auto second = std::make_shared<ipc2::ByteStream>(4);
    // The first call makes a stub under the first fresh id, 1. The second finds that stub by its
    // object and raises its count, so both streams carry 1.
    specdbi::ServerSessionMarshaller::Encode(first, session, server, brokers);
    specdbi::ServerSessionMarshaller::Encode(second, session, server, brokers);
    EXPECT_EQ(BytesOf(first), Int(1));
    EXPECT_EQ(BytesOf(second), Int(1));
    const auto stub = std::dynamic_pointer_cast<specdbi::ServerSessionStub>(server->GetStub(1));
    ASSERT_NE(stub, nullptr);
    // One for each reference sent, so the stub must outlast the release of just one of them.
    EXPECT_EQ(stub->ReferenceCount(), 2);
    EXPECT_EQ(stub->getImplementation(), session);
    // The key is the object's raw address, which is also what makeServerSessionStub takes as its
    // first argument.
    EXPECT_EQ(stub->GetObjectKey(), session.get());

    // Decoded back on the server side, the id names the very object encoded.
    auto back = std::make_shared<ipc2::ByteStream>(Int(1));
    EXPECT_EQ(specdbi::ServerSessionMarshaller::Decode(back, server, brokers), session);
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

TEST_F(References, TheClientSideCountsOneProxyPerId) {
    auto first = std::make_shared<ipc2::ByteStream>(Int(5));
    auto second = std::make_shared<ipc2::ByteStream>(Int(5));
    const auto a = specdbi::SpecdbiMarshaller::Decode(first, client, brokers);
    const auto b = specdbi::SpecdbiMarshaller::Decode(second, client, brokers);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Two receipts of id 5 share one proxy, which has to remember both so that its release can
    // give both back. The cast is needed because the count belongs to the proxy class, not to the
    // interface.
    EXPECT_EQ(std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(a)->ReferenceCount(), 2);

    // A proxy received over this connection goes back as its id.
    auto out = std::make_shared<ipc2::ByteStream>(4);
    // Encode takes the id from the proxy; no stub is made for an object that lives on the other
    // side.
    specdbi::SpecdbiMarshaller::Encode(out, a, client, brokers);
    EXPECT_EQ(BytesOf(out), Int(5));
}

TEST_F(References, AnIdWithoutAStubOfTheInterfaceFailsToDecodeOnTheServerSide) {
    // Id 1 is a session stub; id 77 names nothing.
    auto encoded = std::make_shared<ipc2::ByteStream>(4);
    // Puts a session stub under id 1, so that one case can name a stub that exists but belongs to
    // the other interface.
    specdbi::ServerSessionMarshaller::Encode(encoded, session, server, brokers);
    // Generic lambdas, so that the Decode functions of both marshallers fit the one std::function
    // type in the table although their results differ. True means that an empty pointer came back.
    const auto specdbiOf = [](auto stream, auto connection, auto b) {
        return specdbi::SpecdbiMarshaller::Decode(stream, connection, b) == nullptr;
    };
    const auto sessionOf = [](auto stream, auto connection, auto b) {
        return specdbi::ServerSessionMarshaller::Decode(stream, connection, b) == nullptr;
    };
    const struct {
        std::int32_t id;
        std::function<bool(std::shared_ptr<ipc2::ByteStream>,
                           std::shared_ptr<ipc2::ConnectionHandler>,
                           std::shared_ptr<specdbi::InterfaceBrokers>)>
            decodesEmpty;
        const char* function;
        const char* message;
    } cases[] = {
        {77, sessionOf, "trevik::iface::specdbi::ServerSessionMarshaller::Decode",
         "Failed to decode ServerSession"},
        {77, specdbiOf, "trevik::iface::specdbi::SpecdbiMarshaller::Decode",
         "Failed to decode Specdbi"},
        {1, specdbiOf, "trevik::iface::specdbi::SpecdbiMarshaller::Decode",
         "Failed to decode Specdbi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A capture for each case, so that a report from one is not counted in the next.
        vemtrace::Capture reports;
        // Decode reports and returns empty without throwing, unlike Encode; a caller has to check
        // the pointer.
        EXPECT_TRUE(c.decodesEmpty(std::make_shared<ipc2::ByteStream>(Int(c.id)), server, brokers));
        EXPECT_THAT(Fatals(reports),
                    ElementsAre(Report("specdbimarshaller", c.function, c.message)));
    }
}

// A reference without a wire form is reported, nothing is written, and the
// failure abandons the message that was being built.
TEST_F(References, AReferenceWithoutWireFormIsReportedAndAbandonsTheMessage) {
    // A second client connection, so that the proxy made over it is a genuine library proxy whose
    // id 3 has no meaning for the peer of `client`.
    auto otherConnection = std::make_shared<RecordingConnection>(false);
    const auto foreignProxy = std::dynamic_pointer_cast<specdbi::IServerSession>(
        brokers->broker->makeServerSessionProxy(3, otherConnection, brokers));
    const char* const kEncode = "trevik::iface::specdbi::ServerSessionMarshaller::Encode";
    // An empty reference fails on both sides. The other two cases fail on the client side alone:
    // an implementation there has no object id to send, and the id of a foreign proxy could name a
    // different object at this peer.
    const struct {
        const char* name;
        std::shared_ptr<RecordingConnection> connection;
        std::shared_ptr<specdbi::IServerSession> reference;
        const char* message;
    } cases[] = {
        {"empty, server side", server, nullptr,
         "Failed to encode ServerSession: the reference is empty"},
        {"empty, client side", client, nullptr,
         "Failed to encode ServerSession: the reference is empty"},
        {"an implementation on the client side", client, session,
         "Failed to encode ServerSession: the reference is not a proxy of this connection"},
        {"a proxy of another connection", client, foreignProxy,
         "Failed to encode ServerSession: the reference is not a proxy of this connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vemtrace::Capture reports;
        auto stream = std::make_shared<ipc2::ByteStream>(4);
        EXPECT_THROW(
            specdbi::ServerSessionMarshaller::Encode(stream, c.reference, c.connection, brokers),
            specdbi::RemoteCallError);
        // The check comes before the write, so the stream holds no partial reference when the
        // exception leaves Encode.
        EXPECT_EQ(stream->Bytes().size(), 0u);
        EXPECT_THAT(Fatals(reports), ElementsAre(Report("specdbimarshaller", kEncode, c.message)));
    }
    // The refused references left no stub behind: id 1, the first to be handed out, is still free.
    EXPECT_EQ(server->GetStub(1), nullptr);

    vemtrace::Capture reports;
    auto stream = std::make_shared<ipc2::ByteStream>(4);
    // The other marshaller keeps the same rule and differs just in the interface its report names.
    EXPECT_THROW(specdbi::SpecdbiMarshaller::Encode(stream, nullptr, server, brokers),
                 specdbi::RemoteCallError);
    EXPECT_THAT(
        Fatals(reports),
        ElementsAre(Report("specdbimarshaller", "trevik::iface::specdbi::SpecdbiMarshaller::Encode",
                           "Failed to encode Specdbi: the reference is empty")));
}

// A user's broker may make proxies of its own that are no library proxy: on
// the client side such a proxy travels as its object id all the same.
TEST_F(References, AProxyOfAUsersOwnMakeTravelsAsItsObjectId) {
    // Implements the session interface through the mock and IProxy beside it, with no library
    // proxy class among its bases.
    class OwnProxy : public NiceMock<MockSession>, public ipc2::IProxy {
      public:
        // Four different bytes, so that the expected 04 03 02 01 shows both that the whole id is
        // written and that its lowest byte goes first.
        std::int32_t GetObjectId() override { return 0x01020304; }
        void IncreaseReferenceCount() override {}
    };
    // Held as the plain interface, so the marshaller has to discover at run time that the object
    // is also a proxy.
    const std::shared_ptr<specdbi::IServerSession> own = std::make_shared<OwnProxy>();
    auto stream = std::make_shared<ipc2::ByteStream>(4);
    specdbi::ServerSessionMarshaller::Encode(stream, own, client, brokers);
    EXPECT_THAT(BytesOf(stream), ElementsAre(0x04, 0x03, 0x02, 0x01));
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

// A root object whose session is empty: its stub's reply must not go out
// with four unwritten bytes.
TEST_F(References, AStubNeverAnswersWithAHoleWhereAReferenceWasDue) {
    const auto emptyRoot = std::make_shared<FixedRoot>(nullptr);
    const auto stub =
        brokers->broker->makeSpecdbiStub(emptyRoot.get(), 0, server, brokers, emptyRoot);
    // The exception leaves Receive, so the caller gets no reply stream that it could send.
    EXPECT_THROW(stub->Receive(StubRequest(0, 3), server), specdbi::RemoteCallError);
    // Shows that method 3 did reach the implementation: the call fails while its empty result is
    // encoded, not before it runs.
    EXPECT_EQ(emptyRoot->GetServerCalls(), 1);
}

TEST(Brokers, EachRecordHasABrokerOfItsOwn) {
    const auto a = specdbi::MakeInterfaceBrokers();
    const auto b = specdbi::MakeInterfaceBrokers();
    ASSERT_NE(a, b);
    ASSERT_NE(a->broker, nullptr);
    ASSERT_NE(b->broker, nullptr);
    // Both records are alive at this point, so different addresses can only mean two separate
    // brokers.
    EXPECT_NE(a->broker.get(), b->broker.get());
}

TEST(Brokers, AnImplementationIsFoundOnlyBehindAStubOfItsInterface) {
    auto connection = std::make_shared<RecordingConnection>(true);
    auto brokers = specdbi::MakeInterfaceBrokers();
    auto& broker = *brokers->broker;
    std::shared_ptr<specdbi::IServerSession> session = std::make_shared<NiceMock<MockSession>>();
    std::shared_ptr<specdbi::ISpecdbi> root = std::make_shared<FixedRoot>(session);
    // The stubs are made directly, with ids chosen here, and stay alive through these local
    // pointers; no marshaller takes part.
    const auto sessionStub =
        broker.makeServerSessionStub(session.get(), 1, connection, brokers, session);
    const auto rootStub = broker.makeSpecdbiStub(root.get(), 2, connection, brokers, root);

    EXPECT_EQ(broker.getServerSessionInstance(sessionStub), session);
    EXPECT_EQ(broker.getSpecdbiInstance(rootStub), root);
    // A stub of the other interface gives an empty pointer rather than an object of the wrong
    // type, which is what lets a decoder refuse an id that names the wrong kind of object.
    EXPECT_EQ(broker.getSpecdbiInstance(sessionStub), nullptr);
    EXPECT_EQ(broker.getServerSessionInstance(rootStub), nullptr);
    // An empty stub is accepted as well, so the result of GetStub can be passed straight in even
    // when the id names nothing.
    EXPECT_EQ(broker.getSpecdbiInstance(nullptr), nullptr);
    EXPECT_EQ(broker.getServerSessionInstance(nullptr), nullptr);
}

}  // namespace
}  // namespace remote_test
