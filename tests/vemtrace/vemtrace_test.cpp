// The trace service: formatting, the level switch, captures and the stderr line.

#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A message is built first by vem_trc_msg or vem_sds_fatal, which return a handle, and a log call
// then turns that handle into an entry. The entry goes to the innermost live Capture, else to the
// sink, else to stderr as one escaped line, and the tests check each of these routes. Warn takes
// its format and arguments directly and needs no handle. Level, sink and environment settings
// outlast a single test, so a test that changes them has to put them back, or later tests see
// different output.
TEST(VemtraceFormat, AppliesArgumentsOfAnyLength) {
    const std::string longText(5000, 'x');  // beyond any fixed-size buffer
    struct Case {
        std::uint32_t handle;
        std::string expected;
    };
    // All six messages are built before the first is logged, so several handles are pending at
    // once and each must keep its own text. A percent sign that arrives through an argument stays
    // literal, a null format gives an empty message, and %6.2f pads 2.50 with two blanks to six
    // characters.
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
    // This has to stop the test on a mismatch, because the loop below indexes cases by the number
    // of entries.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].message, cases[i].expected) << "case " << i;
    }
}

// A level n counts as enabled when 1 <= n <= the set level. With 2 set, 1 and 2 are on while -1, 0
// and 3 are off, so 0 and negative levels stay off whatever is set.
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
    // Kind 1 and code 11504 travel with the handle from vem_sds_fatal, while unit, line, function
    // and component come from the log call.
    vem_sds_log("unitA", 17, "ns::C::f", "SPECDBI", vem_sds_fatal(1, 11504, "bad %d", 7));
    vem_trc_log("unitB", 3, "ns::g", "COMP", vem_trc_msg("%s", "hello"));
    // A fatal-built message logged as a trace is a trace: kind and code 0.
    vem_trc_log("unitC", 4, "h", "X", vem_sds_fatal(5, 6, "m"));
    // A handle that matches no message still yields an entry, and the null texts are stored as
    // empty strings, so a bad call shows up as a blank report and is not dropped.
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
    // The entry keeps the unexpanded format beside the finished message: "bad %d" here, "bad 7"
    // above.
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

// A warning is its own severity: recorded as neither fatal nor trace, with
// kind and code 0, and never marked on the other two.
TEST(VemtraceCapture, RecordsAWarningApartFromFatalReportsAndTraces) {
    vemtrace::SetLevel(0);  // a warning needs no trace level
    vemtrace::Capture capture;
    vemtrace::Warn("ipc2", 42, "ns::Accept", "IPC2", "Refused %s: %d", "uid 7", 3);
    // Even with each text and the format null, the warning is recorded, with empty strings in
    // their place.
    vemtrace::Warn(nullptr, 0, nullptr, nullptr, nullptr);
    vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 2, "%s", "fatal"));
    // The level is 0 here, yet this trace is recorded: vem_trc_log does not consult the level
    // itself, so filtering is up to callers that ask trace_enabled first.
    vem_trc_log("u", 2, "f", "C", vem_trc_msg("%s", "trace"));

    const auto e = capture.Entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[0].warning);
    EXPECT_FALSE(e[0].fatal);
    EXPECT_EQ(e[0].kind, 0);
    EXPECT_EQ(e[0].code, 0);
    EXPECT_EQ(e[0].message, "Refused uid 7: 3");
    EXPECT_EQ(e[0].unit, "ipc2");
    EXPECT_EQ(e[0].line, 42);
    EXPECT_EQ(e[0].function, "ns::Accept");
    EXPECT_EQ(e[0].component, "IPC2");
    EXPECT_EQ(e[0].format, "Refused %s: %d");

    EXPECT_TRUE(e[1].warning);
    EXPECT_EQ(e[1].message, "");
    EXPECT_EQ(e[1].unit, "");
    EXPECT_EQ(e[1].format, "");

    EXPECT_FALSE(e[2].warning);
    EXPECT_TRUE(e[2].fatal);
    EXPECT_FALSE(e[3].warning);
    EXPECT_FALSE(e[3].fatal);
}

