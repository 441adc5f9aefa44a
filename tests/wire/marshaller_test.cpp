// Every marshaller: exact sizes, round trips and truncated input, over values
// with their optional fields unset, set and mixed.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "specdbi_wire_types.h"
#include "wire_support.h"

namespace specdbi_test {
namespace {

// Every record, list and value set of the interface, as the generator lists
// them.
template <class List>
struct GTestTypes;
template <class... Entries>
struct GTestTypes<sdb::wire_types::List<Entries...>> {
    using Types = ::testing::Types<Entries...>;
};
using Composites = GTestTypes<sdb::wire_types::Composites>::Types;

template <class C>
class CompositeMarshaller : public ::testing::Test {};
TYPED_TEST_SUITE(CompositeMarshaller, Composites);

constexpr Optionals kAllOptionals[] = {Optionals::kUnset, Optionals::kSet, Optionals::kMixed};

TYPED_TEST(CompositeMarshaller, SizeOfIsWhatEncodeWrites) {
    using M = typename TypeParam::Marshaller;
    for (Optionals optionals : kAllOptionals) {
        SCOPED_TRACE(Name(optionals));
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
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(Encode<M>(decoded), bytes);
    }
}

TYPED_TEST(CompositeMarshaller, MessageCutAnywhereFailsWithStreamUnderflow) {
    using M = typename TypeParam::Marshaller;
    for (Optionals optionals : kAllOptionals) {
        SCOPED_TRACE(Name(optionals));
        const Bytes bytes = Encode<M>(ValueMaker(optionals).Make<typename TypeParam::Value>());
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
    for (std::int32_t value : {0, 1, 1000, -1}) {
        EXPECT_EQ(TypeParam::SizeOf(static_cast<Enum>(value)), 4);
    }
}

TYPED_TEST(EnumerationMarshaller, ValueOutsideTheEnumerationDecodesUnchanged) {
    std::size_t unread = 1;
    const auto value = Decode<TypeParam>(Bytes{0xE8, 0x03, 0x00, 0x00}, &unread);
    EXPECT_EQ(static_cast<std::int32_t>(value), 1000);
    EXPECT_EQ(unread, 0u);
    EXPECT_THROW(Decode<TypeParam>(Bytes{0xE8, 0x03, 0x00}), ipc2::StreamUnderflow);
}

}  // namespace
}  // namespace specdbi_test
