// The blocks that hold records' implementation objects, their texts and
// lists: a thread keeps the blocks it frees up to its bound and no further, records made on one
// thread and destroyed on another stay whole, and under AddressSanitizer no block is kept, so a use
// of a destroyed record's object is caught.

#include <gtest/gtest.h>

#include <specdbi/datamodel.h>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "impl_blocks.h"
#include "specdbi_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define BLOCKS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLOCKS_TEST_ASAN 1
#endif
#endif

namespace {

using namespace trevik::iface::specdbi;
using detail::kBlockCache;
using detail::kThreadBlockBytes;
using detail::ThreadKeptBlockBytes;

EiData Entry(int n) {
    EiData entry;
    entry.setId("entry with a text too long for the small-string room " + std::to_string(n));
    entry.setIndexNr(n);
    entry.setEnumList({SpecDbEnum("a", "b", "c"), SpecDbEnum("d", "e", "f")});
    return entry;
}

#if defined(BLOCKS_TEST_ASAN)

TEST(ImplBlocks, AreNotKeptUnderAddressSanitizer) {
    static_assert(!kBlockCache);
    std::thread([] {
        { const std::vector<EiData> entries(100, Entry(1)); }
        EXPECT_EQ(ThreadKeptBlockBytes(), 0u);
    }).join();
}

// The object of a destroyed record went back to the heap at once, where the
// sanitizer sees it freed.
TEST(ImplBlocksDeathTest, AUseOfADestroyedRecordsObjectIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::optional<MriTuple> tuple(MriTuple("10.2.1", "1.1.1"));
            const auto* object =
                reinterpret_cast<const volatile char*>(&detail::ImplAccess::Of(*tuple));
            tuple.reset();
            static_cast<void>(object[0]);
        },
        "heap-use-after-free");
}

// So are the characters of a copied record's text, which would otherwise be
// a kept block.
TEST(ImplBlocksDeathTest, AUseOfADestroyedRecordsTextIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const MriTuple source(std::string(40, 't'), "1.1.1");
            std::optional<MriTuple> copy(source);
            const auto* characters = reinterpret_cast<const volatile char*>(
                detail::ImplAccess::Of(*copy).technical_mri.data());
            copy.reset();
            static_cast<void>(characters[0]);
        },
        "heap-use-after-free");
}

#else

TEST(ImplBlocks, AThreadKeepsWhatItFreesUpToItsBound) {
    if (!kBlockCache) {
        GTEST_SKIP() << "built without kept blocks";
    }
    std::thread([] {
        EXPECT_EQ(ThreadKeptBlockBytes(), 0u);
        { const std::vector<EiData> few(10, Entry(1)); }
        const std::size_t kept = ThreadKeptBlockBytes();
        EXPECT_GT(kept, 0u);
        // Made again from what was kept: nothing more is kept afterwards.
        { const std::vector<EiData> again(10, Entry(2)); }
        EXPECT_EQ(ThreadKeptBlockBytes(), kept);
        // Far more than the bound (an entry takes some 600 bytes of blocks):
        // the rest goes back to the heap.
        { const std::vector<EiData> many(4 * kThreadBlockBytes / 512, Entry(3)); }
        EXPECT_LE(ThreadKeptBlockBytes(), kThreadBlockBytes);
        EXPECT_GT(ThreadKeptBlockBytes(), kThreadBlockBytes / 2);
    }).join();
}

// A copy's texts and lists are blocks of the same kind: once the thread has
// kept them, copying the record again takes exactly those back.
TEST(ImplBlocks, TextsAndListsOfACopyAreTakenFromTheKeptBlocks) {
    if (!kBlockCache) {
        GTEST_SKIP() << "built without kept blocks";
    }
    std::thread([] {
        const EiData source = Entry(4);
        { const EiData first = source; }
        const std::size_t kept = ThreadKeptBlockBytes();
        {
            const EiData second = source;
            // Everything the copy holds came from what was kept.
            EXPECT_EQ(ThreadKeptBlockBytes(), 0u);
        }
        EXPECT_EQ(ThreadKeptBlockBytes(), kept);
    }).join();
}

#endif

// Texts held in themselves, in blocks and past the largest kept block, and
// lists of a copy are its own: changing them leaves the original as it was.
TEST(ImplBlocks, CopiesOfTextsAndListsAreEqualAndIndependent) {
    for (const std::size_t length : {std::size_t{3}, detail::Text::kInlineRoom,
                                     detail::Text::kInlineRoom + 1, std::size_t{5000}}) {
        EiItem item;
        item.setName(std::string(length, 'n'));
        item.setEiDataList({Entry(1), Entry(2)});
        PartInfo part;
        part.setPartName(std::string(length, 'p'));
        item.setPartInfo(part);
        EiItem copy = item;
        EXPECT_EQ(copy, item) << length;
        copy.setName(std::string(length, 'c'));
        auto entries = copy.getEiDataList();
        entries[0].setId("changed");
        entries.push_back(Entry(3));
        copy.setEiDataList(entries);
        EXPECT_EQ(item.getName(), std::string(length, 'n'));
        EXPECT_EQ(item.getEiDataList(), (std::vector<EiData>{Entry(1), Entry(2)}));
        EXPECT_EQ(copy.getEiDataList().size(), 3u);
        EXPECT_EQ(copy.getPartInfo().getPartName(), std::string(length, 'p'));
        EXPECT_NE(copy, item);
    }
}

// Each thread keeps the blocks it frees itself, whichever thread made them;
// the records and their copies stay whole throughout.
TEST(ImplBlocks, RecordsMadeOnOneThreadAndDestroyedOnAnotherStayWhole) {
    constexpr int kRounds = 20;
    constexpr int kPerRound = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<EiData> made;
        std::thread([&] {
            for (int i = 0; i < kPerRound; ++i) {
                made.push_back(Entry(round * kPerRound + i));
            }
        }).join();
        std::vector<EiData> copies;
        std::thread([&] {
            copies = made;  // from this thread's kept blocks, or new ones
            made.clear();   // kept by this thread
        }).join();
        ASSERT_EQ(copies.size(), static_cast<std::size_t>(kPerRound));
        for (int i = 0; i < kPerRound; ++i) {
            EXPECT_EQ(copies[static_cast<std::size_t>(i)], Entry(round * kPerRound + i));
        }
    }
}

}  // namespace
