// The proxy and stub tables of a connection, alone and under concurrent use.

#include <ipc2/ipc2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles.h"

namespace {

using namespace trevik::proglibs::ipc2;
using ipc2_test::CountingProxy;
using ipc2_test::MakeCountingProxy;
using ipc2_test::ScriptStub;
using ipc2_test::ScriptStubFactory;
using ipc2_test::TableConnection;

std::shared_ptr<CountingProxy> AsCounting(const std::shared_ptr<IProxy>& proxy) {
    return std::dynamic_pointer_cast<CountingProxy>(proxy);
}

std::shared_ptr<ScriptStub> AsScript(const std::shared_ptr<IStub>& stub) {
    return std::dynamic_pointer_cast<ScriptStub>(stub);
}

TEST(ProxyTable, SecondLookupCountsTheSameProxy) {
    auto connection = std::make_shared<TableConnection>(false);
    int made = 0;
    const ProxyFactory factory = [&made](std::int32_t id, std::shared_ptr<ConnectionHandler> c) {
        ++made;
        return MakeCountingProxy(id, std::move(c));
    };
    auto first = connection->GetOrCreateProxy(5, factory);
    auto second = connection->GetOrCreateProxy(5, factory);
    auto other = connection->GetOrCreateProxy(6, factory);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(AsCounting(first)->Count(), 2);
    EXPECT_EQ(AsCounting(other)->Count(), 1);
    EXPECT_EQ(first->GetObjectId(), 5);
}

TEST(ProxyTable, KeepsNoProxyAlive) {
    auto connection = std::make_shared<TableConnection>(false);
    std::weak_ptr<IProxy> watched = connection->GetOrCreateProxy(5, MakeCountingProxy);
    EXPECT_TRUE(watched.expired());
    // Gone means a new proxy with a fresh count next time.
    auto again = connection->GetOrCreateProxy(5, MakeCountingProxy);
    EXPECT_EQ(AsCounting(again)->Count(), 1);
}

TEST(ProxyTable, RemoveOfADeadProxyKeepsItsLiveSuccessor) {
    auto connection = std::make_shared<TableConnection>(false);
    auto successor = connection->GetOrCreateProxy(5, MakeCountingProxy);
    // A proxy for the same id that died late, after its successor was recorded.
    connection->RemoveProxy(5);
    connection->RemoveProxy(77);  // never recorded
    EXPECT_EQ(connection->GetOrCreateProxy(5, MakeCountingProxy), successor);
}

// A factory that makes another proxy of the same connection on its way (as a
// user's broker might, to wrap what it makes) must not lock itself out.
TEST(ProxyTable, AFactoryMayMakeAnotherProxyOfItsConnection) {
    auto connection = std::make_shared<TableConnection>(false);
    std::shared_ptr<IProxy> inner;
    const ProxyFactory outer = [&inner](std::int32_t id, std::shared_ptr<ConnectionHandler> c) {
        inner = c->GetOrCreateProxy(id + 1, MakeCountingProxy);
        return MakeCountingProxy(id, std::move(c));
    };
    const auto made = connection->GetOrCreateProxy(5, outer);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(made->GetObjectId(), 5);
    EXPECT_EQ(connection->GetOrCreateProxy(6, MakeCountingProxy), inner);
}

// Many threads decode and drop the same id while proxies die concurrently. At no
// moment may two different proxies be held for the id, and while a thread holds
// one, looking the id up again must find that very proxy.
TEST(ProxyTable, ConcurrentLookupsAndDeathsKeepOneLiveProxyPerId) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    constexpr std::int32_t kId = 7;
    auto connection = std::make_shared<TableConnection>(false);
    // Dying proxies linger before they remove themselves, so that new proxies
    // are often made for the id in between.
    struct LingeringProxy : CountingProxy {
        using CountingProxy::CountingProxy;
        ~LingeringProxy() override {
            for (int i = 0; i < 20; ++i) {
                std::this_thread::yield();
            }
        }
    };
    const ProxyFactory factory = [](std::int32_t id, std::shared_ptr<ConnectionHandler> c) {
        return std::make_shared<LingeringProxy>(id, std::move(c));
    };

