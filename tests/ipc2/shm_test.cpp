// The parts of the shared-memory transport, each on its own: the byte ring
// between a producer and a consumer, and what each finds when the other
// side's position is broken; the bell's wake and its bounded sleep; and the
// checks a client makes on the memory a server passes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "shm_mapping.h"
#include "shm_ring.h"
#include "shm_wake.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2::detail;
using Bytes = std::vector<std::uint8_t>;

// A ring in memory of this process, as a mapping would hold it.
struct LocalRing {
    static constexpr std::size_t kCapacity = 4096;
    explicit LocalRing() : positions(new RingPositions{}), bytes(new std::uint8_t[kCapacity]) {}
    RingView View() { return RingView{positions.get(), bytes.get(), kCapacity}; }
    void SetHead(std::uint64_t head) {
        std::atomic_ref<std::uint64_t>(positions->head).store(head);
    }
    void SetTail(std::uint64_t tail) {
        std::atomic_ref<std::uint64_t>(positions->tail).store(tail);
    }
    std::unique_ptr<RingPositions> positions;
    std::unique_ptr<std::uint8_t[]> bytes;
};

Bytes Counting(std::size_t n, std::uint8_t from = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

// Writes and reads of every size around the ring's end keep the bytes and
// their order, and a full ring takes nothing more until some are read.
TEST(ShmRing, BytesGoThroughInOrderAcrossTheRingsEnd) {
    for (const std::size_t size : {1u, 9u, 1000u, 4095u, 4096u}) {
        LocalRing ring;
        RingWriter writer(ring.View());
        RingReader reader(ring.View());
        std::uint8_t next = 0;
        std::uint8_t expected = 0;
        for (int round = 0; round < 20; ++round) {
            const Bytes sent = Counting(size, next);
            std::size_t written = 0;
            ASSERT_EQ(writer.Write(sent.data(), sent.size(), written), RingState::kGood);
            ASSERT_EQ(written, size);
            next = static_cast<std::uint8_t>(next + size);
            Bytes got(size + 10);
            std::size_t read = 0;
            ASSERT_EQ(reader.Read(got.data(), got.size(), read), RingState::kGood);
            ASSERT_EQ(read, size);
            for (std::size_t i = 0; i < read; ++i) {
                ASSERT_EQ(got[i], expected++) << size << " round " << round << " byte " << i;
            }
        }
    }
    LocalRing ring;
    RingWriter writer(ring.View());
    RingReader reader(ring.View());
    const Bytes full = Counting(5000);
    std::size_t written = 0;
    ASSERT_EQ(writer.Write(full.data(), full.size(), written), RingState::kGood);
    EXPECT_EQ(written, LocalRing::kCapacity);
    EXPECT_FALSE(writer.MayWrite());
    ASSERT_EQ(writer.Write(full.data(), 1, written), RingState::kGood);
    EXPECT_EQ(written, 0u);
    Bytes got(10);
    std::size_t read = 0;
    ASSERT_EQ(reader.Read(got.data(), got.size(), read), RingState::kGood);
    EXPECT_TRUE(writer.MayWrite());
}

// A producer and a consumer on threads of their own pass a long stream
// through the ring; each waits on its bell, as the channel does.
TEST(ShmRing, AStreamPassesBetweenThreadsWaitingOnBells) {
    LocalRing ring;
    BellWords came{};
    BellWords room{};
    constexpr std::size_t kTotal = 4 * 1024 * 1024;
    std::thread producer([&] {
        RingWriter writer(ring.View());
        SpinBudget budget;
        std::size_t sent = 0;
        Bytes chunk(700);
        while (sent < kTotal) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
            }
            std::size_t n = std::min(chunk.size(), kTotal - sent);
            std::size_t at = 0;
            while (at < n) {
                std::size_t written = 0;
                ASSERT_EQ(writer.Write(chunk.data() + at, n - at, written), RingState::kGood);
                if (written > 0) {
                    Ring(came);
                    at += written;
                    continue;
                }
                WaitOnBell(room, budget, std::chrono::steady_clock::now() + 1s,
                           [&] { return writer.MayWrite(); });
            }
            sent += n;
        }
    });
    RingReader reader(ring.View());
    SpinBudget budget;
    std::size_t got = 0;
    Bytes into(1500);
    while (got < kTotal) {
        std::size_t read = 0;
        ASSERT_EQ(reader.Read(into.data(), into.size(), read), RingState::kGood);
        for (std::size_t i = 0; i < read; ++i) {
            ASSERT_EQ(into[i], static_cast<std::uint8_t>((got + i) * 7)) << got + i;
        }
        got += read;
        if (read > 0) {
            Ring(room);
        } else {
            WaitOnBell(came, budget, std::chrono::steady_clock::now() + 1s,
                       [&] { return reader.MayRead(); });
        }
    }
    producer.join();
}

