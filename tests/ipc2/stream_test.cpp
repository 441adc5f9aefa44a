// Byte streams and the primitive wire forms.

#include <ipc2/ipc2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "doubles.h"

namespace {

using namespace trevik::proglibs::ipc2;
using ipc2_test::BytesOf;
using Bytes = std::vector<std::uint8_t>;

TEST(ByteStream, ReadsWhatWasWrittenThenUnderflows) {
    ByteStream stream(5);
    stream.Write("abc", 3);
    stream.Write("de", 2);
    EXPECT_EQ(stream.Remaining(), 5u);
    // Read hands back a pointer to the first of the bytes it takes, so after two are taken it
    // points at 'a' and the position stands at 2.
    EXPECT_EQ(*stream.Read(2), 'a');
    EXPECT_EQ(stream.Remaining(), 3u);
    EXPECT_THROW(stream.Read(4), StreamUnderflow);
    EXPECT_EQ(stream.Remaining(), 3u);  // a failed read takes nothing
    // The position is still 2 after the refused read of four, hence 'c'. Had that read taken the
    // three bytes that were there, nothing would be left here.
    EXPECT_EQ(*stream.Read(3), 'c');
    EXPECT_THROW(stream.Read(1), StreamUnderflow);
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', 'e'}), BytesOf(stream));  // reading keeps the bytes
}

TEST(ByteStream, WritePastCapacityOverflows) {
    struct Case {
        std::size_t capacity;
        std::size_t first;
        std::size_t second;
    };
    // In each case the first write fits and the second is too much by at least one byte: with {4,
    // 2, 3} there are 2 + 3 = 5 bytes for a room of 4, and {4, 0, 5} is too much in one go.
    const Case cases[] = {{0, 0, 1}, {4, 4, 1}, {4, 2, 3}, {4, 0, 5}};
    const std::uint8_t data[8] = {};
    for (const Case& c : cases) {
        ByteStream stream(c.capacity);
        // Two of the cases write zero bytes here, so an empty write must be accepted, even by a
        // stream without any room.
        stream.Write(data, c.first);
        EXPECT_THROW(stream.Write(data, c.second), StreamOverflow) << c.capacity << "/" << c.second;
        EXPECT_EQ(stream.Bytes().size(), c.first);  // a failed write adds nothing
    }
}

TEST(ByteStream, ZeroCapacityAndExactReservation) {
    ByteStream empty(0);
    EXPECT_EQ(empty.Remaining(), 0u);
    EXPECT_TRUE(empty.Bytes().empty());
    // Reading nothing needs no byte, so the empty stream must allow it; only the first real byte
    // underflows.
    EXPECT_NO_THROW(empty.Read(0));
    EXPECT_THROW(empty.Read(1), StreamUnderflow);

    ByteStream sized(9);
    EXPECT_EQ(sized.Capacity(), 9u);
    EXPECT_TRUE(sized.Bytes().empty());
}

// Small messages live inside the stream, larger ones in room of their own:
// either way a stream holds exactly its capacity, and a copy holds the same
// bytes and read position without sharing them.
TEST(ByteStream, SmallAndLargeCapacitiesAndCopies) {
    constexpr std::size_t kInline = ByteStream::kInlineCapacity;
    // The capacities lie on both sides of the inline limit and exactly on it, where a wrong
    // comparison would pick the wrong storage.
    for (std::size_t capacity : {kInline - 1, kInline, kInline + 1, 4 * kInline}) {
        Bytes bytes(capacity);
        for (std::size_t i = 0; i < capacity; ++i) {
            // Steps of 31 go through 256 different values before they repeat, and adding the
            // capacity sets each round's bytes apart from the last one's.
            bytes[i] = static_cast<std::uint8_t>(i * 31 + capacity);
        }
        ByteStream stream(capacity);
        // Written in two parts, so that the last byte lands exactly on the capacity; the write
        // after it is then one byte too many.
        stream.Write(bytes.data(), capacity - 1);
        stream.Write(bytes.data() + capacity - 1, 1);
        EXPECT_THROW(stream.Write(bytes.data(), 1), StreamOverflow) << capacity;
        EXPECT_EQ(BytesOf(stream), bytes) << capacity;
        // The copy is made after three bytes are read, so a copy that started again at the
        // beginning would show capacity instead of capacity - 3.
        stream.Read(3);

        const ByteStream copy(stream);
        EXPECT_EQ(BytesOf(copy), bytes) << capacity;
        EXPECT_EQ(copy.Remaining(), capacity - 3) << capacity;
        EXPECT_NE(copy.Bytes().data(), stream.Bytes().data()) << capacity;
        // A stream made from bytes is full and unread: its whole length remains.
        EXPECT_EQ(ByteStream(bytes).Remaining(), capacity) << capacity;
    }
}

TEST(ByteStream, CutMessageNeverReadsBeyondItsBytes) {
    // A message cut short: the 4-byte field is not all there.
    auto stream = std::make_shared<ByteStream>(Bytes{0x01, 0x02, 0x03});
    EXPECT_EQ(stream->Capacity(), 3u);
    EXPECT_THROW(IntMarshaller::Decode(stream, nullptr), StreamUnderflow);
    EXPECT_THROW(stream->Write("x", 1), StreamOverflow);  // it is full
    EXPECT_THROW(BoolMarshaller::Decode(std::make_shared<ByteStream>(0), nullptr), StreamUnderflow);
}

TEST(ByteStream, ErrorsAreRuntimeErrorsWithAMessage) {
    ByteStream stream(1);
    // Caught as the standard base class, so a caller that knows nothing of the two stream errors
    // still gets them with a text.
    try {
        stream.Read(2);
        FAIL() << "no underflow";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
    try {
        stream.Write("ab", 2);
        FAIL() << "no overflow";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST(IntMarshaller, EncodesLeastSignificantFirst) {
    struct Case {
        std::int32_t value;
        Bytes wire;
    };
    // Negative numbers go out in two's complement: -2 is 0xFFFFFFFE, so its lowest byte FE comes
    // first. The two limits show that the sign bit ends up in the last byte.
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1, {0x01, 0x00, 0x00, 0x00}},
        {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {std::numeric_limits<std::int32_t>::min(), {0x00, 0x00, 0x00, 0x80}},
        {std::numeric_limits<std::int32_t>::max(), {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        auto stream = std::make_shared<ByteStream>(IntMarshaller::SizeOf(c.value));
        IntMarshaller::Encode(stream, c.value, nullptr);
        EXPECT_EQ(BytesOf(*stream), c.wire) << c.value;
        // Decoding starts from the expected bytes and not from the stream just encoded, so that
        // two errors which cancel each other out are still seen.
        EXPECT_EQ(IntMarshaller::Decode(std::make_shared<ByteStream>(c.wire), nullptr), c.value);
    }
}

TEST(BoolMarshaller, OneByteAnyNonzeroIsTrue) {
    for (const bool value : {false, true}) {
        auto stream = std::make_shared<ByteStream>(BoolMarshaller::SizeOf(value));
        BoolMarshaller::Encode(stream, value, nullptr);
        EXPECT_EQ(BytesOf(*stream), Bytes{static_cast<std::uint8_t>(value ? 1 : 0)});
    }
    struct Case {
        std::uint8_t byte;
        bool value;
    };
    // Encoding gives 0 or 1 only, but another sender may put any byte here, and decoding must not
    // treat 2 or 0xFF as false.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{0xFF, true}}) {
        EXPECT_EQ(BoolMarshaller::Decode(std::make_shared<ByteStream>(Bytes{c.byte}), nullptr),
                  c.value)
            << int{c.byte};
    }
}

TEST(ByteMarshaller, OneByte) {
    // There is room for exactly two bytes, so an encoding wider than one byte would overflow at
    // the second value.
    auto stream = std::make_shared<ByteStream>(2);
    ByteMarshaller::Encode(stream, 0x00, nullptr);
    ByteMarshaller::Encode(stream, 0xFF, nullptr);
    EXPECT_EQ(BytesOf(*stream), (Bytes{0x00, 0xFF}));
}

TEST(StringMarshaller, LengthThenBytesWithoutTerminator) {
    struct Case {
        std::string value;
        Bytes wire;
    };
    // The length counts bytes, not characters: the last case is one UTF-8 character of two bytes.
    // The one with a zero inside needs its length given, as a plain literal would end at the zero.
    const Case cases[] = {
        {"", {0x00, 0x00, 0x00, 0x00}},
        {"ab", {0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
        {std::string("a\0b", 3), {0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62}},
        {"\xC3\xA9", {0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9}},
    };
    for (const Case& c : cases) {
        // The size is the four length bytes plus the text, so "ab" takes 4 + 2 = 6. The stream
        // below gets just that much, and too small a size would overflow it.
        EXPECT_EQ(StringMarshaller::SizeOf(c.value), static_cast<std::int32_t>(c.wire.size()));
        auto stream = std::make_shared<ByteStream>(StringMarshaller::SizeOf(c.value));
        StringMarshaller::Encode(stream, c.value, nullptr);
        EXPECT_EQ(BytesOf(*stream), c.wire);
        auto in = std::make_shared<ByteStream>(c.wire);
        EXPECT_EQ(StringMarshaller::Decode(in, nullptr), c.value);
        // Anything left over, or taken beyond the string, would shift the next value read from the
        // same message.
        EXPECT_EQ(in->Remaining(), 0u);
    }
}

TEST(StringMarshaller, BadLengthUnderflowsBeforeAllocating) {
    // Lengths a peer might forge; none must lead to allocating that many bytes.
    const Bytes cases[] = {
        {0xFF, 0xFF, 0xFF, 0xFF},            // -1
        {0x00, 0x00, 0x00, 0x80},            // most negative
        {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'},  // 2 GiB announced, 2 bytes there
        {0x03, 0x00, 0x00, 0x00, 'a', 'b'},  // one short
        {0x02, 0x00, 0x00},                  // the length itself is cut
    };
    for (const Bytes& wire : cases) {
        auto in = std::make_shared<ByteStream>(wire);
        // The type of the error matters: a length of -1 turned into an unsigned size without a
        // check would end in a failed allocation instead of an underflow.
        EXPECT_THROW(StringMarshaller::Decode(in, nullptr), StreamUnderflow)
            << "length byte " << int{wire[0]};
    }
}

TEST(ConnectionHandler, AllocateGivesExactRoomAndFreeTakesAnything) {
    auto connection = std::make_shared<ipc2_test::TableConnection>();
    for (const std::size_t size : {std::size_t{0}, std::size_t{9}, std::size_t{13}}) {
        auto stream = connection->Allocate(size);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->Capacity(), size);
        EXPECT_TRUE(stream->Bytes().empty());
        // The stream is still held by this test when it is given back, and a null pointer must be
        // accepted as well.
        connection->Free(stream);
    }
    connection->Free(nullptr);
}

}  // namespace