    std::mutex heldMutex;
    std::map<IProxy*, int> held;  // proxies some thread holds right now
    std::atomic<int> twoLive{0};
    std::atomic<int> lost{0};

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                auto proxy = connection->GetOrCreateProxy(kId, factory);
                {
                    std::lock_guard lock(heldMutex);
                    ++held[proxy.get()];
                    if (held.size() > 1) {
                        ++twoLive;
                    }
                }
                if (connection->GetOrCreateProxy(kId, factory) != proxy) {
                    ++lost;
                }
                {
                    std::lock_guard lock(heldMutex);
                    if (--held[proxy.get()] == 0) {
                        held.erase(proxy.get());
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(twoLive.load(), 0);
    EXPECT_EQ(lost.load(), 0);
}

// Stubs hold their connection, as real ones do; closing breaks that cycle.
class StubTable : public testing::Test {
  protected:
    void TearDown() override { connection->Close(); }

    std::shared_ptr<TableConnection> connection = std::make_shared<TableConnection>();
};

TEST_F(StubTable, FreshIdsFromOneAndOneStubPerAddress) {
    int a = 0;
    int b = 0;
    int made = 0;
    const StubFactory factory = [&made](void* object, std::int32_t id,
                                        std::shared_ptr<ConnectionHandler> c) {
        ++made;
        return ScriptStubFactory()(object, id, std::move(c));
    };
    auto stubA = connection->GetOrCreateStub(&a, "X", factory);
    auto stubB = connection->GetOrCreateStub(&b, "X", factory);
    auto stubA2 = connection->GetOrCreateStub(&a, "X", factory);
    EXPECT_EQ(stubA->GetObjectId(), 1);
    EXPECT_EQ(stubB->GetObjectId(), 2);
    EXPECT_EQ(stubA->GetObjectKey(), &a);
    EXPECT_EQ(stubA2, stubA);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(AsScript(stubA)->Count(), 2);
    EXPECT_EQ(AsScript(stubA)->Connection(), connection);
    EXPECT_EQ(connection->GetStub(1), stubA);
    EXPECT_EQ(connection->GetStub(2), stubB);
    EXPECT_EQ(connection->GetStub(3), nullptr);
    EXPECT_EQ(connection->GetStub(0), nullptr);
}

// After the largest id fresh ids start over at 1, never giving out 0 (the
// root's) or an id that a kept stub still has.
TEST_F(StubTable, FreshIdsWrapPastTheLargestAndSkipIdsStillKept) {
    int objects[7] = {};
    auto make = [&](int n) {
        return connection->GetOrCreateStub(&objects[n], "X", ScriptStubFactory());
    };
    const auto first = make(0);  // 1, kept throughout
    auto second = make(1);       // 2, released below
    const auto third = make(2);  // 3, kept
    connection->DecreaseStubReferenceCount(std::move(second), 1, "X");
    ASSERT_EQ(connection->GetStub(2), nullptr);

    constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
    connection->SetFreshStubIdsForTesting(kLargest - 1, kLargest);
    std::vector<std::int32_t> ids;
    std::vector<std::shared_ptr<IStub>> kept;
    for (int n = 3; n < 7; ++n) {
        kept.push_back(make(n));
        ids.push_back(kept.back()->GetObjectId());
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{kLargest - 1, kLargest, 2, 4}));
    EXPECT_EQ(connection->GetStub(1), first);
    EXPECT_EQ(connection->GetStub(3), third);
    EXPECT_EQ(connection->GetStub(2), kept[2]);
    EXPECT_EQ(connection->GetStub(0), nullptr);
}

// With every id taken the factory is not called and nothing changes; an id
// becomes fresh again once its stub is dropped. An id handed to a factory that
// is still running counts as taken.
TEST_F(StubTable, AllIdsTakenFailsCleanlyAndAReservedIdIsNotReused) {
    connection->SetFreshStubIdsForTesting(1, 3);
    int objects[5] = {};
    int made = 0;
    const StubFactory counting = [&made](void* o, std::int32_t id,
                                         std::shared_ptr<ConnectionHandler> c) {
        ++made;
        return ScriptStubFactory()(o, id, std::move(c));
    };
    std::shared_ptr<IStub> nested;
    // The factory of id 1 runs while ids 2 and 3 are made; a fourth finds none.
    const StubFactory outer = [&](void* o, std::int32_t id, std::shared_ptr<ConnectionHandler> c) {
        nested = connection->GetOrCreateStub(&objects[1], "X", counting);
        connection->GetOrCreateStub(&objects[2], "X", counting);
        EXPECT_THROW(connection->GetOrCreateStub(&objects[3], "X", counting), StubIdsExhausted);
        return ScriptStubFactory()(o, id, std::move(c));
    };
    auto stub = connection->GetOrCreateStub(&objects[0], "X", outer);
    EXPECT_EQ(stub->GetObjectId(), 1);
    EXPECT_EQ(nested->GetObjectId(), 2);
    EXPECT_EQ(made, 2);
    EXPECT_THROW(connection->GetOrCreateStub(&objects[4], "X", counting), StubIdsExhausted);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(connection->GetStub(1), stub);

    connection->DecreaseStubReferenceCount(std::move(nested), 1, "X");
    const auto renewed = connection->GetOrCreateStub(&objects[4], "X", counting);
    EXPECT_EQ(renewed->GetObjectId(), 2);
}

TEST_F(StubTable, DropsAStubWhenItsCountReachesZero) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    int object = 0;
    const StubFactory factory = ScriptStubFactory({}, destroyed);
    auto stub = connection->GetOrCreateStub(&object, "X", factory);
    connection->GetOrCreateStub(&object, "X", factory);  // count 2
    const std::int32_t id = stub->GetObjectId();