// The first log takes the message out of storage. Logging the same handle again behaves like an
// unknown one: an entry is made, but its message is empty.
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

// Captures nest like a stack. While the inner one lives it takes the entries alone, and when its
// scope ends the outer one resumes, so outer holds "first" and "third" but not "second".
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
        // The thread number is captured by value, since the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Kind and code repeat the two numbers in the text, so a mixed-up handle is
                // detectable: thread 3 at step 41 must give kind 3, code 41 and "3:41".
                vem_sds_log("u", i, "f", "C", vem_sds_fatal(t, i, "%d:%d", t, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read only after the joins, when all 8 * 200 = 1600 entries have been made.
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
    // A fatal line carries kind/code after its severity, and a trace line has none. An empty
    // message still leaves the colon and blank before the line end.
    EXPECT_EQ(out,
              "[SPECDBI] FATAL 1/11504 specdbistub:12 ns::S::Receive: Unsupported method\n"
              "[SPECDBI] TRACE specdbiconnector:5 ns::Connect: \n");
}

// A warning prints whatever the trace level, one line, escaped like the rest.
TEST(VemtraceStderr, AWarningIsOneLineOfItsOwnSeverityAtEveryLevel) {
    for (const int level : {0, 2}) {
        vemtrace::SetLevel(level);
        testing::internal::CaptureStderr();
        // The argument holds a real line break followed by a plausible line start. It must come
        // out as a backslash and an n, leaving one line end in the output.
        vemtrace::Warn("ipc2", 17, "ns::Accept", "IPC2", "Refused the client %s", "x\n[IPC2] y");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[IPC2] WARNING ipc2:17 ns::Accept: Refused the client x\\n[IPC2] y\n")
            << "level " << level;
    }
    vemtrace::SetLevel(0);
}

// A peer's text with line breaks must not start lines of its own, where it
// could pass for another entry; a capture still gets the text as it was.
TEST(VemtraceStderr, ControlBytesInArgumentsAreEscaped) {
    // The blank after \x01 ends the hex escape, which would otherwise take in the following a. The
    // text also holds a real backslash, which must print doubled so that it can't be confused with
    // an escape.
    const std::string hostile = "1.2.0)\n[SPECDBI] FATAL 1/11504 forged\r\t\x01 a\\b";
    testing::internal::CaptureStderr();
    vem_sds_log("specdbiconnector", 9, "ns::Connect", "SPECDBI",
                vem_sds_fatal(1, 11504, "version (%s", hostile.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SPECDBI] FATAL 1/11504 specdbiconnector:9 ns::Connect: version (1.2.0)\\n"
              "[SPECDBI] FATAL 1/11504 forged\\r\\t\\x01 a\\\\b\n");

    // The capture starts only after the stderr half is done, because a live capture would have
    // kept that entry from being printed.
    vemtrace::Capture capture;
    vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 11504, "%s", hostile.c_str()));
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].message, hostile);
}

// Bytes above 0x7f print as they are only as part of a printable UTF-8
// character; a stray byte of another encoding, a malformed or overlong
// sequence and an encoded C1 control (which some terminals obey) show as
// escapes, each byte once.
TEST(VemtraceStderr, BytesAboveAsciiPrintOnlyAsPrintableUtf8) {
    // Each pair is the text logged and the text expected. The first row has characters of two,
    // three and four bytes that pass unchanged. In "\xc3(" only the lead byte is escaped, and the
    // parenthesis after it prints normally. DEL (0x7f) is escaped too, although it is ASCII.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
        {"caf\xe9", "caf\\xe9"},                       // Latin-1
        {"\x9b[2J", "\\x9b[2J"},                       // a raw C1 control
        {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},              // the same, encoded
        {"\xc3", "\\xc3"},                             // cut short at the end
        {"\xc3(", "\\xc3("},                           // cut short by another byte
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\x7f\xff", "\\x7f\\xff"},
    };
    for (const auto& [text, shown] : cases) {
        testing::internal::CaptureStderr();
        vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 2, "%s", text.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[C] FATAL 1/2 u:1 f: " + shown + "\n")
            << shown;
    }
}

