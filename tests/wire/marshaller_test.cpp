// Every marshaller: exact sizes, round trips and truncated input, over values
// with their optional fields unset, set and mixed.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "specdbi_wire_types.h"
#include "wire_support.h"

namespace specdbi_test {
namespace {

// Every record, list and value set of the interface, as the generator lists
// them.
template <class List>
struct GTestTypes;
// Unpacks the generated list into the type list that GoogleTest takes. The primary template has no
// definition, so anything other than a wire_types::List fails to compile.
template <class... Entries>
struct GTestTypes<sdb::wire_types::List<Entries...>> {
    using Types = ::testing::Types<Entries...>;
};
using Composites = GTestTypes<sdb::wire_types::Composites>::Types;

// Holds no state: the tests take what they need from TypeParam, an entry that names a Marshaller
// and its Value.
template <class C>
class CompositeMarshaller : public ::testing::Test {};
// Must come before the TYPED_TESTs below, each of which then runs once per entry. A type added to
// the generated list is covered without a change here.
TYPED_TEST_SUITE(CompositeMarshaller, Composites);

// Unset values have empty lists, set ones two elements per list and mixed ones three. In a mixed
// value the first optional field met is set, the next unset, and so on.
constexpr Optionals kAllOptionals[] = {Optionals::kUnset, Optionals::kSet, Optionals::kMixed};

TYPED_TEST(CompositeMarshaller, SizeOfIsWhatEncodeWrites) {
    using M = typename TypeParam::Marshaller;
    for (Optionals optionals : kAllOptionals) {
        SCOPED_TRACE(Name(optionals));
        // A fresh ValueMaker numbers its fields from 0 again, so every run makes the same value.
        // For MriTuple the record itself takes 0 and its texts become "t1" and "t2", which gives 4
        // + 2 + 4 + 2 = 12 bytes.
        const auto value = ValueMaker(optionals).Make<typename TypeParam::Value>();
        EXPECT_EQ(Encode<M>(value).size(), static_cast<std::size_t>(M::SizeOf(value)));
    }
}

// Re-encoding the decoded value gives the same bytes: the same optional fields
// are set and every list keeps its order.
TYPED_TEST(CompositeMarshaller, DecodeGivesBackWhatWasEncoded) {
    using M = typename TypeParam::Marshaller;
    for (Optionals optionals : kAllOptionals) {
        SCOPED_TRACE(Name(optionals));
        const auto value = ValueMaker(optionals).Make<typename TypeParam::Value>();
        const Bytes bytes = Encode<M>(value);
        std::size_t unread = 1;
        const auto decoded = Decode<M>(bytes, &unread);
        EXPECT_TRUE(decoded == value);
        // An equal value is not enough: bytes left over here would be taken for the start of the
        // next field in a longer message.
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(Encode<M>(decoded), bytes);
    }
}

TYPED_TEST(CompositeMarshaller, MessageCutAnywhereFailsWithStreamUnderflow) {
    using M = typename TypeParam::Marshaller;
    for (Optionals optionals : kAllOptionals) {
        SCOPED_TRACE(Name(optionals));
        const Bytes bytes = Encode<M>(ValueMaker(optionals).Make<typename TypeParam::Value>());
        // Every proper prefix, from no bytes to all but the last. For a 12-byte MriTuple, a cut
        // after 3 splits a length word, one after 5 splits a text, and one after 6 falls cleanly
        // between the two texts; all must throw.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_THROW(Decode<M>(cut), ipc2::StreamUnderflow) << "cut after " << length;
        }
    }
}

using Enumerations = ::testing::Types<
    sdb::ClassificationMarshaller, sdb::DirectionMarshaller, sdb::EngineStateMarshaller,
    sdb::InfoTypeMarshaller, sdb::MaxOnKindMarshaller, sdb::PossibleErrorCauseMarshaller,
    sdb::PreconditionMarshaller, sdb::RecordStatusMarshaller, sdb::RecoveryTypeMarshaller,
    sdb::ScopeMarshaller, sdb::SpecdbTypeMarshaller, sdb::TestTypeMarshaller,
    sdb::UnitReconditionActionMarshaller, sdb::UnitStopTypeMarshaller, sdb::UpdatePolicyMarshaller>;

// Enum is whatever Decode returns. The call inside decltype is never executed, so the null
// arguments do no harm. A record marshaller in this list would not compile, as its Decode takes
// three arguments.
template <class M>
class EnumerationMarshaller : public ::testing::Test {
  protected:
    using Enum = decltype(M::Decode(nullptr, nullptr));
};
TYPED_TEST_SUITE(EnumerationMarshaller, Enumerations);

TYPED_TEST(EnumerationMarshaller, FourBytesLeastSignificantFirst) {
    using Enum = typename TestFixture::Enum;
    EXPECT_EQ(Encode<TypeParam>(static_cast<Enum>(1)), Bytes({0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Encode<TypeParam>(static_cast<Enum>(-2)), Bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    // The size is fixed and does not depend on the value.
    for (std::int32_t value : {0, 1, 1000, -1}) {
        EXPECT_EQ(TypeParam::SizeOf(static_cast<Enum>(value)), 4);
    }
}

// 0xE8 + 3 * 256 = 232 + 768 = 1000. Without the fourth byte the same input must fail rather than
// be read as a shorter number.
TYPED_TEST(EnumerationMarshaller, ValueOutsideTheEnumerationDecodesUnchanged) {
    std::size_t unread = 1;
    const auto value = Decode<TypeParam>(Bytes{0xE8, 0x03, 0x00, 0x00}, &unread);
    EXPECT_EQ(static_cast<std::int32_t>(value), 1000);
    EXPECT_EQ(unread, 0u);
    EXPECT_THROW(Decode<TypeParam>(Bytes{0xE8, 0x03, 0x00}), ipc2::StreamUnderflow);
}

// Messages far larger than a typical record, and texts of every length around
// the points where an encoder might change how it copies or hands bytes on:
// the bytes are exactly the wire's, and a stream one byte too small refuses
// the message.
TEST(LargeMessages, TextsOfEveryLengthAroundTheBoundaries) {
    sdb::Mris mris;
    Wire expected;
    expected.Word(0);  // the count, patched below
    // The length word counts too: a text of 4092 takes 4096 bytes on the wire.
    const std::size_t lengths[] = {0,    1,    3,    4,    7,    8,    15,   16,   17,
                                   31,   32,   33,   63,   64,   1023, 1024, 1025, 1029,
                                   4091, 4092, 4095, 4096, 4097, 8192, 10000};
    // One round takes 43158 bytes, which is not a multiple of four, so the second round meets the
    // same lengths at a different alignment.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t length : lengths) {
            std::string text(length, '\0');
            for (std::size_t i = 0; i < length; ++i) {
                // Neighbouring characters differ, and length and round shift the pattern, so bytes
                // copied from the wrong place show up. Length 4 in round 0 gives "elsz".
                text[i] = static_cast<char>('a' + (i * 7 + length + round) % 26);
            }
            mris.push_back(text);
            expected.Text(text);
        }
    }
    Bytes bytes = expected;
    // Patches only the lowest byte of the count, which is enough for 25 * 3 = 75 texts. From 256
    // elements on, the higher bytes would need patching too.
    bytes[0] = static_cast<std::uint8_t>(mris.size());
    EXPECT_EQ(Encode<sdb::MrisMarshaller>(mris), bytes);
    std::size_t unread = 1;
    EXPECT_TRUE(Decode<sdb::MrisMarshaller>(bytes, &unread) == mris);
    EXPECT_EQ(unread, 0u);

    // Calls the marshaller directly, since the Encode helper would size the stream to fit.
    const auto small = std::make_shared<ipc2::ByteStream>(bytes.size() - 1);
    EXPECT_THROW(sdb::MrisMarshaller::Encode(small, mris, nullptr, nullptr), ipc2::StreamOverflow);
}

TEST(LargeMessages, ListOfManyRecordsRoundTripsAndFailsWhenCut) {
    sdb::EiItems items;
    for (int i = 0; i < 300; ++i) {
        // Each item has its own maker, so neighbours differ but all even items are equal, as are
        // all odd ones.
        items.push_back(
            ValueMaker(i % 2 == 0 ? Optionals::kSet : Optionals::kMixed).Make<sdb::EiItem>());
    }
    const Bytes bytes = Encode<sdb::EiItemsMarshaller>(items);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(sdb::EiItemsMarshaller::SizeOf(items)));
    // Guards the test's purpose: if the records shrink, it fails here instead of quietly testing a
    // small message.
    ASSERT_GT(bytes.size(), std::size_t{64 * 1024});
    EXPECT_TRUE(Decode<sdb::EiItemsMarshaller>(bytes) == items);
    // Each cut copies its prefix, so trying every length would be slow. Steps of 997 still give at
    // least 66 cuts, at varying places within the records.
    for (std::size_t length = 0; length < bytes.size(); length += 997) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(Decode<sdb::EiItemsMarshaller>(cut), ipc2::StreamUnderflow)
            << "cut after " << length;
    }
    const auto small = std::make_shared<ipc2::ByteStream>(bytes.size() - 1);
    EXPECT_THROW(sdb::EiItemsMarshaller::Encode(small, items, nullptr, nullptr),
                 ipc2::StreamOverflow);
}