// What a consumer finds when its producer's position is hostile, and the
// other way round: a broken state, nothing copied, whatever the position.
struct HostilePosition {
    const char* what;
    std::uint64_t before;  // an honest position seen first
    std::uint64_t then;    // what the hostile side writes next
    RingState found;
};

class HostileHead : public testing::TestWithParam<HostilePosition> {};

TEST_P(HostileHead, TheConsumerReadsNothingOfIt) {
    LocalRing ring;
    RingReader reader(ring.View());
    ring.SetHead(GetParam().before);
    Bytes into(8192);
    std::size_t read = 0;
    ASSERT_EQ(reader.Read(into.data(), 1, read), RingState::kGood);
    ring.SetHead(GetParam().then);
    EXPECT_EQ(reader.Read(into.data(), into.size(), read), GetParam().found);
    EXPECT_EQ(read, 0u);
    std::size_t available = 1;
    EXPECT_EQ(reader.Available(available), GetParam().found);
    EXPECT_EQ(available, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHead,
    testing::Values(HostilePosition{"backwards", 100, 50, RingState::kBackwards},
                    HostilePosition{"behind_the_tail", 1, 0, RingState::kBackwards},
                    HostilePosition{"a_ring_and_a_byte_ahead", 1, 1 + 4096 + 1,
                                    RingState::kOverrun},
                    HostilePosition{"far_ahead", 1, ~std::uint64_t{0}, RingState::kOverrun}),
    [](const testing::TestParamInfo<HostilePosition>& info) { return info.param.what; });

class HostileTail : public testing::TestWithParam<HostilePosition> {};

TEST_P(HostileTail, TheProducerWritesNothingMore) {
    LocalRing ring;
    RingWriter writer(ring.View());
    const Bytes some = Counting(200);
    std::size_t written = 0;
    ASSERT_EQ(writer.Write(some.data(), some.size(), written), RingState::kGood);
    ring.SetTail(GetParam().before);
    std::size_t room = 0;
    ASSERT_EQ(writer.Room(room), RingState::kGood);
    ring.SetTail(GetParam().then);
    EXPECT_EQ(writer.Write(some.data(), some.size(), written), GetParam().found);
    EXPECT_EQ(written, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTail,
    testing::Values(HostilePosition{"backwards", 100, 50, RingState::kBackwards},
                    HostilePosition{"past_the_head", 100, 201, RingState::kOverrun},
                    HostilePosition{"far_ahead", 0, ~std::uint64_t{0}, RingState::kOverrun}),
    [](const testing::TestParamInfo<HostilePosition>& info) { return info.param.what; });

// A wait on a bell ends when it is rung, and when its time is up otherwise.
TEST(ShmWake, ARingWakesASleeperAndAnUnrungWaitEndsInTime) {
    BellWords bell{};
    std::atomic<bool> ready{false};
    SpinBudget budget;
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        ready.store(true);
        Ring(bell);
    });
    EXPECT_TRUE(WaitOnBell(bell, budget, std::chrono::steady_clock::now() + 30s,
                           [&] { return ready.load(); }));
    ringer.join();
    // It slept, for longer than a spin: the next spin is shorter.
    EXPECT_LT(budget.Current(), kMaxSpin);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitOnBell(bell, budget, start + 50ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_LE(MaxSpinningThreads(), 8u);
}

// A caller spinning for what another thread of its process hands it (a
// reply another caller reads) leaves a spinning place to the threads that
// wait on a ring, such as the reader it waits for: taking the last place, it
// would send that reader to sleep and itself spin for nothing.
TEST(ShmWake, ASpinForAHandOverLeavesAPlaceToAWaiterOnARing) {
    const unsigned most = MaxSpinningThreads();
    if (most < 2) {
        GTEST_SKIP() << "this machine lets fewer than two threads spin";
    }
    for (unsigned i = 0; i + 2 < most; ++i) {
        ASSERT_TRUE(bell::EnterSpin());
    }
    int looks = 0;
    const auto count = [&looks] { return ++looks > 100; };
    // One place more than the spare is free: the hand-over's waiter spins.
    EXPECT_TRUE(SpinUntil(30s, count, 1));
    EXPECT_GT(looks, 1);
    ASSERT_TRUE(bell::EnterSpin());
    // Only the spare is free: it looks once and spins not, and the place
    // stays for a waiter on a ring.
    looks = 0;
    EXPECT_FALSE(SpinUntil(30s, count, 1));
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(bell::EnterSpin());
    for (unsigned i = 0; i < most; ++i) {
        bell::LeaveSpin();
    }
}

// Garbage in the bell's words makes a waiter neither miss its wake nor
// sleep past its time.
TEST(ShmWake, GarbageInTheBellCostsAtMostTheWaitsTime) {
    BellWords bell{};
    bell.sleepers = 0;
    bell.sequence = 12345;
    SpinBudget budget;
    std::atomic<bool> ready{false};
    std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        ready.store(true);
        std::atomic_ref<std::uint32_t>(bell.sequence).store(7);  // no ring, no sleeper count
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitOnBell(bell, budget, start + 300ms, [&] { return ready.load(); }) ||
                ready.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ringer.join();
}

// The memory a server passes is taken only as the handshake announced it:
// a sealed file of the server's uid, of the right size, with its header.
struct PassedFile {
    const char* what;
    bool seal;
    std::size_t size;  // 0: the announced size
    bool otherHeader;
    const char* refusal;  // nullptr: accepted
};

class PassedMemory : public testing::TestWithParam<PassedFile> {};

TEST_P(PassedMemory, IsAcceptedOnlyAsAnnounced) {
    const RingSizes sizes{4096, 8192};
    const std::size_t size = GetParam().size != 0 ? GetParam().size : MappingBytes(sizes);
    UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(size)), 0);
    if (!GetParam().otherHeader) {
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        ASSERT_NE(base, MAP_FAILED);
        auto* header = static_cast<SharedHeader*>(base);
        header->magic = kSharedMagic;
        header->requestBytes = sizes.requests;
        header->replyBytes = sizes.replies;
        ::munmap(base, size);
    }
    if (GetParam().seal) {
        ASSERT_EQ(::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL), 0);
    }
    std::string why;
    const auto mapping = SharedMapping::Accept(fd, sizes, ::geteuid(), why);
    if (GetParam().refusal == nullptr) {
        EXPECT_TRUE(mapping) << why;
    } else {
        EXPECT_FALSE(mapping);
        EXPECT_NE(why.find(GetParam().refusal), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassedMemory,
    testing::Values(PassedFile{"as_announced", true, 0, false, nullptr},
                    PassedFile{"unsealed", false, 0, false, "not sealed"},
                    PassedFile{"larger", true, 4096 + 4096 + 8192 + 4096, false, "its size is"},
                    PassedFile{"smaller", true, 4096 + 4096, false, "its size is"},
                    PassedFile{"another_header", true, 0, true, "header"}),
    [](const testing::TestParamInfo<PassedFile>& info) { return info.param.what; });

// Not a file of memory, or one of another uid: refused before it is mapped.
TEST(PassedMemoryOf, AnotherUidOrAnotherKindIsRefused) {
    const RingSizes sizes{4096, 4096};
    std::string why;
    UniqueFd own(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(own.Valid());
    EXPECT_FALSE(SharedMapping::Accept(own, sizes, ::geteuid() + 1, why));
    EXPECT_NE(why.find("belongs to uid " + std::to_string(::geteuid())), std::string::npos) << why;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    EXPECT_FALSE(SharedMapping::Accept(readEnd, sizes, ::geteuid(), why));
    EXPECT_NE(why.find("not a file of memory"), std::string::npos) << why;
    EXPECT_FALSE(SharedMapping::Accept(own, RingSizes{4096, 1000}, ::geteuid(), why));
    EXPECT_FALSE(SharedMapping::Accept(own, RingSizes{4096, 1u << 31}, ::geteuid(), why));
}

// What a server makes is what a client accepts, and holds the announced rings.
TEST(PassedMemoryOf, AServersMappingIsAcceptedByItsClient) {
    std::string why;
    const auto made = SharedMapping::Create(RingSizes{}, why);
    ASSERT_TRUE(made) << why;
    EXPECT_EQ(made->Bytes(), kSharedConnectionBytes);
    const UniqueFd passed(::dup(made->Descriptor()));
    const auto taken = SharedMapping::Accept(passed, RingSizes{}, ::geteuid(), why);
    ASSERT_TRUE(taken) << why;
    RingWriter writer(made->Requests());
    RingReader reader(taken->Requests());
    const Bytes sent = Counting(100);
    std::size_t n = 0;
    ASSERT_EQ(writer.Write(sent.data(), sent.size(), n), RingState::kGood);
    Bytes got(100);
    ASSERT_EQ(reader.Read(got.data(), got.size(), n), RingState::kGood);
    EXPECT_EQ(got, sent);
    // Its size cannot change.
    EXPECT_NE(::ftruncate(passed.Get(), 100), 0);
}

}  // namespace
