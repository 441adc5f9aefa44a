// The demo server as a process of its own, and this test as its client: every
// session query gives across processes what the server's own objects give.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vemtrace/vemtrace.h>

#include "specdb_server/database.h"
#include "specdb_server/server.h"
#include "support/child_process.h"

namespace specdb_demo {
namespace {

using namespace std::chrono_literals;
using namespace trevik::iface::specdbi;
using specdbi_test::ChildProcess;

// Runs the demo server as a child process and checks that a session proxy answers as a
// SpecdbServer built in this process does over the same demo data. Queries() supplies the calls,
// and Text renders each result through its operator<<, so results of different types compare as
// strings. The fixture gives each test a fresh server, waits for its ready line, and only then
// connects and registers a client. The last two tests end that process and check what the client
// meets afterwards.
template <class T>
std::string Text(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Takes a vector so that a call can list the types in braces; they are appended in the order
// given.
SpecdbTypeMask Mask(std::vector<SpecdbType> types) {
    SpecdbTypeMask mask;
    for (SpecdbType type : types) {
        mask.push_back(type);
    }
    return mask;
}

// One entry works on any IServerSession, so the same call runs on the proxy and on the local
// object. The name labels failures and is what the coverage count goes by.
struct Query {
    const char* operation;
    std::function<std::string(IServerSession&)> call;
};

// The label is made from the method name itself, so the two cannot drift apart:
// QUERY(getServiceMri, "10.4.3") gives the label "getServiceMri" and a lambda returning
// Text(s.getServiceMri("10.4.3")). The arguments sit in the lambda's body, so they are evaluated
// anew at each call.
#define QUERY(operation, ...)                                                         \
    Query {                                                                           \
#operation, [](IServerSession & s) { return Text(s.operation(__VA_ARGS__)); } \
    }

// Every operation, with arguments that find something and arguments that do not.
const std::vector<Query>& Queries() {
    // Built once, on first use, and constant from then on, so several threads may read it without
    // a lock.
    static const std::vector<Query> queries = {
        QUERY(getFilteredEiItems, SCOPE_SERVICE),
        QUERY(getFilteredEiItems, SCOPE_RD),
        QUERY(getEiItemByTechMri, "10.2.1", "1.1.1"),
        QUERY(getEiItemByTechMri, "99.9.9", "9.9.9"),
        QUERY(getEiItemBySrvcMri, "1.2.9", ""),
        QUERY(getEiItemBySrvcMriAndCsn, "1.3.3", "CSN-2002"),
        QUERY(getUsageCounter, "10.2.7", "1.1.7"),
        QUERY(isEiItemCsnImplemented, "1.2.1", "CSN-1002"),
        QUERY(isEiItemCsnImplemented, "1.2.1", "CSN-9999"),
        QUERY(getTests, SCOPE_SERVICE),
        QUERY(getTest, "10.4.40", "1.3.40"),
        QUERY(getTestBySrvcMriAndCsn, "1.1.30", "CSN-5002"),
        QUERY(isTestImplemented, "10.3.20", "1.2.20"),
        QUERY(isTestCsnImplemented, "1.2.20", "CSN-5001"),
        QUERY(getPrecondition, "10.2.30", "1.1.30"),
        QUERY(getPrecondition, "99.9.9", "9.9.9"),
        QUERY(getErrors),
        QUERY(getErrorsSorted),
        QUERY(getErrorByTechnicalMriAndId, "10.3.51", "E_TRAY1_JAM"),
        QUERY(getErrorByTechnicalMri, "10.2.50", "1.1.50"),
        QUERY(getErrorDescription, "CSN-7002"),
        QUERY(getErrorDescription, "CSN-0000"),
        QUERY(isErrorImplemented, "10.4.52", "1.3.52"),
        QUERY(getTreePart, "",
              Mask({SPECDBTYPE_RESOURCE, SPECDBTYPE_INPUT_TEST, SPECDBTYPE_PARAMETER,
                    SPECDBTYPE_USAGE_COUNTER}),
              SCOPE_RD),
        QUERY(getSpecdbItemBySrvcMriAndCsn, "1.2.20", "CSN-5001"),
        QUERY(getServiceMri, "10.4.3"),
        QUERY(getServiceMri, "99.9.9"),
    };
    return queries;
}

class CrossProcess : public testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ChildProcess>(DEMO_SERVER, std::vector<std::string>{});
        // Connecting earlier would race with the server's start. A failed assertion here also
        // makes gtest skip the test body, which would otherwise use a null session.
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        root = ISpecdbi::Connect();
        ASSERT_TRUE(root);
        session = root->registerClient("cross-process-test");
        ASSERT_TRUE(session);
    }

    // Members are destroyed in reverse order, so the session and the root are let go before the
    // process object.
    std::unique_ptr<ChildProcess> server;
    std::shared_ptr<ISpecdbi> root;
    std::shared_ptr<IServerSession> session;
};

TEST_F(CrossProcess, EveryQueryGivesWhatTheServersObjectsGive) {
    SpecdbServer local(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    const auto direct = local.registerClient("cross-process-test");
    std::set<std::string> operations;
    for (const Query& query : Queries()) {
        EXPECT_EQ(query.call(*session), query.call(*direct)) << query.operation;
        operations.insert(query.operation);
    }
    // The 27 entries name 21 operations, since six are asked twice with different arguments. A
    // query for a further operation changes this number.
    EXPECT_EQ(operations.size(), 21u);
}

TEST_F(CrossProcess, EightThreadsOnOneSessionProxy) {
    SpecdbServer local(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    const auto direct = local.registerClient("x");
    std::vector<std::string> expected;
    for (const Query& query : Queries()) {
        // All answers are worked out before any thread starts, so the threads only read this
        // vector.
        expected.push_back(query.call(*direct));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Each thread walks 20 neighbouring entries from its own start, so different
                // operations overlap on the one proxy. With 27 entries, thread 3 starts at 21,
                // reaches 26 in round 5 and wraps to 0 in round 6.
                const std::size_t i = (static_cast<std::size_t>(t) * 7 + round) % expected.size();
                if (Queries()[i].call(*session) != expected[i]) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CrossProcess, AKilledServerFailsEveryCallAsALostConnectionAtOnce) {
    server->Kill(SIGKILL);
    // The process must be gone before the calls below, or they could still reach a server that is
    // only about to die.
    server->Wait();
    vemtrace::Capture capture;
    // A lost connection does not throw from a session query: the caller gets an empty string or
    // false, and the trace entry tells of the failure.
    EXPECT_EQ(session->getErrorDescription("CSN-7002"), "");
    EXPECT_FALSE(session->isTestImplemented("10.3.20", "1.2.20"));
    const auto entries = capture.Entries();
    // One entry for each of the two calls; it must hold before entries[0] is read.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message,
              "The connection was lost unexpectedly during method call but "
              "'ServerSession.getErrorDescription' has a return value or out params!");
    EXPECT_THROW(ISpecdbi::Connect(), std::runtime_error);
}

TEST_F(CrossProcess, SIGTERMStopsTheServerCleanlyAndRemovesItsSocket) {
    server->Kill(SIGTERM);
    // Waiting also orders the test: until the process has ended, a new connection might still
    // succeed.
    EXPECT_EQ(server->Wait(), 0);
    EXPECT_THROW(ISpecdbi::Connect(), std::runtime_error);
}

}  // namespace
}  // namespace specdb_demo
