// The trace service: formatting, the level switch, captures and the stderr line.

#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VemtraceFormat, AppliesArgumentsOfAnyLength) {
    const std::string longText(5000, 'x');  // beyond any fixed-size buffer
    struct Case {
        std::uint32_t handle;
        std::string expected;
    };
    const Case cases[] = {
        {vem_trc_msg("%s", "100% sure %d %s"), "100% sure %d %s"},  // no re-expansion
        {vem_trc_msg("a%db%sc", 42, "z"), "a42bzc"},
        {vem_trc_msg("%s|%s", longText.c_str(), longText.c_str()), longText + "|" + longText},
        {vem_trc_msg(nullptr), ""},
        {vem_sds_fatal(1, 2, "%s", "fatal % text"), "fatal % text"},
        {vem_sds_fatal(1, 2, "%6.2f", 2.5), "  2.50"},
    };
    vemtrace::Capture capture;
    for (const Case& c : cases) {
        vem_trc_log("unit", 1, "f", "C", c.handle);
    }
    const auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].message, cases[i].expected) << "case " << i;
    }
}

TEST(VemtraceLevel, EnablesExactlyOneToLevel) {
    vemtrace::SetLevel(0);
    EXPECT_EQ(trace_enabled(1), 0);
    EXPECT_EQ(trace_enabled(0), 0);
    vemtrace::SetLevel(2);
    EXPECT_EQ(trace_enabled(0), 0);
    EXPECT_EQ(trace_enabled(-1), 0);
    EXPECT_NE(trace_enabled(1), 0);
    EXPECT_NE(trace_enabled(2), 0);
    EXPECT_EQ(trace_enabled(3), 0);
    vemtrace::SetLevel(0);
    EXPECT_EQ(trace_enabled(2), 0);
}

TEST(VemtraceCapture, RecordsEveryField) {
    vemtrace::Capture capture;
    vem_sds_log("unitA", 17, "ns::C::f", "SPECDBI", vem_sds_fatal(1, 11504, "bad %d", 7));
    vem_trc_log("unitB", 3, "ns::g", "COMP", vem_trc_msg("%s", "hello"));
    // A fatal-built message logged as a trace is a trace: kind and code 0.
    vem_trc_log("unitC", 4, "h", "X", vem_sds_fatal(5, 6, "m"));
    vem_sds_log(nullptr, 0, nullptr, nullptr, 0xFFFFFFF0u);  // unknown handle, null texts

    const auto e = capture.Entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[0].fatal);
    EXPECT_EQ(e[0].kind, 1);
    EXPECT_EQ(e[0].code, 11504);
    EXPECT_EQ(e[0].message, "bad 7");
    EXPECT_EQ(e[0].unit, "unitA");
    EXPECT_EQ(e[0].line, 17);
    EXPECT_EQ(e[0].function, "ns::C::f");
    EXPECT_EQ(e[0].component, "SPECDBI");
    EXPECT_EQ(e[0].format, "bad %d");

    EXPECT_FALSE(e[1].fatal);
    EXPECT_EQ(e[1].kind, 0);
    EXPECT_EQ(e[1].code, 0);
    EXPECT_EQ(e[1].message, "hello");
    EXPECT_EQ(e[1].unit, "unitB");
    EXPECT_EQ(e[1].line, 3);
    EXPECT_EQ(e[1].function, "ns::g");
    EXPECT_EQ(e[1].component, "COMP");
    EXPECT_EQ(e[1].format, "%s");

    EXPECT_FALSE(e[2].fatal);
    EXPECT_EQ(e[2].kind, 0);
    EXPECT_EQ(e[2].code, 0);

    EXPECT_TRUE(e[3].fatal);
    EXPECT_EQ(e[3].message, "");
    EXPECT_EQ(e[3].unit, "");
    EXPECT_EQ(e[3].function, "");
    EXPECT_EQ(e[3].format, "");
}

TEST(VemtraceCapture, HandleIsConsumedByItsLog) {
    vemtrace::Capture capture;
    const std::uint32_t handle = vem_trc_msg("%s", "once");
    vem_trc_log("u", 1, "f", "C", handle);
    vem_trc_log("u", 1, "f", "C", handle);
    const auto e = capture.Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, "once");
    EXPECT_EQ(e[1].message, "");
}

TEST(VemtraceCapture, InnermostLiveCaptureRecords) {
    vemtrace::Capture outer;
    vem_trc_log("u", 1, "f", "C", vem_trc_msg("%s", "first"));
    {
        vemtrace::Capture inner;
        vem_trc_log("u", 2, "f", "C", vem_trc_msg("%s", "second"));
        ASSERT_EQ(inner.Entries().size(), 1u);
        EXPECT_EQ(inner.Entries()[0].message, "second");
    }
    vem_trc_log("u", 3, "f", "C", vem_trc_msg("%s", "third"));
    const auto e = outer.Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, "first");
    EXPECT_EQ(e[1].message, "third");
}

TEST(VemtraceCapture, RecordsFromManyThreads) {
    vemtrace::Capture capture;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                vem_sds_log("u", i, "f", "C", vem_sds_fatal(t, i, "%d:%d", t, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto e = capture.Entries();
    ASSERT_EQ(e.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& entry : e) {  // each message stayed with its own handle
        EXPECT_EQ(entry.message, std::to_string(entry.kind) + ":" + std::to_string(entry.code));
    }
}

TEST(VemtraceStderr, OneLinePerEntryWithoutCapture) {
    testing::internal::CaptureStderr();
    vem_sds_log("specdbistub", 12, "ns::S::Receive", "SPECDBI",
                vem_sds_fatal(1, 11504, "%s", "Unsupported method"));
    vem_trc_log("specdbiconnector", 5, "ns::Connect", "SPECDBI", vem_trc_msg("%s", ""));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "[SPECDBI] FATAL 1/11504 specdbistub:12 ns::S::Receive: Unsupported method\n"
              "[SPECDBI] TRACE specdbiconnector:5 ns::Connect: \n");
}

// A peer's text with line breaks must not start lines of its own, where it
// could pass for another entry; a capture still gets the text as it was.
TEST(VemtraceStderr, ControlBytesInArgumentsAreEscaped) {
    const std::string hostile = "1.2.0)\n[SPECDBI] FATAL 1/11504 forged\r\t\x01 a\\b";
    testing::internal::CaptureStderr();
    vem_sds_log("specdbiconnector", 9, "ns::Connect", "SPECDBI",
                vem_sds_fatal(1, 11504, "version (%s", hostile.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SPECDBI] FATAL 1/11504 specdbiconnector:9 ns::Connect: version (1.2.0)\\n"
              "[SPECDBI] FATAL 1/11504 forged\\r\\t\\x01 a\\\\b\n");

    vemtrace::Capture capture;
    vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 11504, "%s", hostile.c_str()));
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].message, hostile);
}

TEST(VemtraceStderr, NothingPrintedWhileCaptured) {
    testing::internal::CaptureStderr();
    {
        vemtrace::Capture capture;
        vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 1, "%s", "quiet"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
