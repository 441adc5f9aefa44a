// The session interface end to end through the in-process runtime: every
// operation carries its arguments and result unchanged, and the remote
// reference counts of both sides agree.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

using ::testing::IsEmpty;
using ::testing::Return;
using ::testing::StrictMock;
using namespace trevik::iface::specdbi;  // the records and enumerators of the rows below

// The texts are derived from id, so two calls with the same id give equal records. The tests rely
// on that when they build the expected value anew. SampleItem("1") has the technical MRI 10.2.1,
// the service MRI 1.1.1 and one possible pair, 10.9.1 with 1.9.1.
EiItem SampleItem(const std::string& id) {
    EiItem item;
    item.setTechnicalMri("10.2." + id);
    item.setServiceMri("1.1." + id);
    item.setId(id);
    item.setName("Fuser temperature " + id);
    item.setInfoType(INFOTYPE_USAGE_COUNTER);
    item.setCsn("CSN-" + id);
    item.setPossibleMris({MriTuple("10.9." + id, "1.9." + id)});
    return item;
}

// Sets no service MRI, so a field left at its default is carried along as well.
Test SampleTest(const std::string& id) {
    Test test;
    test.setTechnicalMri("10.3." + id);
    test.setId(id);
    test.setTestType(TESTTYPE_OUTPUTTEST);
    test.setPrecondition(PRECONDITION_SDS_MODE);
    test.setWarningMessage("Open the front cover");
    return test;
}

Error SampleError(const std::string& id) {
    Error error;
    error.setTechnicalMri("10.5." + id);
    error.setId(id);
    // The two flags get different values, so that swapping them on the way would be noticed.
    error.setPromotable(true);
    error.setCleanJob(false);
    // Negative, so that losing the sign on the way would be noticed.
    error.setUsageCounterThreshold(-7);
    return error;
}

// The four texts differ, so an exchange of two fields breaks the comparison: for "2" they are
// 10.1.2, 2, Service 2 and 1.2.
SpecdbResult SampleResult(const std::string& id) {
    return SpecdbResult("10.1." + id, id, "Service " + id, "1." + id, SPECDBTYPE_PARAMETER);
}

// The base is written in full because Test alone also names the record of the interface. Members
// are destroyed in reverse order: first the client's proxies, then the registration, then the
// brokers, the root and the mock. Keep the declarations in this order, so that the client lets go
// while the server is still registered.
class Session : public ::testing::Test {
  protected:
    // The root must be registered before Connect, and the session comes from the connected root. A
    // failed assertion here keeps the test body from running with a null proxy.
    void SetUp() override {
        registered.emplace(root, server.brokers);
        rootProxy = ISpecdbi::Connect();
        ASSERT_NE(rootProxy, nullptr);
        proxy = rootProxy->registerClient("session test");
        ASSERT_NE(proxy, nullptr);
    }

    // Strict, so a call that no row expects fails the test. The root holds the same mock, which
    // matters when a test wants to see it destroyed.
    std::shared_ptr<StrictMock<MockSession>> mock = std::make_shared<StrictMock<MockSession>>();
    std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(mock);
    TestBrokers server;
    // Optional, so that SetUp decides when the registration starts; emplace builds it in place
    // because it cannot be copied or moved.
    std::optional<RegisteredServer> registered;
    std::shared_ptr<ISpecdbi> rootProxy;
    std::shared_ptr<IServerSession> proxy;
};

// One row: run puts the expectation on the mock, calls the same operation through the proxy and
// compares the result.
struct OperationCase {
    const char* name;
    std::function<void(StrictMock<MockSession>&, IServerSession&)> run;
};

