// The failures that code can see, across processes: a client that asked for
// exceptions gets the reason when the server is killed in the middle of a
// call or fails it, its death notice runs once the connection is gone, and
// the server hears of each client connection closing.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace specdbi = trevik::iface::specdbi;
using Reason = specdbi::RemoteCallError::Reason;
using specdbi_test::ChildProcess;

// Set once by a death notice; waited for with a bound.
class Notice {
  public:
    void Give() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [this] { return count_ > 0; });
    }
    int Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class FailuresAcrossProcesses : public testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ChildProcess>(TEST_SERVER, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        root = specdbi::ISpecdbi::Connect();
        ASSERT_TRUE(root);
    }

    std::unique_ptr<ChildProcess> server;
    std::shared_ptr<specdbi::ISpecdbi> root;
    vemtrace::Capture capture;  // the reports, kept out of the test's output
};

TEST_F(FailuresAcrossProcesses, KilledServerRaisesConnectionLostAndGivesTheDeathNotice) {
    specdbi::ThrowOnCallFailure(root);
    const auto notice = std::make_shared<Notice>();
    specdbi::OnConnectionClosed(root, [notice] { notice->Give(); });

    auto call = std::async(std::launch::async, [this]() -> std::optional<Reason> {
        try {
            root->registerClient("slow");
        } catch (const specdbi::RemoteCallError& e) {
            return e.reason();
        }
        return std::nullopt;
    });
    ASSERT_TRUE(server->WaitForLine("in call", 10s));
    server->Kill(SIGKILL);
    server->Wait();

    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(call.get(), Reason::kConnectionLost);
    EXPECT_TRUE(notice->WaitFor(5s));
    EXPECT_FALSE(specdbi::IsConnectionOpen(root));
    EXPECT_EQ(notice->Count(), 1);
    // The exception was the report: no fatal report of this library.
    for (const auto& entry : capture.Entries()) {
        EXPECT_FALSE(entry.fatal && entry.component == "SPECDBI") << entry.message;
    }
}

TEST_F(FailuresAcrossProcesses, ServerFailureRaisesServerFailedAndKeepsTheConnection) {
    specdbi::ThrowOnCallFailure(root);
    try {
        root->registerClient("throws");
        ADD_FAILURE() << "no RemoteCallError";
    } catch (const specdbi::RemoteCallError& e) {
        EXPECT_EQ(e.reason(), Reason::kServerFailed);
    }
    EXPECT_TRUE(specdbi::IsConnectionOpen(root));
    const auto session = root->registerClient("after");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isTestImplemented("10.3.20", "1.2.20"));
}

TEST_F(FailuresAcrossProcesses, WithoutAskingAKilledServerGivesTheDefaultResult) {
    const auto session = root->getServer();
    ASSERT_TRUE(session);
    server->Kill(SIGKILL);
    server->Wait();
    EXPECT_FALSE(session->isTestImplemented("10.3.20", "1.2.20"));
    EXPECT_EQ(root->registerClient("x"), nullptr);
    // Each failed call was reported.
    std::vector<std::string> reports;
    for (const auto& entry : capture.Entries()) {
        if (entry.fatal && entry.component == "SPECDBI") {
            reports.push_back(entry.message);
        }
    }
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "The connection was lost unexpectedly during method call but "
                           "'ServerSession.isTestImplemented' has a return value or out params!",
                           "The connection was lost unexpectedly during method call but "
                           "'Specdbi.registerClient' has a return value or out params!"}));
}

TEST_F(FailuresAcrossProcesses, ServerHearsOfEachClientConnectionClosing) {
    auto session = root->getServer();
    ASSERT_TRUE(session);
    auto second = specdbi::ISpecdbi::Connect();
    ASSERT_TRUE(second);
    root.reset();
    session.reset();
    EXPECT_TRUE(server->WaitForLine("client closed", 5s));
    second.reset();
    EXPECT_TRUE(server->WaitForLine("client closed", 5s, 2));
}

}  // namespace