// The capture ends before stderr is read, so this also shows that its destructor prints nothing of
// what it held.
TEST(VemtraceStderr, NothingPrintedWhileCaptured) {
    testing::internal::CaptureStderr();
    {
        vemtrace::Capture capture;
        vem_sds_log("u", 1, "f", "C", vem_sds_fatal(1, 1, "%s", "quiet"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Control by the environment and by the host
// --------------------------------------------------

// Sets or unsets one variable for the test's span and rereads the environment
// afterwards, so that no test leaves its settings to the next.
class ScopedEnvironment {
  public:
    // Only the variable changes here. The test must call ReadEnvironment itself for the value to
    // take effect, which lets it choose whether to do so inside a stderr capture. A null value
    // unsets the variable, while "" sets it to empty.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) {
            // The text is copied because the pointer from getenv may no longer be valid once
            // setenv has run.
            before_ = before;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
        // This must follow the restoring above, or the test's own value would be read in again.
        vemtrace::ReadEnvironment();
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // No value means the variable was unset before, which is restored differently from one that
    // was set but empty.
    std::optional<std::string> before_;
};

TEST(VemtraceEnvironment, LevelComesFromTheEnvironmentAndSetLevelStillWins) {
    vemtrace::SetLevel(0);
    {
        ScopedEnvironment level("VEMTRACE_LEVEL", "3");
        vemtrace::ReadEnvironment();
        EXPECT_NE(trace_enabled(3), 0);
        EXPECT_EQ(trace_enabled(4), 0);
        // The variable still says 3, but a later SetLevel replaces what was read from it, so level
        // 2 is off.
        vemtrace::SetLevel(1);
        EXPECT_EQ(trace_enabled(2), 0);
    }
    // Rereading the environment leaves the level alone when the variable is empty or unset, so the
    // end of the scope above can't be relied on to bring it back to 0.
    vemtrace::SetLevel(0);
}

TEST(VemtraceEnvironment, LevelThatIsNoNumberIsRefusedWithOneLine) {
    // The values are a word, a number with trailing text (not taken as 2), an empty string and a
    // number too large for a 32-bit int.
    for (const char* bad : {"two", "2x", "", "99999999999"}) {
        SCOPED_TRACE(bad);
        // A level other than 0 is set first, so that the check below can tell "left as it was"
        // from "reset to 0".
        vemtrace::SetLevel(2);
        ScopedEnvironment level("VEMTRACE_LEVEL", bad);
        testing::internal::CaptureStderr();
        vemtrace::ReadEnvironment();
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace_enabled(2), 0);  // left as it was
        // An empty variable counts as unset: nothing to complain about.
        EXPECT_EQ(out.empty(), *bad == '\0') << out;
    }
    vemtrace::SetLevel(0);
}

// "2026-12-24T07:02:09.123Z 4711 [C] TRACE u:1 f: m"
TEST(VemtraceEnvironment, StampPutsTimeAndThreadBeforeEachStderrLine) {
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    const std::string thread = R"(\d+ )";
    // The order of the words in the variable does not matter, and an unknown word adds no prefix.
    const std::pair<const char*, std::string> cases[] = {
        {"time", time},
        {"thread", thread},
        {"time,thread", time + thread},
        {"thread,time", time + thread},  // always in this order
        {"", ""},
        {"colour", ""},
    };
    for (const auto& [stamp, prefix] : cases) {
        SCOPED_TRACE(stamp);
        ScopedEnvironment variable("VEMTRACE_STAMP", stamp);
        // Read before stderr is captured, so that anything printed about the value stays out of
        // the line compared below.
        vemtrace::ReadEnvironment();
        testing::internal::CaptureStderr();
        vem_trc_log("u", 1, "f", "C", vem_trc_msg("%s", "m"));
        const std::string out = testing::internal::GetCapturedStderr();
        // The whole output has to match, so with an empty prefix any unexpected stamp fails the
        // test.
        EXPECT_TRUE(std::regex_match(out, std::regex(prefix + R"(\[C\] TRACE u:1 f: m\n)"))) << out;
    }
}

TEST(VemtraceSink, ReceivesEveryEntryInsteadOfStderrUntilRemoved) {
    std::vector<vemtrace::Entry> seen;
    // The sink refers to a local vector, so it must be removed before the test returns.
    vemtrace::SetSink([&seen](const vemtrace::Entry& entry) { seen.push_back(entry); });
    testing::internal::CaptureStderr();
    vem_sds_log("specdbiproxy", 7, "ns::P::op", "SPECDBI", vem_sds_fatal(1, 11504, "%s", "lost"));
    vem_trc_log("u", 1, "f", "C", vem_trc_msg("%s", ""));
    vemtrace::Warn("u", 3, "f", "C", "%s", "refused");
    vemtrace::SetSink(nullptr);
    // With the sink gone, this entry falls back to stderr and is the only one printed; the three
    // before it reached the sink alone.
    vem_trc_log("u", 2, "f", "C", vem_trc_msg("%s", "after"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[C] TRACE u:2 f: after\n");

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].fatal);
    EXPECT_EQ(seen[0].kind, 1);
    EXPECT_EQ(seen[0].code, 11504);
    EXPECT_EQ(seen[0].message, "lost");
    EXPECT_EQ(seen[0].unit, "specdbiproxy");
    EXPECT_EQ(seen[0].line, 7);
    EXPECT_EQ(seen[0].function, "ns::P::op");
    EXPECT_EQ(seen[0].component, "SPECDBI");
    EXPECT_FALSE(seen[1].fatal);
    EXPECT_EQ(seen[1].message, "");
    EXPECT_TRUE(seen[2].warning);
    EXPECT_FALSE(seen[2].fatal);
    EXPECT_EQ(seen[2].message, "refused");
}

// With both a capture and a sink in place, the capture takes the entry and the sink is not called
// at all.
TEST(VemtraceSink, CaptureStillComesFirst) {
    int calls = 0;
    vemtrace::SetSink([&calls](const vemtrace::Entry&) { ++calls; });
    {
        vemtrace::Capture capture;
        vem_trc_log("u", 1, "f", "C", vem_trc_msg("%s", "m"));
        EXPECT_EQ(capture.Entries().size(), 1u);
    }
    vemtrace::SetSink(nullptr);
    EXPECT_EQ(calls, 0);
}

// A sink that traces (say, a logging library reporting its own failure) would
// otherwise call itself without end.
TEST(VemtraceSink, EntryMadeInsideTheSinkGoesToStderr) {
    int calls = 0;
    vemtrace::SetSink([&calls](const vemtrace::Entry&) {
        ++calls;
        // Logged while the sink is running, this entry bypasses it and is printed. The outer entry
        // went to the sink, so stderr shows only the inner line and the count stays at 1.
        vem_trc_log("sink", 1, "f", "C", vem_trc_msg("%s", "from the sink"));
    });
    testing::internal::CaptureStderr();
    vem_trc_log("u", 1, "f", "C", vem_trc_msg("%s", "m"));
    vemtrace::SetSink(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[C] TRACE sink:1 f: from the sink\n");
    EXPECT_EQ(calls, 1);
}

TEST(VemtraceSink, ServesManyThreadsWhileBeingReplaced) {
    std::atomic<int> calls{0};
    // Each copy of this function object counts into the same atomic, so the total does not depend
    // on which sink object served an entry.
    const auto count = [&calls](const vemtrace::Entry&) { calls.fetch_add(1); };
    vemtrace::SetSink(count);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kPerThread; ++i) {
                vem_trc_log("u", i, "f", "C", vem_trc_msg("%d", i));
            }
        });
    }
    // One sink replaces another with no null between them. A gap would send entries to stderr and
    // leave the total short.
    for (int i = 0; i < 50; ++i) {
        vemtrace::SetSink(count);  // each time a new sink object
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Removed only after the joins, so all 4 * 200 = 800 entries find a sink. The exact total
    // shows that no replacement lost an entry or delivered it twice.
    vemtrace::SetSink(nullptr);
    EXPECT_EQ(calls.load(), kThreads * kPerThread);
}

}  // namespace