// The arguments are checked by the mock on the server side and the result by the comparison on the
// client side, so an error in either direction shows up in the row of its operation.
TEST_F(Session, EveryOperationCarriesItsArgumentsAndResultUnchanged) {
    // Two entries, so that a mask cut down to its first one would not match.
    SpecdbTypeMask mask;
    mask.push_back(SPECDBTYPE_INPUT_TEST);
    mask.push_back(SPECDBTYPE_MAINTENANCE_COUNTER);
    // The length is given because the constructor would otherwise stop at the NUL and keep only
    // "a". The six bytes are a, NUL, b, %, s and FF.
    const std::string awkward("a\0b%s\xff", 6);  // texts are bytes, not C strings

    const OperationCase cases[] = {
        {"getPrecondition",
         [](auto& m, auto& p) {
             // The expectation has to be in place before the call; WillOnce also makes a second
             // call fail.
             EXPECT_CALL(m, getPrecondition("10.1", "1.1"))
                 .WillOnce(Return(PRECONDITION_MACHINE_ON_AND_SDS_MODE));
             EXPECT_EQ(p.getPrecondition("10.1", "1.1"), PRECONDITION_MACHINE_ON_AND_SDS_MODE);
         }},
        {"isTestImplemented",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, isTestImplemented("10.3.20", "1.2.20")).WillOnce(Return(true));
             EXPECT_TRUE(p.isTestImplemented("10.3.20", "1.2.20"));
         }},
        {"isTestCsnImplemented",
         [](auto& m, auto& p) {
             // The operations with a bool result are checked with true in other rows; this one
             // makes sure that false arrives too.
             EXPECT_CALL(m, isTestCsnImplemented("1.2.20", "CSN-5")).WillOnce(Return(false));
             EXPECT_FALSE(p.isTestCsnImplemented("1.2.20", "CSN-5"));
         }},
        {"isEiItemCsnImplemented",
         [](auto& m, auto& p) {
             // An empty text in front of a filled one: it must keep its place and not shift the
             // second argument.
             EXPECT_CALL(m, isEiItemCsnImplemented("", "CSN-1002")).WillOnce(Return(true));
             EXPECT_TRUE(p.isEiItemCsnImplemented("", "CSN-1002"));
         }},
        {"getFilteredEiItems",
         [](auto& m, auto& p) {
             // The last item is default-constructed, so a list that mixes filled and unset records
             // is covered.
             const EiItems items{SampleItem("1"), SampleItem("2"), EiItem()};
             EXPECT_CALL(m, getFilteredEiItems(SCOPE_ML)).WillOnce(Return(items));
             EXPECT_EQ(p.getFilteredEiItems(SCOPE_ML), items);
         }},
        {"getEiItemByTechMri",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getEiItemByTechMri("10.2.1", "1.1.1"))
                 .WillOnce(Return(SampleItem("1")));
             EXPECT_EQ(p.getEiItemByTechMri("10.2.1", "1.1.1"), SampleItem("1"));
         }},
        {"getEiItemBySrvcMri",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getEiItemBySrvcMri("1.1.9", "")).WillOnce(Return(SampleItem("9")));
             EXPECT_EQ(p.getEiItemBySrvcMri("1.1.9", ""), SampleItem("9"));
         }},
        {"getEiItemBySrvcMriAndCsn",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getEiItemBySrvcMriAndCsn("1.1.3", "CSN-3"))
                 .WillOnce(Return(SampleItem("3")));
             EXPECT_EQ(p.getEiItemBySrvcMriAndCsn("1.1.3", "CSN-3"), SampleItem("3"));
         }},
        {"getUsageCounter",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getUsageCounter("10.2.7", "1.1.7")).WillOnce(Return(SampleItem("7")));
             EXPECT_EQ(p.getUsageCounter("10.2.7", "1.1.7"), SampleItem("7"));
         }},
        {"getTests",
         [](auto& m, auto& p) {
             const Tests tests{SampleTest("1"), SampleTest("2")};
             EXPECT_CALL(m, getTests(SCOPE_SERVICE)).WillOnce(Return(tests));
             EXPECT_EQ(p.getTests(SCOPE_SERVICE), tests);
         }},
        {"getTest",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getTest("10.3.4", "1.3.4")).WillOnce(Return(SampleTest("4")));
             EXPECT_EQ(p.getTest("10.3.4", "1.3.4"), SampleTest("4"));
         }},
        {"getTestBySrvcMriAndCsn",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getTestBySrvcMriAndCsn("1.3.5", "CSN-5"))
                 .WillOnce(Return(SampleTest("5")));
             EXPECT_EQ(p.getTestBySrvcMriAndCsn("1.3.5", "CSN-5"), SampleTest("5"));
         }},
        {"getErrors",
         [](auto& m, auto& p) {
             // Deliberately not in ascending order: the list must arrive as the server returned
             // it, without sorting.
             const Errors errors{SampleError("2"), SampleError("1")};
             EXPECT_CALL(m, getErrors()).WillOnce(Return(errors));
             EXPECT_EQ(p.getErrors(), errors);
         }},
        {"getErrorsSorted",
         [](auto& m, auto& p) {
             // An empty list is a valid result and has to arrive as one, without a fatal report.
             EXPECT_CALL(m, getErrorsSorted()).WillOnce(Return(Errors()));
             EXPECT_THAT(p.getErrorsSorted(), IsEmpty());
         }},
        {"getErrorByTechnicalMriAndId",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getErrorByTechnicalMriAndId("10.5.1", "E-1"))
                 .WillOnce(Return(SampleError("E-1")));
             EXPECT_EQ(p.getErrorByTechnicalMriAndId("10.5.1", "E-1"), SampleError("E-1"));
         }},
        {"getErrorByTechnicalMri",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getErrorByTechnicalMri("10.5.2", "1.5.2"))
                 .WillOnce(Return(SampleError("2")));
             EXPECT_EQ(p.getErrorByTechnicalMri("10.5.2", "1.5.2"), SampleError("2"));
         }},
        {"getErrorDescription",
         [&](auto& m, auto& p) {
             // The answer has one more byte than the argument, so a reply that merely echoed the
             // request would fail.
             EXPECT_CALL(m, getErrorDescription(awkward)).WillOnce(Return(awkward + "!"));
             EXPECT_EQ(p.getErrorDescription(awkward), awkward + "!");
         }},
        {"isErrorImplemented",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, isErrorImplemented("10.5.3", "1.5.3")).WillOnce(Return(true));
             EXPECT_TRUE(p.isErrorImplemented("10.5.3", "1.5.3"));
         }},
        {"getTreePart",
         [&](auto& m, auto& p) {
             // Three arguments of different kinds in one request, so this row also depends on the
             // order in which they are written and read.
             const SpecdbResultList results{SampleResult("1"), SampleResult("2")};
             EXPECT_CALL(m, getTreePart("1.1", mask, SCOPE_RD)).WillOnce(Return(results));
             EXPECT_EQ(p.getTreePart("1.1", mask, SCOPE_RD), results);
         }},
        {"getSpecdbItemBySrvcMriAndCsn",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getSpecdbItemBySrvcMriAndCsn("1.2.20", "CSN-6"))
                 .WillOnce(Return(SampleResult("6")));
             EXPECT_EQ(p.getSpecdbItemBySrvcMriAndCsn("1.2.20", "CSN-6"), SampleResult("6"));
         }},
        {"getServiceMri",
         [](auto& m, auto& p) {
             EXPECT_CALL(m, getServiceMri("10.4.3")).WillOnce(Return("1.4.3"));
             EXPECT_EQ(p.getServiceMri("10.4.3"), "1.4.3");
         }},
    };
    // Stays open across the rows, so a fatal report from one of them is still found at the end.
    vemtrace::Capture capture;
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Verified and cleared right after the row, while its trace is active: a call that did not
        // arrive is blamed on this operation, and its expectation does not reach the next one.
        c.run(*mock, *proxy);
        ::testing::Mock::VerifyAndClearExpectations(mock.get());
    }
    // Uses Fatals and not OwnFatals, so a fatal report of the runtime fails the test too.
    EXPECT_THAT(Fatals(capture), IsEmpty());
}