// Values that follow one another in a message: each decode takes exactly its
// own bytes, whatever it looked at, and a failed one leaves the stream at the
// value it could not read.
TEST(LargeMessages, ValuesBackToBackInOneStream) {
    const sdb::MriTuple tuple("technical", "a service text longer than sixteen");
    const sdb::Mris mris{"x", "yz"};
    // Exactly 51 + 15 + 4 + 2 = 72 bytes.
    const auto stream = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(
        sdb::MriTupleMarshaller::SizeOf(tuple) + sdb::MrisMarshaller::SizeOf(mris) +
        sdb::ScopeMarshaller::SizeOf(sdb::SCOPE_ML) + 2));
    // Nothing in the bytes names a type, so the decodes below must follow the order of these
    // writes.
    sdb::MriTupleMarshaller::Encode(stream, tuple, nullptr, nullptr);
    sdb::MrisMarshaller::Encode(stream, mris, nullptr, nullptr);
    sdb::ScopeMarshaller::Encode(stream, sdb::SCOPE_ML, nullptr);
    const std::uint8_t tail[] = {7, 7};
    stream->Write(tail, 2);

    EXPECT_TRUE(sdb::MriTupleMarshaller::Decode(stream, nullptr, nullptr) == tuple);
    // What is left after the tuple: the count of mris, "x" and "yz" with their length words, the
    // scope and the tail.
    EXPECT_EQ(stream->Remaining(), 4u + 5 + 6 + 4 + 2);
    EXPECT_TRUE(sdb::MrisMarshaller::Decode(stream, nullptr, nullptr) == mris);
    EXPECT_EQ(sdb::ScopeMarshaller::Decode(stream, nullptr), sdb::SCOPE_ML);
    // The two tail bytes are too few for a length word, and the failed read must not consume them.
    EXPECT_THROW(sdb::MriTupleMarshaller::Decode(stream, nullptr, nullptr), ipc2::StreamUnderflow);
    EXPECT_EQ(stream->Remaining(), 2u);
}

}  // namespace
}  // namespace specdbi_test
