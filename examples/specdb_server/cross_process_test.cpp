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
#include "specdb_server/queries.h"
#include "specdb_server/server.h"
#include "support/child_process.h"

namespace specdb_demo {
namespace {

using namespace std::chrono_literals;
using namespace trevik::iface::specdbi;
using specdbi_test::ChildProcess;

class CrossProcess : public testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ChildProcess>(DEMO_SERVER, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        root = ISpecdbi::Connect();
        ASSERT_TRUE(root);
        session = root->registerClient("cross-process-test");
        ASSERT_TRUE(session);
    }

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
    EXPECT_EQ(operations.size(), 21u);
}

TEST_F(CrossProcess, EightThreadsOnOneSessionProxy) {
    SpecdbServer local(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    const auto direct = local.registerClient("x");
    std::vector<std::string> expected;
    for (const Query& query : Queries()) {
        expected.push_back(query.call(*direct));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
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
    server->Wait();
    vemtrace::Capture capture;
    EXPECT_EQ(session->getErrorDescription("CSN-7002"), "");
    EXPECT_FALSE(session->isTestImplemented("10.3.20", "1.2.20"));
    const auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message,
              "The connection was lost unexpectedly during method call but "
              "'ServerSession.getErrorDescription' has a return value or out params!");
    EXPECT_THROW(ISpecdbi::Connect(), std::runtime_error);
}

TEST_F(CrossProcess, SIGTERMStopsTheServerCleanlyAndRemovesItsSocket) {
    server->Kill(SIGTERM);
    EXPECT_EQ(server->Wait(), 0);
    EXPECT_THROW(ISpecdbi::Connect(), std::runtime_error);
}

}  // namespace
}  // namespace specdb_demo