// Both sides count the references handed out for one session: one stub with
// count 2 on the server, one proxy with count 2 on the client; the client's
// release lets go of the stub and with it of the implementation.
TEST_F(Session, BothSidesCountTheReferencesOfOneSession) {
    // The second registration must yield the very same proxy object, since the pointers are
    // compared, and raise its count instead of making another.
    auto again = rootProxy->registerClient("session test");
    ASSERT_EQ(again, proxy);
    // A raw pointer, so it adds no owner that would delay the release below. It must not be used
    // once both proxy and again are reset.
    auto* const typed = dynamic_cast<ServerSessionProxy*>(proxy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->ReferenceCount(), 2);

    // Holds the server's connection strongly, so that its stubs can still be looked up after the
    // release.
    const auto connections = server.broker->ServerConnections();
    ASSERT_FALSE(connections.empty());
    const auto serverSide = connections.front();
    // Read now, because the proxy is gone by the time the last lookup needs the id.
    const std::int32_t id = typed->GetObjectId();
    // Weak, since a strong reference held by the test would itself keep the stub alive and make
    // the final checks fail.
    std::weak_ptr<ipc2::IStub> stub = serverSide->GetStub(id);
    ASSERT_NE(stub.lock(), nullptr);
    // The strong reference from lock() ends with this statement.
    EXPECT_EQ(std::dynamic_pointer_cast<ServerSessionStub>(stub.lock())->ReferenceCount(), 2);
    EXPECT_EQ(server.broker->stubsMade, 2);  // the root's and the session's

    // The implementation has three kinds of owner here: the fixture, the root and the stub.
    // Dropping the first two leaves the stub, which the next check confirms.
    std::weak_ptr<MockSession> alive = mock;
    root->Forget();
    mock.reset();
    EXPECT_FALSE(alive.expired());  // the stub keeps the implementation

    // This drops one of two local pointers to the same proxy; the proxy itself lives on, so
    // nothing is released on the server yet.
    proxy.reset();
    EXPECT_FALSE(stub.expired());  // `again` still holds the proxy
    // The last local pointer goes, and the proxy with it. The checks follow without waiting, so
    // the release has to be complete when reset returns. rootProxy is still held, so the stub goes
    // because of the release and not because the client dropped its root.
    again.reset();
    EXPECT_EQ(serverSide->GetStub(id), nullptr);
    EXPECT_TRUE(stub.expired());
    EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace remote_test
