// Proxies, stubs and the connector used from several threads at once. Run
// under ThreadSanitizer by the CI as well.

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

std::shared_ptr<NiceMock<MockSession>> EchoSession(const std::string& tag) {
    auto session = std::make_shared<NiceMock<MockSession>>();
    ON_CALL(*session, getServiceMri(_)).WillByDefault(Invoke([tag](const std::string& mri) {
        return tag + ":" + mri;
    }));
    return session;
}

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        registered.emplace(root, server.brokers);
        rootProxy = specdbi::ISpecdbi::Connect();
        ASSERT_NE(rootProxy, nullptr);
    }

    std::shared_ptr<NiceMock<MockSession>> session = EchoSession("s");
    std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(session);
    TestBrokers server;
    std::optional<RegisteredServer> registered;
    std::shared_ptr<specdbi::ISpecdbi> rootProxy;
};

TEST_F(Concurrency, EightThreadsCallingOneProxyEachGetTheirOwnResults) {
    const auto proxy = rootProxy->registerClient("tool");
    ASSERT_NE(proxy, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string mri = std::to_string(t) + "." + std::to_string(i);
                if (proxy->getServiceMri(mri) != "s:" + mri) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

// Half the threads keep fetching the session and dropping it again, so that
// proxies die (and tell the server) while the other half call through a proxy
// they hold. The counts must still add up: once every reference is gone, the
// server has let go of the session's stub and implementation.
TEST_F(Concurrency, ProxiesReleasedWhileOthersCallKeepTheCountsRight) {
    auto held = rootProxy->getServer();
    ASSERT_NE(held, nullptr);
    const auto serverSide = server.broker->ServerConnections().front();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string mri = std::to_string(t) + "." + std::to_string(i);
                if (t % 2 == 0) {
                    const auto fetched = rootProxy->registerClient("tool");
                    if (!fetched || fetched->getServiceMri(mri) != "s:" + mri) {
                        ++wrong;
                    }
                } else if (held->getServiceMri(mri) != "s:" + mri) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);

    std::weak_ptr<MockSession> alive = session;
    root->Forget();
    session.reset();
    const std::int32_t id =
        std::dynamic_pointer_cast<specdbi::ServerSessionProxy>(held)->GetObjectId();
    held.reset();
    EXPECT_EQ(serverSide->GetStub(id), nullptr);
    EXPECT_TRUE(alive.expired());
}

// Re-registering replaces the implementation that new root stubs get, on
// whatever thread the runtime makes them; none may get a released one.
TEST_F(Concurrency, ReRegisteringWhileClientsConnectNeverServesAReleasedImplementation) {
    constexpr int kRegistrations = 50;
    constexpr int kClients = 3;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            int i = 0;
            while (!done || i < 5) {
                const auto connected = specdbi::ISpecdbi::ConnectUsingBrokers(server.brokers);
                const auto current = connected ? connected->getServer() : nullptr;
                const std::string mri = std::to_string(c) + "." + std::to_string(i++);
                const std::string answer = current ? current->getServiceMri(mri) : "";
                if (answer.size() <= mri.size() ||
                    answer.substr(answer.size() - mri.size()) != mri) {
                    ++wrong;
                }
            }
        });
    }
    for (int r = 0; r < kRegistrations; ++r) {
        specdbi::ISpecdbi::RegisterServerUsingBrokers(
            std::make_shared<FixedRoot>(EchoSession(std::string("r") + std::to_string(r))),
            server.brokers);
    }
    done = true;
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace remote_test
