// Tests of the demo server: its query answers, and that the same answers reach a
// client through a real connection.
#include <gtest/gtest.h>
#include <vemtrace/vemtrace.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "specdb_server/database.h"
#include "specdb_server/server.h"
#include "specdb_server/session.h"

namespace specdb_demo {
namespace {

using namespace trevik::iface::specdbi;

// Reduces records to their ids in the order received, so comparing two id lists checks which
// records came back and in what order. An empty input gives an empty list, which is how the cases
// below express "nothing visible".
template <class R>
std::vector<std::string> Ids(const std::vector<R>& records) {
    std::vector<std::string> ids;
    for (const R& record : records) {
        ids.push_back(record.getId());
    }
    return ids;
}

// Copies a plain list of types into the mask type the session takes. The order is kept, and an
// empty list gives an empty mask, which getTreePart answers with no nodes.
SpecdbTypeMask Mask(std::vector<SpecdbType> types) {
    SpecdbTypeMask mask;
    for (SpecdbType type : types) {
        mask.push_back(type);
    }
    return mask;
}

class SessionTest : public ::testing::Test {
  protected:
    // Has to stand before session_: members are initialized in declaration order, and the session
    // reads the database while it is being constructed.
    std::shared_ptr<const SpecDatabase> database_ =
        std::make_shared<const SpecDatabase>(MakeDemoDatabase());
    SpecdbSession session_{database_, "test"};
};

// Each case asks for items and tests at one scope. The lists grow from SCOPE_EKOM to SCOPE_RD
// because a record stays visible at every accepted scope at or above its own.
TEST_F(SessionTest, ScopesAreRisingAccessLevelsAndUnknownScopesSeeNothing) {
    struct Case {
        Scope scope;
        std::vector<std::string> items;
        std::vector<std::string> tests;
    };
    // SCOPE_RD is the highest accepted scope, so its expectation is the whole database in its own
    // order. The casts 4 and -1 lie outside the range from SCOPE_EKOM to SCOPE_RD and have to give
    // empty lists.
    const std::vector<Case> cases = {
        {SCOPE_EKOM, {"TRAY1_MEDIA", "ENG_FW_VERSION"}, {}},
        {SCOPE_SERVICE,
         {"FUS_TEMP_SET", "TRAY1_MEDIA", "FUS_PAGES", "TRAY1_FEEDS", "ENG_FW_VERSION"},
         {"IT_TRAY1_PAPER", "OT_FUSER_FAN"}},
        {SCOPE_ML,
         {"FUS_TEMP_SET", "TRAY1_MEDIA", "FUS_PAGES", "TRAY1_FEEDS", "DRUM_LIFE", "ENG_FW_VERSION"},
         {"IT_TRAY1_PAPER", "OT_FUSER_FAN", "ST_DRUM_CLEAN"}},
        {SCOPE_RD, Ids(database_->items), Ids(database_->tests)},
        {static_cast<Scope>(4), {}, {}},
        {static_cast<Scope>(-1), {}, {}},
    };
    // The trace adds the scope value to a failure message, which would otherwise not tell which
    // row of the table failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        EXPECT_EQ(Ids(session_.getFilteredEiItems(c.scope)), c.items);
        EXPECT_EQ(Ids(session_.getTests(c.scope)), c.tests);
    }
}

// A node is returned when it passes three filters at once: its type is in the mask, it is the root
// or below it, and its scope is visible. The cases vary these filters and also compare the order
// of the nodes.
TEST_F(SessionTest, TreePartSelectsBySubtreeMaskAndScopeInTreeOrder) {
    struct Case {
        const char* root;
        std::vector<SpecdbType> mask;
        Scope scope;
        std::vector<std::string> ids;
    };
    // FUSER in the first case shows that the root itself belongs to its subtree. The second case
    // drops FUS_STANDBY_TEMP, a parameter that appears at SCOPE_RD but not at SCOPE_SERVICE. The
    // empty root in the third reaches resources in the whole tree, which are visible even at
    // SCOPE_EKOM. An empty mask and the absent root "7" both give an empty list.
    const std::vector<Case> cases = {
        // Numeric step order: 1.1.7 comes before 1.1.30.
        {"1.1",
         {SPECDBTYPE_RESOURCE, SPECDBTYPE_PARAMETER, SPECDBTYPE_USAGE_COUNTER,
          SPECDBTYPE_OUTPUT_TEST, SPECDBTYPE_ADJUSTMENT_TEST},
         SCOPE_RD,
         {"FUSER", "FUS_TEMP_SET", "FUS_STANDBY_TEMP", "FUS_PAGES", "OT_FUSER_FAN",
          "AT_FUSER_TEMP"}},
        {"1.1", {SPECDBTYPE_PARAMETER}, SCOPE_SERVICE, {"FUS_TEMP_SET"}},
        {"", {SPECDBTYPE_RESOURCE}, SCOPE_EKOM, {"ENGINE", "FUSER", "PAPER_INPUT", "DRUM"}},
        {"1.3",
         {SPECDBTYPE_MAINTENANCE_COUNTER, SPECDBTYPE_SPECIAL_TEST},
         SCOPE_ML,
         {"DRUM_LIFE", "ST_DRUM_CLEAN"}},
        // Steps match whole: 1.1.30 is not below 1.1.3.
        {"1.1.3", {SPECDBTYPE_OUTPUT_TEST}, SCOPE_RD, {}},
        {"1.2", {}, SCOPE_RD, {}},
        {"7", {SPECDBTYPE_RESOURCE}, SCOPE_RD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(Ids(session_.getTreePart(c.root, Mask(c.mask), c.scope)), c.ids);
    }
}

TEST_F(SessionTest, TreeNodesCarryTheirOwnStepOfTheServiceMri) {
    // The fourth value is the step below the parent: "1.2.20" is cut after its last dot and leaves
    // "20". The full service MRI is not part of the result.
    const SpecdbResult node = session_.getSpecdbItemBySrvcMriAndCsn("1.2.20", "CSN-5001");
    EXPECT_EQ(node, SpecdbResult("10.3.20", "IT_TRAY1_PAPER", "Tray 1 paper sensor", "20",
                                 SPECDBTYPE_INPUT_TEST));
    // CSN-5002 belongs to a test at 1.1.30, so this pair mixes two records. Both values have to
    // match the same node, otherwise a default SpecdbResult comes back.
    EXPECT_EQ(session_.getSpecdbItemBySrvcMriAndCsn("1.2.20", "CSN-5002"), SpecdbResult());
}

TEST_F(SessionTest, ErrorsKeepDatabaseOrderAndSortedErrorsFollowTheRecordOrder) {
    // Compares whole records, not just ids, so a changed field would show as well as a changed
    // order.
    EXPECT_EQ(session_.getErrors(), database_->errors);
    EXPECT_EQ(Ids(session_.getErrorsSorted()),
              (std::vector<std::string>{"E_FUSER_OVERTEMP", "E_TRAY1_JAM", "E_DRUM_DIRTY"}));
}

TEST_F(SessionTest, LookupsFindTheirRecordOrAnswerWithTheDefault) {
    EXPECT_EQ(session_.getEiItemByTechMri("10.2.1", "1.1.1").getId(), "FUS_TEMP_SET");
    // Technical MRI 10.2.1 exists but has no service MRI 1.1.2. A half match counts as no match
    // and gives the default item.
    EXPECT_EQ(session_.getEiItemByTechMri("10.2.1", "1.1.2"), EiItem());
    // A second service MRI of an item finds it, the exact lookup does not.
    EXPECT_EQ(session_.getEiItemBySrvcMri("1.2.9", "").getId(), "TRAY1_MEDIA");
    // A given CSN has to match even when the service MRI is found through a possible MRI, so an
    // unknown CSN turns the hit above into a default item.
    EXPECT_EQ(session_.getEiItemBySrvcMri("1.2.9", "CSN-0000"), EiItem());
    EXPECT_EQ(session_.getEiItemBySrvcMriAndCsn("1.2.9", "CSN-1002"), EiItem());
    // The same item with the same CSN is found once the query uses 1.2.1, its own service MRI,
    // instead of the possible one, 1.2.9.
    EXPECT_EQ(session_.getEiItemBySrvcMriAndCsn("1.2.1", "CSN-1002").getId(), "TRAY1_MEDIA");
    // Counters of both kinds answer getUsageCounter; a parameter does not.
    EXPECT_EQ(session_.getUsageCounter("10.2.7", "1.1.7").getId(), "FUS_PAGES");
    EXPECT_EQ(session_.getUsageCounter("10.4.3", "1.3.3").getId(), "DRUM_LIFE");
    // An item with these MRIs exists, as the first lookup of this test shows. It is a parameter,
    // so the type check turns it into a default item.
    EXPECT_EQ(session_.getUsageCounter("10.2.1", "1.1.1"), EiItem());

    EXPECT_EQ(session_.getPrecondition("10.2.30", "1.1.30"),
              PRECONDITION_MACHINE_COLD_AND_SDS_MODE);
    // An unknown test has no error signal of its own here: it answers
    // PRECONDITION_NO_PRECONDITION, as a test without a precondition would.
    EXPECT_EQ(session_.getPrecondition("10.2.30", "1.1.31"), PRECONDITION_NO_PRECONDITION);
    // Inside a fixture, Test names the fixture base: spell the record out.
    EXPECT_EQ(session_.getTest("99", "9"), trevik::iface::specdbi::Test());
    // The technical MRI belongs to E_TRAY1_JAM, so the id does not fit and the lookup gives a
    // default Error.
    EXPECT_EQ(session_.getErrorByTechnicalMriAndId("10.3.51", "E_DRUM_DIRTY"), Error());
    EXPECT_EQ(session_.getErrorDescription("CSN-0000"), "");
    EXPECT_EQ(session_.getServiceMri("10.3"), "1.2");
    // 10.4.52 belongs to an error, the last kind of record getServiceMri tries, so this answer
    // comes after resources, items and tests have given none.
    EXPECT_EQ(session_.getServiceMri("10.4.52"), "1.3.52");
    EXPECT_EQ(session_.getServiceMri("99"), "");
}

// Records that share the keys the lookups are indexed by: each lookup finds
// the first match in database order, as a scan of the records would.
TEST(SessionIndex, LookupsFindTheFirstMatchInDatabaseOrder) {
    // Sets the fields the item lookups read. Other fields keep their defaults, and without the
    // last argument an item has no possible MRIs.
    const auto item = [](const char* tech, const char* srv, const char* csn, const char* id,
                         std::vector<MriTuple> possible = {}) {
        EiItem made;
        made.setTechnicalMri(tech);
        made.setServiceMri(srv);
        made.setCsn(csn);
        made.setId(id);
        made.setPossibleMris(possible);
        return made;
    };
    // The long description is built from the id, so "about E1" tells which of several errors with
    // one CSN gave the answer.
    const auto error = [](const char* tech, const char* srv, const char* id, const char* csn) {
        Error made;
        made.setTechnicalMri(tech);
        made.setServiceMri(srv);
        made.setId(id);
        made.setCsn(csn);
        made.setLongDescription(std::string("about ") + id);
        return made;
    };
    // Created non-const so that it can be filled here. It has to be complete before the session is
    // made, because the session builds its index and tree from it once, in its constructor.
    auto database = std::make_shared<SpecDatabase>();
    // A, B and C share technical MRI 10.1, and B and C share service MRI 1.2 as well. D is at 1.9
    // and can also be reached through its possible service MRI 1.8.
    database->items = {item("10.1", "1.1", "C1", "A"), item("10.1", "1.2", "C2", "B"),
                       item("10.1", "1.2", "C3", "C"),
                       item("10.9", "1.9", "C4", "D", {MriTuple("10.8", "1.8")})};
    // E1 and E2 share CSN K1, while E2 and E3 share both MRIs. A lookup by CSN and one by MRIs
    // therefore have different first matches, E1 and E2.
    database->errors = {error("20.1", "2.1", "E1", "K1"), error("20.1", "2.2", "E2", "K1"),
                        error("20.1", "2.2", "E3", "K2")};
    SpecdbSession session(database, "index");

    // The answer is stored as a function so that the query runs in the loop below, next to the
    // text that names it in a failure message.
    struct Case {
        const char* query;
        std::function<std::string()> answer;
        std::string expected;
    };
    // For 10.1 with 1.2 the index gives positions 0, 1 and 2. A at 0 is refused for its service
    // MRI 1.1, B at 1 is taken, and C is not reached. An expected empty id stands for the default
    // item of a failed lookup.
    const std::vector<Case> cases = {
        {"technical and service MRI, the first of two",
         [&] { return session.getEiItemByTechMri("10.1", "1.2").getId(); }, "B"},
        {"technical MRI, its own service MRI",
         [&] { return session.getEiItemByTechMri("10.1", "1.1").getId(); }, "A"},
        {"technical MRI, a possible MRI",
         [&] { return session.getEiItemByTechMri("10.9", "1.8").getId(); }, "D"},
        {"technical MRI, no service MRI of it",
         [&] { return session.getEiItemByTechMri("10.1", "1.9").getId(); }, ""},
        {"service MRI only", [&] { return session.getEiItemBySrvcMri("1.2", "").getId(); }, "B"},
        {"service MRI and CSN", [&] { return session.getEiItemBySrvcMri("1.2", "C3").getId(); },
         "C"},
        {"a possible service MRI", [&] { return session.getEiItemBySrvcMri("1.8", "").getId(); },
         "D"},
        {"own service MRI and CSN only, not a possible one",
         [&] { return session.getEiItemBySrvcMriAndCsn("1.8", "C4").getId(); }, ""},
        {"error by technical MRI and id",
         [&] { return session.getErrorByTechnicalMriAndId("20.1", "E3").getId(); }, "E3"},
        {"error by technical and service MRI, the first of two",
         [&] { return session.getErrorByTechnicalMri("20.1", "2.2").getId(); }, "E2"},
        {"description of the first error of a CSN",
         [&] { return session.getErrorDescription("K1"); }, "about E1"},
        {"service MRI of a technical MRI", [&] { return session.getServiceMri("20.1"); }, "2.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer(), c.expected) << c.query;
    }
}

TEST(ServerTest, EachClientNameHasOneSessionAndGetServerIsShared) {
    SpecdbServer server(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    // Holding this pointer matters: the server keeps sessions weakly, so without it the next call
    // for the same name could not return the same session.
    const auto tool = server.registerClient("service-tool");
    EXPECT_EQ(server.registerClient("service-tool"), tool);
    EXPECT_NE(server.registerClient("ui"), tool);
    // The server is called directly here, without a connection, so the pointer is the real session
    // and not a proxy. The cast is needed because the test reads clientName from the concrete
    // class.
    EXPECT_EQ(std::dynamic_pointer_cast<SpecdbSession>(tool)->clientName(), "service-tool");
    EXPECT_EQ(server.getServer(), server.getServer());
    EXPECT_NE(server.getServer(), tool);
}

// Many clients under distinct names come and go, dropping their proxies or
// closing their connections; once they are gone the server keeps nothing of
// them: no session, no name, no view of a connection.
TEST(ServerPolicy, NothingOfDisconnectedClientsStays) {
    const auto server =
        std::make_shared<SpecdbServer>(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    SpecdbServer::Register(server);
    // With 32 names for each connection, 40 connections bring 1280 distinct names through the
    // server, far more than it may hold at one time.
    constexpr int kConnections = 40;
    // Counts on across connections, so no name comes back and a session left behind could not be
    // hidden by reuse.
    int names = 0;
    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE(c);
        const auto root = ISpecdbi::Connect();
        ASSERT_NE(root, nullptr);
        std::vector<std::shared_ptr<IServerSession>> held;
        for (std::size_t i = 0; i < SpecdbServer::kMaxNamesPerConnection; ++i) {
            held.push_back(root->registerClient("client-" + std::to_string(names++)));
            ASSERT_NE(held.back(), nullptr);
        }
        EXPECT_EQ(server->SessionCount(), SpecdbServer::kMaxNamesPerConnection);
        // Exactly one view also shows that the views of the earlier connections are gone,
        // including those whose client only dropped its proxies.
        EXPECT_EQ(server->ConnectionCount(), 1u);
        // Alternates between the two ways a session can be released. Even rounds drop the session
        // proxies while root stays connected, and odd rounds close the connection while held still
        // has its proxies.
        if (c % 2 == 0) {
            held.clear();  // the client drops its proxies; the connection stays
        } else {
            // Closing goes through the connection handler, which the test reaches by casting the
            // root to its proxy class.
            std::dynamic_pointer_cast<SpecdbiProxy>(root)->GetConnectionHandler()->Close();
            EXPECT_EQ(server->ConnectionCount(), 0u);
        }
        EXPECT_EQ(server->SessionCount(), 0u);
    }
    EXPECT_EQ(server->SessionCount(), 0u);
    EXPECT_EQ(server->ConnectionCount(), 0u);
    // The registration is for the whole process, so it has to be removed before another test
    // registers its own server.
    ISpecdbi::UnregisterServer();
}

// A connection names at most its limit of distinct clients, each name no
// longer than the limit; a request beyond fails as a lost connection, and the
// connection goes on serving what it has. Another connection has a limit of
// its own.
TEST(ServerPolicy, AConnectionNamesAtMostItsLimitOfClients) {
    const auto server =
        std::make_shared<SpecdbServer>(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    SpecdbServer::Register(server);
    // Has to exist before the refused requests are made, so that their entries can be counted
    // further down.
    vemtrace::Capture capture;  // the refused requests are reported
    const auto root = ISpecdbi::Connect();
    ASSERT_NE(root, nullptr);
    std::vector<std::shared_ptr<IServerSession>> held;
    for (std::size_t i = 0; i < SpecdbServer::kMaxNamesPerConnection; ++i) {
        held.push_back(root->registerClient("client-" + std::to_string(i)));
        ASSERT_NE(held.back(), nullptr);
    }
    // The connection is already at its limit of 32, so this succeeds because a repeated name is
    // not counted again. It also returns the proxy already held for that session.
    EXPECT_EQ(root->registerClient("client-0"), held[0]);  // a name it has used
    EXPECT_EQ(root->registerClient("one too many"), nullptr);
    // One character over the limit: 257 where 256 are allowed.
    EXPECT_EQ(root->registerClient(std::string(SpecdbServer::kMaxNameLength + 1, 'x')), nullptr);
    // Counts the fatal entries of the proxy's unit. Two are expected, one for the extra name and
    // one for the overlong name; entries from other units are ignored.
    std::size_t lost = 0;
    for (const auto& entry : capture.Entries()) {
        lost += entry.fatal && entry.unit == "specdbiproxy" ? 1 : 0;
    }
    EXPECT_EQ(lost, 2u);
    EXPECT_NE(root->getServer(), nullptr);
    EXPECT_EQ(held[0]->getServiceMri("10.3"), "1.2");
    // Still 32: the refused requests left no session behind, and the default session from
    // getServer is not counted because it has no client name.
    EXPECT_EQ(server->SessionCount(), SpecdbServer::kMaxNamesPerConnection);

    const auto other = ISpecdbi::Connect();
    EXPECT_NE(other->registerClient("one too many"), nullptr);
    // A name of exactly 256 characters is accepted, so the length limit is inclusive.
    EXPECT_NE(other->registerClient(std::string(SpecdbServer::kMaxNameLength, 'x')), nullptr);
    ISpecdbi::UnregisterServer();
}

// Every operation, called through a connection, answers what the server's own
// session answers; the records cross the wire unchanged.
class ConnectedTest : public ::testing::Test {
  protected:
    // The server has to be registered before Connect. The fatal assertions stop the setup at the
    // first missing object, so later steps do not use a null pointer.
    void SetUp() override {
        SpecdbServer::Register(server_);
        root_ = ISpecdbi::Connect();
        ASSERT_TRUE(root_);
        remote_ = root_->registerClient("service-tool");
        ASSERT_TRUE(remote_);
        // Uses the same name as the remote call, so it gets the same session, which the connection
        // keeps alive. Calls on local_ skip the wire, and that makes them the reference for
        // remote_.
        local_ = server_->registerClient("service-tool");
    }
    // Lets go of the session proxy first, then the root, and unregisters the server last, so the
    // client side is gone before the registration ends.
    void TearDown() override {
        remote_.reset();
        root_.reset();
        ISpecdbi::UnregisterServer();
    }

    std::shared_ptr<SpecdbServer> server_ =
        std::make_shared<SpecdbServer>(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    std::shared_ptr<ISpecdbi> root_;
    std::shared_ptr<IServerSession> remote_;
    std::shared_ptr<IServerSession> local_;
};

using Check = std::function<bool(IServerSession& remote, IServerSession& local)>;

// Builds a check from a session method and its arguments. Params come from the method's signature
// and Args from the call, so the two lists may differ in type as long as the arguments convert.
template <class R, class... Params, class... Args>
Check Same(R (IServerSession::*operation)(Params...), Args... args) {
    // Captures by copy, because the check runs later from the table, when the arguments of this
    // call no longer exist.
    return [=](IServerSession& remote, IServerSession& local) {
        const R expected = (local.*operation)(args...);
        // Equality alone would also pass if both sides gave a default answer. Requiring a value
        // other than R() makes every query in the table hit real data; for a bool operation it
        // means the answer has to be true.
        return (remote.*operation)(args...) == expected && expected != R();
    };
}

TEST_F(ConnectedTest, EveryOperationAnswersThroughTheConnection) {
    using S = IServerSession;
    const std::string mask_root = "1.1";
    const SpecdbTypeMask mask = Mask({SPECDBTYPE_PARAMETER, SPECDBTYPE_OUTPUT_TEST});
    const std::vector<std::pair<const char*, Check>> checks = {
        {"getPrecondition",
         Same(&S::getPrecondition, std::string("10.2.30"), std::string("1.1.30"))},
        {"isTestImplemented",
         Same(&S::isTestImplemented, std::string("10.3.20"), std::string("1.2.20"))},
        {"isTestCsnImplemented",
         Same(&S::isTestCsnImplemented, std::string("1.2.20"), std::string("CSN-5001"))},
        {"isEiItemCsnImplemented",
         Same(&S::isEiItemCsnImplemented, std::string("1.2.1"), std::string("CSN-1002"))},
        {"getFilteredEiItems", Same(&S::getFilteredEiItems, SCOPE_RD)},
        {"getEiItemByTechMri",
         Same(&S::getEiItemByTechMri, std::string("10.3.1"), std::string("1.2.1"))},
        {"getEiItemBySrvcMri", Same(&S::getEiItemBySrvcMri, std::string("1.2.9"), std::string())},
        {"getEiItemBySrvcMriAndCsn",
         Same(&S::getEiItemBySrvcMriAndCsn, std::string("1.3.3"), std::string("CSN-2002"))},
        {"getUsageCounter", Same(&S::getUsageCounter, std::string("10.2.7"), std::string("1.1.7"))},
        {"getTests", Same(&S::getTests, SCOPE_RD)},
        {"getTest", Same(&S::getTest, std::string("10.4.40"), std::string("1.3.40"))},
        {"getTestBySrvcMriAndCsn",
         Same(&S::getTestBySrvcMriAndCsn, std::string("1.1.30"), std::string("CSN-5002"))},
        {"getErrors", Same(&S::getErrors)},
        {"getErrorsSorted", Same(&S::getErrorsSorted)},
        {"getErrorByTechnicalMriAndId",
         Same(&S::getErrorByTechnicalMriAndId, std::string("10.3.51"), std::string("E_TRAY1_JAM"))},
        {"getErrorByTechnicalMri",
         Same(&S::getErrorByTechnicalMri, std::string("10.4.52"), std::string("1.3.52"))},
        {"getErrorDescription", Same(&S::getErrorDescription, std::string("CSN-7003"))},
        {"isErrorImplemented",
         Same(&S::isErrorImplemented, std::string("10.2.50"), std::string("1.1.50"))},
        {"getTreePart", Same(&S::getTreePart, mask_root, mask, SCOPE_RD)},
        {"getSpecdbItemBySrvcMriAndCsn",
         Same(&S::getSpecdbItemBySrvcMriAndCsn, std::string("1.3.40"), std::string("CSN-5003"))},
        {"getServiceMri", Same(&S::getServiceMri, std::string("10.2.1"))},
    };
    // Ties the table to 21 operations, so a row that is added or removed has to be noticed here.
    ASSERT_EQ(checks.size(), 21u);
    // Uses a non-fatal expectation, so one failing operation is reported by name and the remaining
    // ones still run.
    for (const auto& [name, check] : checks) {
        EXPECT_TRUE(check(*remote_, *local_)) << name;
    }
}

}  // namespace
}  // namespace specdb_demo
