// The limiter of like reports: a few per reason and source and window, the
// rest counted, and what was held back handed out once its window is over.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report_limiter.h"

namespace {

using namespace std::chrono_literals;
using trevik::proglibs::ipc2::detail::ReportLimiter;
using Clock = ReportLimiter::Clock;

std::vector<std::string> Lines(const std::vector<ReportLimiter::Suppressed>& held) {
    std::vector<std::string> lines;
    for (const auto& one : held) {
        lines.push_back(one.reason + " " + one.source + " " + std::to_string(one.count));
    }
    return lines;
}

TEST(ReportLimiter, WritesABurstPerWindowAndSummarisesTheRestOnceItIsOver) {
    ReportLimiter limiter({3, 10s, 16});
    const auto start = Clock::now();
    int written = 0;
    for (int i = 0; i < 50; ++i) {
        written += limiter.Admit("refused", "10.0.0.7", start + i * 10ms) ? 1 : 0;
    }
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(limiter.TakeSuppressed(start + 9s).empty());
    ASSERT_TRUE(limiter.NextSummary());
    EXPECT_EQ(*limiter.NextSummary(), start + 10s);
    EXPECT_EQ(Lines(limiter.TakeSuppressed(start + 10s)),
              (std::vector<std::string>{"refused 10.0.0.7 47"}));
    EXPECT_TRUE(limiter.TakeSuppressed(start + 20s).empty());  // said once
    EXPECT_FALSE(limiter.NextSummary());
    // A new window writes again.
    EXPECT_TRUE(limiter.Admit("refused", "10.0.0.7", start + 11s));
}

TEST(ReportLimiter, KeepsReasonsAndSourcesApart) {
    ReportLimiter limiter({2, 10s, 16});
    const auto now = Clock::now();
    for (int i = 0; i < 20; ++i) {
        limiter.Admit("refused", "10.0.0.7", now);
    }
    // One source's flood silences neither another source nor another reason.
    EXPECT_TRUE(limiter.Admit("refused", "10.0.0.8", now));
    EXPECT_TRUE(limiter.Admit("silent", "10.0.0.7", now));
    EXPECT_EQ(Lines(limiter.TakeSuppressed(now, true)),
              (std::vector<std::string>{"refused 10.0.0.7 18"}));
}

TEST(ReportLimiter, AWindowOverIsSummarisedWhenItsSourceReportsAgain) {
    ReportLimiter limiter({1, 1s, 16});
    const auto now = Clock::now();
    limiter.Admit("refused", "a", now);
    limiter.Admit("refused", "a", now);
    EXPECT_TRUE(limiter.Admit("refused", "a", now + 2s));
    ASSERT_TRUE(limiter.NextSummary());
    EXPECT_LE(*limiter.NextSummary(), now + 2s);  // due at once
    EXPECT_EQ(Lines(limiter.TakeSuppressed(now + 2s)), (std::vector<std::string>{"refused a 1"}));
}

TEST(ReportLimiter, ManySourcesShareOneCountBeyondTheBound) {
    ReportLimiter limiter({1, 10s, 4});
    const auto now = Clock::now();
    int written = 0;
    for (int source = 0; source < 100; ++source) {
        for (int i = 0; i < 3; ++i) {
            written += limiter.Admit("refused", "10.0.1." + std::to_string(source), now) ? 1 : 0;
        }
    }
    // Four sources of their own, then all the others as one.
    EXPECT_EQ(written, 5);
    const auto held = limiter.TakeSuppressed(now, true);
    ASSERT_EQ(held.size(), 5u);
    std::size_t total = 0;
    for (const auto& one : held) {
        total += one.count;
    }
    EXPECT_EQ(total, 300u - 5u);
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const auto& one) {
        return one.source == ReportLimiter::kOtherSources;
    }));
}

}  // namespace
