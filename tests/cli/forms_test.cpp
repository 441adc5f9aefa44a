// How the tool shows what it gets, against real processes: the demo server,
// the tool as a program of its own (piped, or on a pseudo-terminal), and
// this test program as the client whose calls are watched, captured and
// replayed.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "capture_file.h"
#include "catalogue.h"
#include "cli.h"
#include "support/child_process.h"

namespace specdbi_cli {
namespace {

using namespace std::chrono_literals;
using specdbi_test::ChildProcess;

// What one run of the tool leaves behind. Tool fills it from a separate process and InProcess from
// a direct call of Run, so that a test reads the exit status and both texts in the same way
// whichever of them ran the command. The texts are whole and unsplit; HasLine and Lines cut them
// up where a test asks for single lines.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// The tool as a program, its output piped.
Result Tool(const std::vector<std::string>& args) {
    ChildProcess tool(SPECDBI_TOOL, args);
    const int status = tool.Stop(30s);
    // The end of the process and the end of its output are separate events. The support marks the
    // second with this line, and Output read before it could lack the last lines. The result is
    // not checked: after 5 seconds the test goes on with what has come.
    tool.WaitForLine("\x01 output ended", 5s);
    return {status, tool.Output(), tool.Errors()};
}

// The tool's commands in this process, for usage errors that need no server.
Result InProcess(std::vector<std::string> args) {
    // Run takes its arguments as main does, with the program's name at index 0: {"call",
    // "getTests"} becomes three entries. This has to come before the loop below, since the
    // insertion moves the strings.
    args.insert(args.begin(), "specdbi");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        // These pointers lead into the strings of args, so args must stay unchanged until Run has
        // returned.
        argv.push_back(arg.c_str());
    }
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status = Run(static_cast<int>(argv.size()), argv.data(), in, out, err);
    return {status, out.str(), err.str()};
}

// Splits at "\n" and drops the line ends. A final "\n" adds no empty line, so "a\nb\n" gives two
// lines, while "a\n\n" gives "a" and an empty one. An empty text gives no lines, which the counts
// in the tests rely on.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Compares whole lines, indentation included, where a search in the text would also find parts of
// longer lines. An empty `line` asks whether a blank line was printed.
bool HasLine(const std::string& text, const std::string& line) {
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Columns of UTF-8 characters.
std::size_t Columns(const std::string& line) {
    return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
        // In UTF-8 the bytes after a character's first have the top bits 10, and these are left
        // out of the count. "→" is the three bytes e2 86 92 and counts once. A character that a
        // terminal draws two columns wide counts once too.
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// The tool on a pseudo-terminal of `columns` columns: what it wrote there,
// its line ends as "\n".
std::string OnTerminal(const std::vector<std::string>& args, unsigned short columns) {
    int terminal = -1;
    int side = -1;
    winsize size{};
    // The size is set as the terminal is made, so the tool finds the wanted width from its first
    // look at it.
    size.ws_row = 50;
    size.ws_col = columns;
    if (::openpty(&terminal, &side, nullptr, nullptr, &size) != 0) {
        // The ASSERT macros return without a value and cannot stand in a function that returns a
        // string, so the failure is recorded here and an empty text goes back to the caller.
        ADD_FAILURE() << "no pseudo-terminal";
        return "";
    }
    // Copies of the arguments, because execv wants pointers to writable characters. The vector is
    // complete before the pointers are taken and must not grow after that.
    std::vector<std::string> all = {SPECDBI_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The argument list is ready before the fork, so the child has nothing left to allocate. It
    // first becomes the leader of a new session, without which it could not take `side` as its
    // controlling terminal, then puts `side` in place of its three standard streams. Status 127
    // stands for a failed execv.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(side, TIOCSCTTY, 0);
        ::dup2(side, STDIN_FILENO);
        ::dup2(side, STDOUT_FILENO);
        ::dup2(side, STDERR_FILENO);
        ::close(terminal);
        ::close(side);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(side);
    // With this process's copy of `side` closed, the tool holds the terminal's other end alone,
    // and its exit makes the read below fail. Were the copy still open, the loop would run to its
    // time limit.
    std::string text;
    // The limit is for the whole run of the tool, not for one read. After the loop the child is
    // killed and waited for whether it ended by itself or hung, so no zombie process remains.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{terminal, POLLIN, 0};
        // A timeout (0) and a failed poll (-1, as when a signal interrupts it) both lead back to
        // the check of the clock.
        if (::poll(&ready, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO once the tool has ended
        }
        // A read may end in the middle of a UTF-8 character. That does no harm, since the text is
        // looked at after the last piece has been added.
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A terminal by default writes "\n" as "\r\n". Without this step each line would end in "\r",
    // which Columns would count as one column more and the searches for "\n" followed by text
    // would trip over.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Ties a demo server process to a scope. The constructor returns when the server has said "ready"
// or 10 seconds have passed, and leaves the answer in `ready` for the test to assert, as a
// constructor cannot use ASSERT. The destructor waits for the process to end, so a later server in
// the same test can take over the name.
struct DemoServer {
    explicit DemoServer(const std::vector<std::string>& args = {}) : process(DEMO_SERVER, args) {
        ready = process.WaitForLine("ready", 10s);
    }
    ~DemoServer() { Stop(); }
    void Stop() {
        process.Kill(SIGTERM);
        process.Wait();
    }
    ChildProcess process;
    bool ready = false;
};

// Waits until `atLeast` watchers besides the one asking are attached.
bool WaitForWatchers(std::uint64_t atLeast) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Kept from one round to the next, so this function counts as one attached watcher throughout
    // and does not come and go in the figure it reads.
    std::unique_ptr<ipc2::Watcher> watcher;
    while (std::chrono::steady_clock::now() < until) {
        try {
            if (!watcher) {
                // With no server there yet this throws, and the empty handler below turns that
                // into another try 20 ms later.
                watcher = ipc2::Watcher::Attach("SPECDBI");
            }
            ipc2::WatchServerInfo info;
            if (!watcher->Info(info)) {
                // The connection no longer answers, so the next round attaches afresh.
                watcher.reset();
            } else if (info.watchers >= atLeast + 1) {
                // The count includes the watcher that asks. For WaitForWatchers(1) it must reach
                // 2: the tool's and this one.
                return true;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads the records that are whole at the moment, so it may be used on a file the tool is still
// writing. ReadHeader and ReadRecord return something true on failure; a file without a readable
// header therefore gives an empty list.
std::vector<CaptureRecord> RecordsOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    CaptureHeader header;
    std::vector<CaptureRecord> records;
    if (ReadHeader(in, header)) {
        return records;
    }
    for (;;) {
        CaptureRecord record;
        bool got = false;
        // Two ways to stop: an error, such as a record written in part, and a good read that got
        // nothing because the file has ended. Both keep the records read before.
        if (ReadRecord(in, record, got) || !got) {
            return records;
        }
        records.push_back(std::move(record));
    }
}

// Asks the condition before it looks at the clock, so the condition is tried at least once and one
// that holds already costs no wait. The 30 seconds are checked between tries and do not cut a slow
// condition short.
bool Eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The variable must be set for the test run, since a std::string cannot be made from the null
// pointer that getenv gives for a missing one. Captures and changed databases are written into
// this folder.
std::string Folder() {
    return std::getenv("IPC2_RUNTIME_DIR");
}

// The demo database with one item's and one test's name changed.
std::string ChangedDatabase() {
    std::ifstream original(SPECDBI_DEMO_DATABASE);
    sdb::Json database = sdb::Json::parse(original);
    for (sdb::Json& item : database["items"]) {
        if (item["service_mri"] == "1.1.1") {
            // Item 1.1.1 is the one SomeCalls asks for, so this change shows in one of its
            // replies. The loop goes by reference; with copies the database would stay as it was.
            item["name"] = "Changed";
        }
    }
    // The first test is also the first record of the reply to getTests(SCOPE_RD), where the replay
    // reports it as "[0].name". With the item above, exactly two of the replies of SomeCalls
    // change.
    database["tests"][0]["name"] = "Renamed";
    const std::string file = Folder() + "/changed.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its name is handed to a server.
    std::ofstream(file) << database.dump();
    return file;
}

// ---------------------------------------------------------------- call

struct FormCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> lines;    // each a whole line of the output
    std::vector<std::string> missing;  // no line is one of these
};

// One server answers every case, which works because the cases only read. Each runs the tool once
// and looks for whole lines, so the indentation of nested fields is tested along with their
// values. `missing` catches the forms that must not appear: a blank line for an empty text, or 1
// for true.
TEST(Forms, PrettyTextAndTableFormsOfTheDemoServersAnswers) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const std::vector<FormCase> cases = {
        {"a nested record, its optional record and a list of records",
         {"call", "getEiItemBySrvcMri", "1.1.1", "", "--format", "pretty"},
         {"name: \"Fuser temperature set point\"", "sds_edit_info:", "  scope: SCOPE_SERVICE",
          "ei_data_list: (1 record)", "  [0]", "    numeric_value:", "      min: \"150\"",
          "    enum_list: (none)"},
         {}},
        {"an empty text", {"call", "getServiceMri", "99", "--format", "pretty"}, {"\"\""}, {""}},
        {"an empty list",
         {"call", "getTreePart", "9.9.9", "", "SCOPE_RD", "--format", "pretty"},
         {"(0 records)"},
         {}},
        {"a boolean",
         {"call", "isTestImplemented", "10.3.20", "1.2.20", "--format", "pretty"},
         {"true"},
         {"1"}},
        {"a boolean field",
         {"call", "getEiItemBySrvcMri", "1.1.1", "", "--format=pretty"},
         {"  read_only: false"},
         {"  read_only: 0"}},
        {"fields picked, in their order",
         {"call", "getTests", "SCOPE_RD", "--fields", "name,id", "--format", "pretty"},
         {"[0]", "  name: \"Tray 1 paper present sensor\"", "  id: \"IT_TRAY1_PAPER\"", "[3]"},
         {"  scope: SCOPE_SERVICE"}},
        {"fields of the text form, apart by tabs",
         {"call", "getTests", "SCOPE_RD", "--fields", "id,scope"},
         {"IT_TRAY1_PAPER\tSCOPE_SERVICE", "AT_FUSER_TEMP\tSCOPE_RD"},
         {}},
        {"a table of a list of records",
         {"call", "getTests", "SCOPE_RD", "--format", "table", "--fields", "id,scope,name"},
         {"id              scope          name",
          "IT_TRAY1_PAPER  SCOPE_SERVICE  Tray 1 paper present sensor",
          "AT_FUSER_TEMP   SCOPE_RD       Fuser temperature sensor calibration"},
         {}},
        {"a table's empty text and empty list",
         {"call", "getTests", "SCOPE_RD", "--format", "table", "--fields", "old_id,possible_mris"},
         {"\"\"      (0 records)"},
         {}},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = Tool(c.args);
        // A failed call ends the test here, as its output would say nothing about the form. The
        // EXPECTs below go on, to show all the lines that are wrong.
        ASSERT_EQ(result.status, kSuccess) << result.err;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(HasLine(result.out, line)) << line << "\n" << result.out;
        }
        for (const std::string& line : c.missing) {
            EXPECT_FALSE(HasLine(result.out, line)) << line << "\n" << result.out;
        }
    }
    // --fields applies to the JSON form too.
    const Result json = Tool({"call", "getTests", "SCOPE_RD", "--fields", "id", "--json"});
    ASSERT_EQ(json.status, kSuccess) << json.err;
    const sdb::Json tests = sdb::Json::parse(json.out);
    ASSERT_EQ(tests.size(), 4u);
    // Compares the whole object, so a field that was not picked makes it fail as much as a wrong
    // id.
    EXPECT_EQ(tests[0], (sdb::Json{{"id", "IT_TRAY1_PAPER"}}));
}

// Piped, the text form stays what scripts read; on a terminal the pretty
// form is the default, and no line is longer than the terminal.
TEST(Forms, PipedTextByDefaultPrettyOnATerminalWithinItsWidth) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // Tool reads through a pipe, so the tool sees no terminal here and has to choose the text form
    // by itself. The comparison with --format text is byte for byte.
    const Result piped = Tool({"call", "getTests", "SCOPE_RD"});
    const Result text = Tool({"call", "getTests", "SCOPE_RD", "--format", "text"});
    ASSERT_EQ(piped.status, kSuccess) << piped.err;
    EXPECT_EQ(piped.out, text.out);
    EXPECT_EQ(Lines(piped.out).size(), 4u);  // a record a line

    struct Case {
        std::vector<std::string> args;
        unsigned short columns;
        std::string shows;  // a part of what it shows
    };
    // Each width brings out one behaviour. At 40 columns a long value goes on in a new line that
    // starts below the value, behind the 18 columns that "long_description: " takes. At 60 the
    // table leaves out fields that do not fit and says so.
    const std::vector<Case> cases = {
        {{"call", "getTests", "SCOPE_RD"}, 50, "\n[1]\n  technical_mri: \"10.2.30\"\n"},
        {{"call", "getEiItemBySrvcMri", "1.1.1", ""},
         40,
         "\nlong_description: \"Target temperature\n                  of the fuser roller\n"},
        {{"call", "getTests", "SCOPE_RD", "--format", "table"},
         60,
         " more fields not shown: --fields picks the ones to show)\n"},
        {{"call", "getServiceMri", "99"}, 80, "\"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " on " + std::to_string(c.columns) + " columns");
        const std::string shown = OnTerminal(c.args, c.columns);
        EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
        for (const std::string& line : Lines(shown)) {
            // Counts characters, not bytes: the size of a line with "…" or "→" in it would be
            // larger than the columns it fills.
            EXPECT_LE(Columns(line), c.columns) << line;
        }
    }
}

TEST(Forms, UsageErrorsNameTheNearest) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Where two names are equally near, both are listed: getTestz is one letter away from getTest
    // and from getTests. No case needs x.capture to exist, since the options are refused before
    // the file matters.
    const std::vector<Case> cases = {
        {{"call", "getTests", "SCOPE_RD", "--fields", "nme"},
         "specdbi: --fields: Test has no field nme; nearest: name (specdbi types Test lists "
         "them)\n"},
        {{"call", "getTests", "SCOPE_RD", "--format", "pretyy"},
         "specdbi: unknown format pretyy; nearest: pretty (--format takes text, pretty, json or "
         "table)\n"},
        {{"call", "--json", "--format", "text", "getTests", "SCOPE_RD"},
         "specdbi: --json and --format text ask for two forms\n"},
        {{"call", "getServiceMri", "1", "--fields", "id"},
         "specdbi: --fields picks fields of records; string is no record nor a list of them\n"},
        {{"call", "getTests", "SCOPE_RD", "--fields", "id,,name"},
         "specdbi: --fields takes field names separated by commas, not \"id,,name\"\n"},
        {{"monitor", "--operation", "getTestz"},
         "specdbi: unknown operation getTestz; nearest: getTest, getTests (specdbi ops lists "
         "them)\n"},
        {{"monitor", "--outcome", "faild"},
         "specdbi: unknown outcome faild; nearest: failed (--outcome takes answered, failed or "
         "lost)\n"},
        {{"inspect", "x.capture", "--fields", "nme"},
         "specdbi: --fields: no record has a field nme; nearest: name (specdbi types lists the "
         "records)\n"},
        {{"replay", "x.capture", "--format", "table"},
         "specdbi: replay prints text, pretty or json (--format), and the fields that differ\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result result = InProcess(c.args);
        EXPECT_EQ(result.status, kUsageError);
        // The whole error text is compared, with its line end, so a second message would fail the
        // case.
        EXPECT_EQ(result.err, c.error);
    }
}

// ---------------------------------------------------------------- captures

// The calls of one client: a query, a text, a boolean; then its releases.
void SomeCalls() {
    // Makes five calls: the root query of Connect, getServer and the three below. When the
    // function returns, the session and then the root are let go, which sends two releases. A
    // failed ASSERT leaves this function but not the test that called it.
    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    const auto session = root->getServer();
    ASSERT_TRUE(session);
    session->getEiItemBySrvcMri("1.1.1", "");
    session->getTests(sdb::SCOPE_RD);
    session->getServiceMri("99");
}

// Goes by the method id alone, for the two interfaces that SomeCalls uses, and does not look at
// the object the call was sent to.
bool IsRelease(const CaptureRecord& record) {
    return record.methodId == sdb::ISpecdbi::kReferenceCountId ||
           record.methodId == sdb::IServerSession::kReferenceCountId;
}

// Captures SomeCalls with its releases into `file`.
void CaptureSomeCalls(const std::string& file) {
    ChildProcess capture(SPECDBI_TOOL, {"capture", file});
    // The calls must wait until the capture is attached; calls made earlier would be missing from
    // the file.
    ASSERT_TRUE(WaitForWatchers(1)) << capture.Errors();
    SomeCalls();
    // Releases are one-way, so the return of SomeCalls does not mean that they have been recorded.
    // The file itself is read again until both are in it, the session's and the root's; a signal
    // sent earlier could leave them out.
    ASSERT_TRUE(Eventually([&] {
        const auto records = RecordsOf(file);
        return std::count_if(records.begin(), records.end(), IsRelease) >= 2;
    })) << capture.Errors();
    capture.Kill(SIGINT);
    ASSERT_EQ(capture.Wait(30s), kSuccess) << capture.Errors();
}

TEST(Inspect, PrintsACaptureAsMonitorDoes) {
    const std::string file = Folder() + "/inspected.capture";
    {
        DemoServer server;
        ASSERT_TRUE(server.ready) << server.process.Errors();
        CaptureSomeCalls(file);
    }
    // No server now: the file alone.
    const Result text = Tool({"inspect", file});
    ASSERT_EQ(text.status, kSuccess) << text.err;
    const auto lines = Lines(text.out);
    // Seven records are in the file, and four are printed: getServer and the three queries.
    ASSERT_EQ(lines.size(), 4u) << text.out;  // no root query, no release
    EXPECT_NE(lines[0].find("client \"\"  getServer() -> session "), std::string::npos);
    EXPECT_NE(lines[2].find("  getTests(SCOPE_RD) -> 4 records, "), std::string::npos);
    // The text form prints an empty text as nothing, hence the comma right after the arrow. The 4
    // bytes are the length that precedes a text. The pretty form further down shows the same reply
    // as "".
    EXPECT_NE(lines[3].find("  getServiceMri(\"99\") -> , 4 bytes  "), std::string::npos);
    EXPECT_NE(lines[3].find(" µs  answered"), std::string::npos);

    const Result json = Tool({"inspect", file, "--json", "--operation", "getTests"});
    ASSERT_EQ(json.status, kSuccess) << json.err;
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    const sdb::Json call = sdb::Json::parse(json.out);
    EXPECT_EQ(call["operation"], "getTests");
    EXPECT_EQ(call["arguments"], sdb::Json::array({"SCOPE_RD"}));
    EXPECT_EQ(call["result"].size(), 4u);

    const Result pretty =
        Tool({"inspect", file, "--format", "pretty", "--operation", "getServiceMri"});
    ASSERT_EQ(pretty.status, kSuccess) << pretty.err;
    EXPECT_NE(pretty.out.find("getServiceMri(\"99\") -> \"\", 4 bytes\n"), std::string::npos)
        << pretty.out;

    const Result none = Tool({"inspect", file, "--outcome", "lost"});
    EXPECT_EQ(none.status, kSuccess);
    // A filter that matches no record is no error: the status is success and the output is empty.
    EXPECT_EQ(none.out, "");
    const Result missing = Tool({"inspect", Folder() + "/none.capture"});
    EXPECT_EQ(missing.status, kBadInput);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST(Replay, ShowsTheFieldsThatDifferAndWhatItDidNotCompare) {
    const std::string file = Folder() + "/replayed.capture";
    {
        DemoServer server;
        ASSERT_TRUE(server.ready) << server.process.Errors();
        CaptureSomeCalls(file);
    }
    const auto records = RecordsOf(file);
    // The counts for the summary line are taken from the file, not written into the test.
    const auto releases = std::count_if(records.begin(), records.end(), IsRelease);
    // The first server ended with the block above, so this one can serve under the same name with
    // the changed database.
    DemoServer server({ChangedDatabase()});
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const Result text = Tool({"replay", file});
    EXPECT_EQ(text.status, kRepliesDiffer) << text.err;
    EXPECT_TRUE(HasLine(text.out, "getEiItemBySrvcMri(\"1.1.1\", \"\") differs")) << text.out;
    EXPECT_TRUE(HasLine(text.out, "  name: \"Fuser temperature set point\" → \"Changed\""))
        << text.out;
    EXPECT_TRUE(HasLine(text.out, "getTests(SCOPE_RD) differs")) << text.out;
    EXPECT_TRUE(HasLine(text.out, "  [0].name: \"Tray 1 paper present sensor\" → \"Renamed\""))
        << text.out;
    // Only the field that changed: neither whole record.
    EXPECT_EQ(text.out.find("FUS_TEMP_SET"), std::string::npos) << text.out;
    // Seven records with two releases among them give "5 calls: 3 equal, 2 differ (1 root query
    // among them); 2 not compared: 2 releases". The two that differ are the item and the list of
    // tests.
    EXPECT_NE(
        text.out.find(std::to_string(records.size() - releases) +
                      " calls: " + std::to_string(records.size() - releases - 2) +
                      " equal, 2 differ (1 root query among them); " + std::to_string(releases) +
                      " not compared: " + std::to_string(releases) +
                      " releases (one-way: no reply to compare)\n"),
        std::string::npos)
        << text.out;

    const Result json = Tool({"replay", file, "--json"});
    EXPECT_EQ(json.status, kRepliesDiffer);
    const sdb::Json summary = sdb::Json::parse(json.out);
    EXPECT_EQ(summary["not_compared"]["releases"], releases);
    EXPECT_EQ(summary["root_queries"], 1);
    ASSERT_EQ(summary["differences"].size(), 2u);
    // The differences keep the order of the calls: 0 is the item, 1 the list of tests. The values
    // are texts in their pretty form, so they carry quotes of their own.
    EXPECT_EQ(summary["differences"][1]["changes"],
              (sdb::Json::array({{{"path", "[0].name"},
                                  {"recorded", "\"Tray 1 paper present sensor\""},
                                  {"now", "\"Renamed\""}}})));
}

TEST(Capture, KeepsAnExistingFileWithoutForceAndEndsAtCountOrSeconds) {
    const std::string kept = Folder() + "/kept.capture";
    std::ofstream(kept) << "kept";
    // Refused before any server is asked: there is none.
    const Result refused = Tool({"capture", kept, "--seconds", "1"});
    EXPECT_EQ(refused.status, kBadInput);
    EXPECT_EQ(refused.err,
              "specdbi: cannot write " + kept + ": it exists (--force writes over it)\n");
    std::ifstream in(kept);
    // The old content is the proof that the refusal came before the file was opened for writing.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");

    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // Both given: the seconds end it when the calls do not come.
    const Result bySeconds =
        Tool({"capture", Folder() + "/seconds.capture", "--count", "1000", "--seconds", "0.5"});
    EXPECT_EQ(bySeconds.status, kSuccess) << bySeconds.err;
    // No client calls during the half second, so the count cannot be what ended it.
    EXPECT_NE(bySeconds.out.find("captured 0 calls"), std::string::npos) << bySeconds.out;
    // ... and the count when they do.
    ChildProcess byCount(SPECDBI_TOOL,
                         {"capture", kept, "--count", "2", "--seconds", "600", "--force"});
    ASSERT_TRUE(WaitForWatchers(1)) << byCount.Errors();
    // Makes more calls than the two that are asked for. The capture has to end at the second, and
    // the file must hold two records and not the rest.
    SomeCalls();
    ASSERT_EQ(byCount.Wait(30s), kSuccess) << byCount.Errors();
    EXPECT_NE(byCount.Output().find("captured 2 calls"), std::string::npos) << byCount.Output();
    EXPECT_EQ(RecordsOf(kept).size(), 2u);
}

// ---------------------------------------------------------------- stats, monitor

TEST(Stats, ShowsTheWatchersAndTheRuntimesCallsApart) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // Neither monitor has a limit, so both stay attached while the figures are read and are ended
    // by a signal at the end of the test.
    ChildProcess first(SPECDBI_TOOL, {"monitor"});
    ChildProcess second(SPECDBI_TOOL, {"monitor", "--json"});
    ASSERT_TRUE(WaitForWatchers(2));
    // The root and the session are held to the end of the test. They are the one connection that
    // the statistics report, and no release is sent that would appear among the operations.
    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    const auto session = root->registerClient("ticket-42");
    ASSERT_TRUE(session);
    session->getServiceMri("99");

    // The watcher that waited has gone once the server has seen it close.
    Result text;
    // Each try runs the tool again and overwrites `text`, so the checks below read the output of
    // the last try.
    EXPECT_TRUE(Eventually([&] {
        text = Tool({"stats"});
        return text.out.find(": 1 connections now, ") != std::string::npos &&
               text.out.find("; 2 watchers attached besides this one\n") != std::string::npos;
    })) << text.out
        << text.err;
    const std::size_t apart =
        text.out.find("\nnot of the interface: root queries, releases and unknown methods\n");
    ASSERT_NE(apart, std::string::npos) << text.out;
    // A name that is not found gives npos, the largest value, so these comparisons also fail when
    // the operation is missing.
    EXPECT_LT(text.out.find("\ngetServiceMri "), apart) << text.out;
    EXPECT_LT(text.out.find("\nregisterClient "), apart) << text.out;
    EXPECT_GT(text.out.find("\nrootquery "), apart) << text.out;
    EXPECT_NE(text.out.find("  client \"ticket-42\"  since "), std::string::npos) << text.out;

    const Result json = Tool({"stats", "--json"});
    ASSERT_EQ(json.status, kSuccess) << json.err;
    const sdb::Json stats = sdb::Json::parse(json.out);
    EXPECT_EQ(stats["watchers"], 2);
    for (const sdb::Json& op : stats["operations"]) {
        EXPECT_EQ(op["runtime"], op["operation"] == "rootquery") << op;
    }
    first.Kill(SIGTERM);
    second.Kill(SIGTERM);
}

TEST(Monitor, FollowsItsServerAcrossARestart) {
    // Held by pointer, so that the server can be ended and started again in the middle of the
    // test.
    auto server = std::make_unique<DemoServer>();
    ASSERT_TRUE(server->ready) << server->process.Errors();
    ChildProcess monitor(SPECDBI_TOOL, {"monitor", "--follow", "--json", "--operation",
                                        "getServiceMri", "--count", "2"});
    ASSERT_TRUE(WaitForWatchers(1)) << monitor.Errors();
    EXPECT_EQ(Tool({"call", "getServiceMri", "1"}).status, kSuccess);
    // The first call must have been printed before the server ends, or it could be lost with it
    // and the count of 2 would not be reached.
    ASSERT_TRUE(monitor.WaitForLine("\"operation\":\"getServiceMri\"", 30s)) << monitor.Errors();
    server.reset();
    ASSERT_TRUE(monitor.WaitForLine("{\"event\":\"waiting\"", 30s)) << monitor.Output();
    server = std::make_unique<DemoServer>();
    ASSERT_TRUE(server->ready) << server->process.Errors();
    // The second call has to wait for this line. Made while the monitor is still detached, it
    // would go unseen.
    ASSERT_TRUE(monitor.WaitForLine("{\"event\":\"attached\"", 30s)) << monitor.Output();
    EXPECT_EQ(Tool({"call", "getServiceMri", "2"}).status, kSuccess);
    EXPECT_EQ(monitor.Wait(30s), kSuccess) << monitor.Errors();
    const std::string out = monitor.Output();
    // The two calls differ in their argument, which shows that one came from before the restart
    // and the other from after it.
    EXPECT_NE(out.find("\"arguments\":[\"1\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"arguments\":[\"2\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"event\":\"lost\""), std::string::npos) << out;
}

}  // namespace
}  // namespace specdbi_cli
