// The runtime's little-endian codec: each kind of field's bytes, and a reader
// that refuses what is cut short or claims more than it holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc2/little_endian.h"

namespace {

using namespace trevik::proglibs::ipc2::wire;
using Bytes = std::vector<std::uint8_t>;

struct Field {
    const char* what;
    std::function<void(Writer&)> write;
    Bytes bytes;
    // Reads the field back from a reader at its start: whether it was the
    // field written.
    std::function<bool(Reader&)> readsBack;
};

template <class T>
Field IntField(const char* what, T value, Bytes bytes) {
    return Field{what, [value](Writer& out) { out.Int(value); }, std::move(bytes),
                 [value](Reader& in) {
                     T read{};
                     return in.Int(read) && read == value;
                 }};
}

Field TextField(const char* what, std::string text, Bytes bytes) {
    return Field{what, [text](Writer& out) { out.Text(text); }, std::move(bytes),
                 [text](Reader& in) {
                     std::string read;
                     return in.Text(read) && read == text;
                 }};
}

const std::vector<Field>& Fields() {
    static const std::vector<Field> fields = {
        IntField<std::uint8_t>("u8", 0xab, {0xab}),
        IntField<std::uint16_t>("u16", 0x1234, {0x34, 0x12}),
        IntField<std::uint32_t>("u32", 0x01020304, {4, 3, 2, 1}),
        IntField<std::int32_t>("negative i32", -2, {0xfe, 0xff, 0xff, 0xff}),
        IntField<std::uint64_t>("u64", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}),
        IntField<std::int64_t>("i64 minimum", INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}),
        TextField("text", "ab", {2, 0, 0, 0, 'a', 'b'}),
        TextField("empty text", "", {0, 0, 0, 0}),
        Field{"blob",
              [](Writer& out) {
                  out.Blob(Bytes{9, 8});
              },
              {2, 0, 0, 0, 9, 8},
              [](Reader& in) {
                  Bytes read;
                  return in.Blob(read) && read == Bytes{9, 8};
              }},
    };
    return fields;
}

TEST(LittleEndian, EveryFieldIsItsBytesAndReadsBack) {
    for (const Field& field : Fields()) {
        SCOPED_TRACE(field.what);
        Writer out;
        field.write(out);
        EXPECT_EQ(out.Bytes(), field.bytes);
        Reader in(field.bytes);
        EXPECT_TRUE(field.readsBack(in));
        EXPECT_TRUE(in.AtEnd());
        EXPECT_TRUE(in.Ok());
    }
}

// Every field cut short by any number of bytes is refused, and so is every
// read after it: a chain of reads is checked once, at its end.
TEST(LittleEndian, AFieldCutShortIsRefusedAndTheReaderStaysFailed) {
    for (const Field& field : Fields()) {
        for (std::size_t size = 0; size < field.bytes.size(); ++size) {
            SCOPED_TRACE(std::string(field.what) + " of " + std::to_string(size) + " bytes");
            const Bytes cut(field.bytes.begin(), field.bytes.begin() + size);
            Reader in(cut);
            EXPECT_FALSE(field.readsBack(in));
            EXPECT_FALSE(in.Ok());
            std::uint8_t byte = 0;
            EXPECT_FALSE(in.Int(byte));
        }
    }
}

struct Claim {
    const char* what;
    Bytes bytes;
    std::uint32_t limit;
};

// A length past the bytes there or past the caller's limit takes nothing:
// nothing is allocated for it, and the reader is where it was.
TEST(LittleEndian, ALengthPastTheBytesOrTheLimitIsRefused) {
    const std::vector<Claim> claims = {
        {"one byte more than there", {3, 0, 0, 0, 'a', 'b'}, Reader::kNoLimit},
        {"four gigabytes", {0xff, 0xff, 0xff, 0xff, 'a'}, Reader::kNoLimit},
        {"past the limit", {3, 0, 0, 0, 'a', 'b', 'c'}, 2},
    };
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.what);
        Reader text(claim.bytes);
        std::string read = "kept";
        EXPECT_FALSE(text.Text(read, claim.limit));
        EXPECT_EQ(read, "kept");
        EXPECT_EQ(text.Remaining(), claim.bytes.size());
        Reader blob(claim.bytes);
        Bytes into;
        EXPECT_FALSE(blob.Blob(into, claim.limit));
        EXPECT_TRUE(into.empty());
    }
    const Bytes two = {2, 0, 0, 0, 'a', 'b'};
    Reader atLimit(two);
    std::string read;
    EXPECT_TRUE(atLimit.Text(read, 2));
    EXPECT_EQ(read, "ab");
}

TEST(LittleEndian, PutAndGetAreTheSameBytesInPlace) {
    std::uint8_t bytes[4] = {};
    PutU32(bytes, 0xdeadbeef);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0xef, 0xbe, 0xad, 0xde}));
    EXPECT_EQ(GetU32(bytes), 0xdeadbeefu);
    Put<std::int32_t>(bytes, -1);
    EXPECT_EQ(Get<std::int32_t>(bytes), -1);
}

}  // namespace
