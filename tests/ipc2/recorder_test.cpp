// The statistics a server name's recorder keeps of its calls: one entry per
// method id, whatever the id, and no more entries than the cap however many
// ids a client makes up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "recorder.h"

namespace {

using namespace trevik::proglibs::ipc2;
using namespace trevik::proglibs::ipc2::detail;

void Call(Recorder& recorder, std::int32_t methodId, WatchEvent::Outcome outcome) {
    const ByteStream request(std::vector<std::uint8_t>(13, 0));
    CallRecord call;
    recorder.Delivered(call, nullptr, request, std::chrono::steady_clock::now(), {0, methodId});
    recorder.Completed(call, nullptr, outcome);
}

std::map<std::int32_t, WatchOperationStats> ById(const Recorder& recorder) {
    std::map<std::int32_t, WatchOperationStats> byId;
    for (const WatchOperationStats& op : recorder.Operations()) {
        EXPECT_FALSE(byId.count(op.methodId)) << op.methodId;
        byId[op.methodId] = op;
    }
    return byId;
}

TEST(Recorder, EveryMethodIdHasStatisticsOfItsOwn) {
    const auto recorder = std::make_shared<Recorder>("ids");
    const std::vector<std::int32_t> ids = {0, 5, 63, 64, 65, 300, 100000, -1};
    for (const std::int32_t id : ids) {
        Call(*recorder, id, WatchEvent::Outcome::kAnswered);
    }
    Call(*recorder, 300, WatchEvent::Outcome::kNoReply);
    const auto byId = ById(*recorder);
    ASSERT_EQ(byId.size(), ids.size());
    for (const std::int32_t id : ids) {
        ASSERT_TRUE(byId.count(id)) << id;
        EXPECT_EQ(byId.at(id).count, id == 300 ? 2u : 1u) << id;
        EXPECT_EQ(byId.at(id).failures, id == 300 ? 1u : 0u) << id;
        EXPECT_EQ(byId.at(id).bytesIn, id == 300 ? 26u : 13u) << id;
    }
    // In order of their ids.
    const auto operations = recorder->Operations();
    EXPECT_EQ(operations.front().methodId, -1);
    EXPECT_EQ(operations.back().methodId, 100000);
}

// A client that makes up ids past the cap has their calls counted together,
// in the entry of the other ids, listed last; the ids seen first keep theirs.
TEST(Recorder, IdsPastTheCapShareOneEntryOfTheOtherIds) {
    const auto recorder = std::make_shared<Recorder>("many ids");
    constexpr std::int32_t kMade = 3000;
    for (std::int32_t id = 1000; id < 1000 + kMade; ++id) {
        Call(*recorder, id, WatchEvent::Outcome::kAnswered);
    }
    Call(*recorder, 1000, WatchEvent::Outcome::kAnswered);
    Call(*recorder, 7, WatchEvent::Outcome::kAnswered);  // below the cap's entries: its own
    const auto operations = recorder->Operations();
    const std::size_t own = kWatchedMethodIds - Recorder::kDirectMethods;
    ASSERT_EQ(operations.size(), 1 + own + 1);
    EXPECT_EQ(operations.front().methodId, 7);
    EXPECT_EQ(operations[1].methodId, 1000);
    EXPECT_EQ(operations[1].count, 2u);
    EXPECT_EQ(operations[own].methodId, static_cast<std::int32_t>(1000 + own - 1));
    EXPECT_EQ(operations.back().methodId, kOtherMethodIds);
    EXPECT_EQ(operations.back().count, kMade - own);
}

// Each bucket follows the one before it, and holds the durations it is
// the bucket of: a duration is counted where its bounds say.
TEST(Recorder, BucketsFollowEachOtherAndHoldTheirDurations) {
    EXPECT_EQ(LatencyBucketBounds(0).lowestUs, 0u);
    for (std::size_t b = 1; b < kLatencyBuckets; ++b) {
        ASSERT_EQ(LatencyBucketBounds(b).lowestUs, LatencyBucketBounds(b - 1).highestUs + 1) << b;
    }
    constexpr std::uint64_t kLongest = (std::uint64_t{1} << 40) - 1;
    const std::uint64_t durations[] = {0ull,    1ull,         15ull,    16ull,        17ull, 18ull,
                                       1000ull, 123456789ull, kLongest, kLongest + 1, ~0ull};
    for (const std::uint64_t us : durations) {
        const std::size_t b = LatencyBucketOf(us);
        ASSERT_LT(b, kLatencyBuckets) << us;
        const LatencyBounds bounds = LatencyBucketBounds(b);
        EXPECT_LE(bounds.lowestUs, std::min(us, kLongest)) << us;
        EXPECT_GE(bounds.highestUs, std::min(us, kLongest)) << us;
        // Within an eighth of the value past the first sixteen.
        EXPECT_LE(bounds.highestUs - bounds.lowestUs,
                  std::max<std::uint64_t>(bounds.lowestUs / 8, 1))
            << us;
    }
}

// An operation's statistics tell its buckets with calls: by index, as many
// calls in them as the operation has, the slowest call in the last.
TEST(Recorder, AnOperationTellsItsBucketsWithCalls) {
    const auto recorder = std::make_shared<Recorder>("buckets");
    const ByteStream request(std::vector<std::uint8_t>(13, 0));
    for (const auto ago : {std::chrono::microseconds(0), std::chrono::microseconds(0),
                           std::chrono::microseconds(3000), std::chrono::microseconds(40000)}) {
        CallRecord call;
        recorder->Delivered(call, nullptr, request, std::chrono::steady_clock::now() - ago, {0, 9});
        recorder->Completed(call, nullptr, WatchEvent::Outcome::kAnswered);
    }
    const auto byId = ById(*recorder);
    ASSERT_TRUE(byId.count(9));
    const WatchOperationStats& op = byId.at(9);
    ASSERT_FALSE(op.latency.empty());
    std::uint64_t calls = 0;
    for (std::size_t i = 0; i < op.latency.size(); ++i) {
        EXPECT_GT(op.latency[i].calls, 0u);
        if (i > 0) {
            EXPECT_GT(op.latency[i].bucket, op.latency[i - 1].bucket);
        }
        calls += op.latency[i].calls;
    }
    EXPECT_EQ(calls, 4u);
    const LatencyBounds slowest = LatencyBucketBounds(op.latency.back().bucket);
    EXPECT_LE(slowest.lowestUs, op.maxUs);
    EXPECT_GE(slowest.highestUs, op.maxUs);
    EXPECT_GE(op.maxUs, 40000u);
}

}  // namespace
