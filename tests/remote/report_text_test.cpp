// Text from a caller or a peer in the library's reports: the trace service
// receives it as it was given (only a NUL, which a terminated text cannot
// carry, as \x00), and the one writer that puts it on a terminal, the trace
// service's standard-error line, escapes it there once.

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace remote_test {
namespace {

struct TextCase {
    const char* name;
    std::string text;
    std::string received;  // what the trace service gets
    std::string printed;   // what its standard-error line shows
};

const TextCase kTexts[] = {
    {"line break", "RD\n[SPECDBI] FATAL 1/11504 forged", "RD\n[SPECDBI] FATAL 1/11504 forged",
     "RD\\n[SPECDBI] FATAL 1/11504 forged"},
    {"tab", "RD\tML", "RD\tML", "RD\\tML"},
    {"backslash", "RD\\n", "RD\\n", "RD\\\\n"},
    {"NUL", std::string("RD\0ML", 5), "RD\\x00ML", "RD\\\\x00ML"},
    {"Latin-1 byte", "caf\xe9", "caf\xe9", "caf\\xe9"},
    {"UTF-8 character", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
};

// A report that takes a caller's or a peer's text: the function it names, and
// its message around the text.
struct Reporter {
    const char* name;
    const char* unit;
    const char* function;
    std::string before;
    std::string after;
    std::function<void(const std::string& text)> make;
};

void ConnectToServerOfVersion(const std::string& version) {
    TestBrokers server;
    server.broker->rootVersion = version;
    RegisteredServer registered(std::make_shared<FixedRoot>(nullptr), server.brokers);
    ASSERT_NE(specdbi::ISpecdbi::Connect(), nullptr);
}

const Reporter kReporters[] = {
    {"FromString", "specdbi_tostring", "trevik::iface::specdbi::FromString",
     "Value is not a Scope: ", "",
     [](const std::string& text) { specdbi::FromString<specdbi::Scope>(text); }},
    {"operator>>", "specdbi_tostring", "trevik::iface::specdbi::FromString",
     "Value is not a Scope: ", "",
     [](const std::string& text) {
         std::istringstream in(text);
         specdbi::Scope scope = specdbi::SCOPE_RD;
         in >> scope;
     }},
    {"version mismatch", "specdbiconnector", "trevik::iface::specdbi::ISpecdbiConnector::Connect",
     "Server version differs from client version (", " != 1.2.0)", ConnectToServerOfVersion},
};

// The lines of `out` that this library's reports wrote; the runtime's own
// lines, if any, are not the subject here.
std::vector<std::string> OwnLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[SPECDBI] ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ReportText, ReachesTheTraceServiceAsGivenAndIsEscapedOnceOnStandardError) {
    for (const Reporter& reporter : kReporters) {
        for (const TextCase& c : kTexts) {
            SCOPED_TRACE(std::string(reporter.name) + ", " + c.name);
            {
                vemtrace::Capture capture;
                reporter.make(c.text);
                const auto fatals = OwnFatals(capture);
                ASSERT_EQ(fatals.size(), 1u);
                EXPECT_EQ(fatals[0].message, reporter.before + c.received + reporter.after);
                EXPECT_EQ(fatals[0].unit, reporter.unit);
                EXPECT_EQ(fatals[0].function, reporter.function);
            }

            testing::internal::CaptureStderr();
            reporter.make(c.text);
            const auto lines = OwnLines(testing::internal::GetCapturedStderr());
            ASSERT_EQ(lines.size(), 1u);
            const std::string start = std::string("[SPECDBI] FATAL 1/11504 ") + reporter.unit + ":";
            const std::string end = std::string(" ") + reporter.function + ": " + reporter.before +
                                    c.printed + reporter.after;
            EXPECT_EQ(lines[0].substr(0, start.size()), start);
            ASSERT_GE(lines[0].size(), end.size());
            EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
        }
    }
}

}  // namespace
}  // namespace remote_test
