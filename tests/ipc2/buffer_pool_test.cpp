// The message buffers a connection keeps: taken again by later messages,
// never more than the bound kept, a huge message's buffer given back, and
// streams over them that read and write what they should.

#include <gtest/gtest.h>

#include <ipc2/ipc2.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffer_pool.h"
#include "channel.h"

namespace {

using namespace trevik::proglibs::ipc2;
using detail::BufferPool;
using detail::FrameReader;
using detail::PooledBuffer;

// 1 MiB, or 1048576 bytes: room for five buffers of 200 KiB, but not six.
constexpr std::size_t kLimit = 1 << 20;

TEST(BufferPool, ABufferGivenBackServesTheNextMessageOfItsSize) {
    const auto pool = std::make_shared<BufferPool>(kLimit);
    // Kept only as an address to compare with. It is never read through after its buffer has gone
    // back to the pool.
    const std::uint8_t* first = nullptr;
    {
        // The inner scope matters: the buffer goes back to the pool when it ends, and only then
        // can the next Take find it.
        const PooledBuffer buffer = pool->Take(200 * 1024);
        ASSERT_GE(buffer.Capacity(), 200u * 1024);
        first = buffer.Data();
    }
    EXPECT_GE(pool->KeptBytes(), 200u * 1024);
    // A message a little smaller or larger, within the page it was rounded up to.
    const PooledBuffer again = pool->Take(200 * 1024 - 100);
    EXPECT_EQ(again.Data(), first);
    // A buffer that has been taken out no longer counts as kept, so the pool is down to zero while
    // it is in use.
    EXPECT_EQ(pool->KeptBytes(), 0u);
}

struct BoundCase {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> sizes;  // held at once, then all let go
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages in place
// of the struct's raw bytes.
void PrintTo(const BoundCase& c, std::ostream* out) {
    *out << c.name;
}

class PoolBound : public testing::TestWithParam<BoundCase> {};

TEST_P(PoolBound, KeepsNoMoreThanItsBound) {
    const BoundCase& c = GetParam();
    const auto pool = std::make_shared<BufferPool>(c.limit);
    // Holding them all at once keeps one size from reusing the buffer of another, so the pool
    // faces every buffer when they are let go.
    std::vector<PooledBuffer> held;
    for (const std::size_t size : c.sizes) {
        held.push_back(pool->Take(size));
        ASSERT_GE(held.back().Capacity(), size);
        std::fill_n(held.back().Data(), size, std::uint8_t{7});  // all of it is there to use
    }
    held.clear();
    EXPECT_LE(pool->KeptBytes(), c.limit);
    // The largest that fits the bound is among those kept.
    std::size_t fitting = 0;
    // For sizes 8192, 16 MiB and 300 KiB under a 1 MiB bound, this ends at 300 KiB. It stays zero
    // when no size fits, as with the lone huge message or a bound of zero, and the check below is
    // then skipped.
    for (const std::size_t size : c.sizes) {
        if (size <= c.limit) {
            fitting = std::max(fitting, size);
        }
    }
    if (fitting > 0) {
        // TakeKept hands out only what the pool already holds and is empty otherwise. Take would
        // not do here, as it also succeeds with nothing kept.
        EXPECT_TRUE(pool->TakeKept(fitting));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PoolBound,
    testing::Values(BoundCase{"huge_message_given_back", kLimit, {16 << 20}},
                    BoundCase{"huge_beside_small", kLimit, {8192, 16 << 20, 300 * 1024}},
                    BoundCase{"many_together_past_the_bound", kLimit,
                              std::vector<std::size_t>(12, 200 * 1024)},
                    BoundCase{"bound_of_zero_keeps_none", 0, {8192, 200 * 1024}}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(BufferPool, KeepsAtMostItsCountOfBuffers) {
    // 64 MiB has room for 8192 buffers of this size, so the byte bound stays out of the way and
    // the count is what limits the pool.
    const auto pool = std::make_shared<BufferPool>(64 << 20);
    {
        std::vector<PooledBuffer> held;
        for (std::size_t i = 0; i < BufferPool::kMaxKept + 8; ++i) {
            held.push_back(pool->Take(8192));
        }
    }
    std::vector<PooledBuffer> kept;
    // Each buffer is moved into the vector to keep it out of the pool. If it were dropped at the
    // end of the pass, it would be given back and the loop would find it again without end.
    while (PooledBuffer buffer = pool->TakeKept(1)) {
        kept.push_back(std::move(buffer));
    }
    EXPECT_EQ(kept.size(), BufferPool::kMaxKept);
}

TEST(BufferPool, StreamsInKeptBuffersWriteAndReadWithinTheirSize) {
    const auto pool = std::make_shared<BufferPool>(kLimit);
    {
        // The stream's size is the 5000 it was given, not the buffer's 8192. One byte more must
        // throw although the memory behind it has room.
        ByteStream written(pool->Take(8192), 5000);
        EXPECT_EQ(written.Capacity(), 5000u);
        const std::vector<std::uint8_t> bytes(5000, 9);
        written.Write(bytes.data(), bytes.size());
        EXPECT_THROW(written.Write(bytes.data(), 1), StreamOverflow);
    }
    PooledBuffer buffer = pool->Take(8192);
    std::fill_n(buffer.Data(), 100, std::uint8_t{1});
    std::fill_n(buffer.Data() + 100, 50, std::uint8_t{2});
    // The window starts at offset 100 and is 50 long, so its last byte is byte 149 of the buffer,
    // a 2. A stream that ignored the offset would give a 1 there.
    ByteStream read(std::move(buffer), 100, 50);
    EXPECT_EQ(read.Bytes().size(), 50u);
    EXPECT_EQ(read.Read(50)[49], 2);
    EXPECT_THROW(read.Read(1), StreamUnderflow);
}

// A connection whose messages live in buffers of `pool`.
class PooledConnection : public ConnectionHandler {
  public:
    explicit PooledConnection(std::shared_ptr<BufferPool> pool) { KeepBuffers(std::move(pool)); }
    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream>, bool) override { return nullptr; }
    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string&) override { return 0; }
};

// However a stream over a kept buffer goes, destroyed or freed while others
// still hold it, its buffer is back in the pool at once.
TEST(BufferPool, AStreamInAKeptBufferGivesItBackAsItGoes) {
    const auto pool = std::make_shared<BufferPool>(kLimit);
    const auto connection = std::make_shared<PooledConnection>(pool);
    {
        const auto stream = connection->Allocate(8192);
        EXPECT_EQ(pool->KeptBytes(), 0u);
    }
    EXPECT_GE(pool->KeptBytes(), 8192u);

    const auto stream = connection->Allocate(8192);
    EXPECT_EQ(pool->KeptBytes(), 0u);  // the kept one serves it
    const std::vector<std::uint8_t> bytes(8192, 7);
    stream->Write(bytes.data(), bytes.size());
    const auto holder = stream;
    connection->Free(stream);
    EXPECT_GE(pool->KeptBytes(), 8192u);
    EXPECT_TRUE(holder->Bytes().empty());
    EXPECT_EQ(holder->Capacity(), 0u);
    EXPECT_THROW(holder->Read(1), StreamUnderflow);
}

// Many frames of mixed sizes, some past the bound, from one writer: each
// arrives whole, and what the reader keeps stays within the bound after each.
TEST(FrameReaderPool, MixedFramesArriveWholeAndTheKeptBytesStayBounded) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    detail::SocketChannel reading(pair[0], "test");
    detail::SocketChannel writing(pair[1], "test");
    const std::vector<std::size_t> sizes = {0,          100, 20 * 1024, 200 * 1024, 3 << 20,
                                            200 * 1024, 5,   16 * 1024, 70 * 1024,  200 * 1024};
    // The index shifts the pattern, so the three 200 KiB frames differ from their first byte (3, 5
    // and 9). Bytes left in a reused buffer by an earlier frame of the same size would show.
    const auto payloadOf = [](std::size_t index, std::size_t size) {
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 13 + index);
        }
        return payload;
    };
    // Writing needs its own thread: a 3 MiB frame can exceed what the socket buffers, and its
    // write would then block until someone reads.
    std::thread writer([&] {
        for (std::size_t round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                const auto payload = payloadOf(i, sizes[i]);
                detail::WriteFrame(writing, wire::FrameKind::kReply, static_cast<std::uint32_t>(i),
                                   payload.data(), payload.size());
            }
        }
    });
    const auto pool = std::make_shared<BufferPool>(kLimit);
    FrameReader reader(16 << 20, pool);
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            FrameReader::Frame frame;
            ASSERT_EQ(reader.Read(reading, frame,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20)),
                      FrameReader::Status::kFrame);
            EXPECT_EQ(frame.header.callId, i);
            EXPECT_TRUE(std::ranges::equal(frame.Bytes(), payloadOf(i, sizes[i]))) << sizes[i];
            // Lets go of the frame's buffer first, so that the bound is checked with that buffer
            // back in the pool's hands.
            frame = {};
            EXPECT_LE(pool->KeptBytes(), kLimit);
        }
    }
    writer.join();
}

}  // namespace