    connection->DecreaseStubReferenceCount(stub, 1, "X");
    EXPECT_EQ(connection->GetStub(id), stub);
    connection->DecreaseStubReferenceCount(std::move(stub), 1, "X");
    EXPECT_EQ(connection->GetStub(id), nullptr);
    EXPECT_EQ(destroyed->load(), 1);

    // The address is free again: a new stub under a new id.
    auto renewed = connection->GetOrCreateStub(&object, "X", factory);
    EXPECT_NE(renewed->GetObjectId(), id);
    EXPECT_EQ(AsScript(renewed)->Count(), 1);
}

TEST_F(StubTable, NegativeCountKeepsTheStub) {
    int object = 0;
    auto stub = connection->GetOrCreateStub(&object, "X", ScriptStubFactory());
    connection->DecreaseStubReferenceCount(stub, 3, "X");
    EXPECT_EQ(AsScript(stub)->Count(), -2);
    EXPECT_EQ(connection->GetStub(stub->GetObjectId()), stub);
}

// A stub being released may call back into its connection (its implementation
// can do IPC); the table lock must not be held while it is destroyed.
TEST_F(StubTable, StubsAreDestroyedOutsideTheTableLock) {
    struct Reentrant : ScriptStub {
        using ScriptStub::ScriptStub;
        ~Reentrant() override { Connection()->GetStub(GetObjectId()); }
    };
    const StubFactory factory = [](void* object, std::int32_t id,
                                   std::shared_ptr<ConnectionHandler> c) {
        return std::make_shared<Reentrant>(object, id, std::move(c), nullptr, nullptr);
    };
    int a = 0;
    int b = 0;
    connection->DecreaseStubReferenceCount(connection->GetOrCreateStub(&a, "X", factory), 1, "X");
    connection->GetOrCreateStub(&b, "X", factory);
    connection->Close();
    EXPECT_EQ(connection->GetStub(2), nullptr);
}

TEST_F(StubTable, ConcurrentCreationForOneAddressKeepsOneStub) {
    constexpr int kThreads = 8;
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> made{0};
    int object = 0;
    const StubFactory base = ScriptStubFactory({}, destroyed);
    const StubFactory factory = [&](void* o, std::int32_t id,
                                    std::shared_ptr<ConnectionHandler> c) {
        ++made;
        return base(o, id, std::move(c));
    };

    std::vector<std::shared_ptr<IStub>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = connection->GetOrCreateStub(&object, "X", factory);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& stub : got) {
        EXPECT_EQ(stub, got[0]);
    }
    EXPECT_EQ(AsScript(got[0])->Count(), kThreads);  // every hand-out counted on the kept one
    EXPECT_EQ(connection->GetStub(got[0]->GetObjectId()), got[0]);
    EXPECT_EQ(destroyed->load(), made.load() - 1);  // the losers are gone
}

TEST_F(StubTable, CloseReleasesEveryStubWhateverItsCount) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    const StubFactory factory = ScriptStubFactory({}, destroyed);
    int objects[3] = {};
    for (int& object : objects) {
        connection->GetOrCreateStub(&object, "X", factory);
        connection->GetOrCreateStub(&object, "X", factory);
    }
    EXPECT_FALSE(connection->IsClosed());
    connection->Close();
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ(destroyed->load(), 3);
    // Once closed, a stub is still handed out but no longer kept.
    auto late = connection->GetOrCreateStub(&objects[0], "X", factory);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(connection->GetStub(late->GetObjectId()), nullptr);
}

}  // namespace
