// Input that no writer of this interface produces: counts and text lengths
// with no bytes behind them. Decoding fails with the byte stream's exception
// at once, without allocating memory in proportion to what the input claims.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "wire_support.h"

namespace specdbi_test {
namespace {

// Far more than any of these inputs needs, far less than what a count or
// length of two billion would take.
constexpr std::uint64_t kAllocationLimit = 64 * 1024;

struct Malformed {
    std::string name;
    Bytes bytes;
    std::function<void(const Bytes&)> decode;
};

template <class M>
Malformed Case(std::string name, Bytes bytes) {
    return {std::move(name), std::move(bytes), [](const Bytes& b) { Decode<M>(b); }};
}

constexpr std::int32_t kHuge = INT32_MAX;

// A valid EiItem head up to and including sds_edit_info, then ei_data_list.
Bytes ItemHeadThenDataCount(std::int32_t count) {
    Wire wire;
    for (int i = 0; i < 5; ++i) {
        wire.Text("x");
    }
    wire.Word(0).Text("r").Text("l").Word(0).Word(0).Word(0).Text("c").Byte(0);
    return wire.Word(count);
}

std::vector<Malformed> MalformedCases() {
    using namespace sdb;
    const Bytes hugeCount = Wire().Word(kHuge);
    const Bytes oneMriThenNothing = Wire().Word(kHuge).Text("t").Text("s");
    return {
        Case<EiDataListMarshaller>("EiDataList count", hugeCount),
        Case<EiItemsMarshaller>("EiItems count", hugeCount),
        Case<EnumListMarshaller>("EnumList count", hugeCount),
        Case<MriTuplesMarshaller>("MriTuples count", hugeCount),
        Case<SpecdbResultListMarshaller>("SpecdbResultList count", hugeCount),
        Case<ErrorsMarshaller>("Errors count", hugeCount),
        Case<ErrorDescriptionsMarshaller>("ErrorDescriptions count", hugeCount),
        Case<ResultListMarshaller>("ResultList count", hugeCount),
        Case<InteractionListMarshaller>("InteractionList count", hugeCount),
        Case<TestsMarshaller>("Tests count", hugeCount),
        Case<EngineStatesMarshaller>("EngineStates count", hugeCount),
        Case<MrisMarshaller>("Mris count", hugeCount),
        Case<SpecdbTypeMaskMarshaller>("SpecdbTypeMask count", hugeCount),
        Case<MriTuplesMarshaller>("MriTuples count backed by one element", oneMriThenNothing),
        Case<EiItemMarshaller>("ei_data_list count inside an EiItem", ItemHeadThenDataCount(kHuge)),
        Case<EiDataMarshaller>(
            "enum_list count inside an EiData",
            Wire().Text("d").Byte(0).Text("").Text("").Word(0).Byte(1).Word(kHuge)),
        Case<NextActionMarshaller>("two billion, little endian",
                                   Wire().Word(2'000'000'000).Text("1").Text("a")),
        Case<MriTupleMarshaller>("text length larger than the message",
                                 Wire().Word(kHuge).Byte('a').Byte('b')),
        Case<MriTupleMarshaller>("negative text length", Wire().Text("t").Word(-1).Byte('a')),
        Case<EiItemMarshaller>(
            "text length in a nested record",
            Wire().Append(ItemHeadThenDataCount(1)).Text("d").Byte(0).Word(kHuge)),
    };
}

TEST(MalformedInput, FailsWithStreamUnderflowWithoutAllocatingForTheClaim) {
    for (const Malformed& input : MalformedCases()) {
        SCOPED_TRACE(input.name);
        const specdbi_bench::AllocationScope allocations;
        EXPECT_THROW(input.decode(input.bytes), ipc2::StreamUnderflow);
        EXPECT_LT(allocations.Bytes(), kAllocationLimit);
    }
}

// A count above what the bytes hold, with many real elements behind it,
// costs no more than the bytes themselves: the decoder does not fill (and
// then regrow) a list as large as the elements that are there.
TEST(MalformedInput, ALyingCountCostsNoMoreThanItsBytes) {
    constexpr int kElements = 1 << 20;  // 4 MiB of mask elements, or 8 MiB of texts
    struct Lying {
        const char* name;
        Bytes bytes;
        std::function<void(const std::shared_ptr<ipc2::ByteStream>&)> decode;
    };
    Wire mask;
    Wire mris;
    mask.Word(kHuge);
    mris.Word(kHuge);
    for (int i = 0; i < kElements; ++i) {
        mask.Word(sdb::SPECDBTYPE_RESOURCE);
        mris.Text("");
    }
    const Lying cases[] = {
        {"SpecdbTypeMask", mask,
         [](const auto& stream) { Decode<sdb::SpecdbTypeMaskMarshaller>(stream); }},
        {"Mris", mris, [](const auto& stream) { Decode<sdb::MrisMarshaller>(stream); }},
    };
    for (const Lying& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = std::make_shared<ipc2::ByteStream>(c.bytes);
        const specdbi_bench::AllocationScope allocations;
        EXPECT_THROW(c.decode(stream), ipc2::StreamUnderflow);
        EXPECT_LT(allocations.Bytes(), c.bytes.size());
    }
}

// A list whose count is backed by its elements is allocated once, at its final
// size, as a copy of it would be.
TEST(MalformedInput, WellFormedListIsAllocatedOnce) {
    sdb::MriTuples tuples(100, sdb::MriTuple("t", "s"));
    const Bytes bytes = Encode<sdb::MriTuplesMarshaller>(tuples);
    std::uint64_t copyAllocations = 0;
    {
        const specdbi_bench::AllocationScope allocations;
        const sdb::MriTuples copy = tuples;
        copyAllocations = allocations.Allocations();
    }
    auto stream = std::make_shared<ipc2::ByteStream>(bytes);
    const specdbi_bench::AllocationScope allocations;
    const sdb::MriTuples decoded = Decode<sdb::MriTuplesMarshaller>(stream);
    EXPECT_LE(allocations.Allocations(), copyAllocations);
    EXPECT_TRUE(decoded == tuples);
}

}  // namespace
}  // namespace specdbi_test
