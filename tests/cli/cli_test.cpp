// The specdbi tool: each command's output and exit status, as tables of cases.
// ops, types, encode and decode run in this process; call runs the program
// against the demo server process (and a test server that can be slow, fail
// or be killed in the middle of a call).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "catalogue.h"
#include "cli.h"
#include "specdb_server/database.h"
#include "specdb_server/server.h"
#include "stats_table.h"
#include "support/child_process.h"

namespace specdbi_cli {
namespace {

using namespace std::chrono_literals;
using specdbi_test::ChildProcess;
namespace sdb = trevik::iface::specdbi;

// What one run of the tool leaves behind. RunHere and RunProgram both give this form, so Check can
// judge an in-process run and a real child process by the same rules. The helpers fill it by
// position, and `out` and `err` have the same type, so swapping them would still compile.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Calls the tool's Run directly, with string streams in place of the standard ones. This lets a
// case feed standard input and skips starting a process. argv[0] is the program's name, as a real
// command line would have it, so the case's arguments start at index 1.
Result RunHere(const std::vector<std::string>& args, const std::string& input) {
    std::vector<const char*> argv{"specdbi"};
    // By reference, because argv keeps bare pointers into these strings. A copy made per turn of
    // the loop would be gone by the time Run reads them.
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // The stream takes the string with its full length, so input holding NUL bytes, as raw wire
    // bytes may, arrives whole.
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = Run(static_cast<int>(argv.size()), argv.data(), in, out, err);
    return {status, out.str(), err.str()};
}

// Both streams are read by threads of their own, which may still be at work
// when the program has ended: waits for the end of its output, and for the
// line that a failure ends with.
Result Finished(ChildProcess& tool, int status) {
    // The tool prints no such line, so this wait serves just to let the reader reach the end of
    // the output. Its result is ignored for that reason: not finding the line is the normal
    // outcome.
    tool.WaitForLine("\x01 output ended", 5s);
    // A successful run is expected to leave standard error empty, so there would be no newline to
    // wait for. After a failure the error line may arrive later than the exit status, and without
    // this wait the test could see an empty or half-read message.
    if (status != kSuccess) {
        tool.WaitForError("\n", 5s);
    }
    return {status, tool.Output(), tool.Errors()};
}

// Runs the built program as a child process, for what needs a real connection or real command-line
// limits. Stop is an argument of Finished, so it has returned its status before Finished starts
// collecting output. There is no way to pass standard input here, so a case's `input` has to be
// empty when it runs this way.
Result RunProgram(const std::vector<std::string>& args) {
    ChildProcess tool(SPECDBI_TOOL, args);
    return Finished(tool, tool.Stop(10s));
}

// A failure is one line on standard error, starting "specdbi: ".
void ExpectOneErrorLine(const Result& result, const std::string& part) {
    // rfind with position 0 can match at the very start or nowhere, which makes it a prefix test
    // that doesn't search the rest of the text.
    EXPECT_EQ(result.err.rfind("specdbi: ", 0), 0u) << result.err;
    // The first newline must also be the last character, which rules out both a second line and an
    // unfinished one. With empty text both sides are the largest size_t and compare equal, so it
    // is the prefix check before it that catches a missing message.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
}

// One row of the tables: a command line, what it reads, and what it must leave. Rows are written
// by position, so a new field in the middle would shift the values in the tables that follow.
struct Case {
    const char* what;
    std::vector<std::string> args;
    // Reaches the tool in the OfflineCommand cases. CallCommand and WatchOptionBounds don't pass
    // it on, so text put here in their tables would have no effect.
    std::string input;
    int status;
    std::string out;  // the whole standard output, or with `part` a piece of it
    // True where the output is a long listing and the row cares about one line of it. Such a row
    // needs a non-empty `out`, since an empty piece is found in any text.
    bool part;
    std::string error;  // a piece of the one line on standard error; "" when none
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in Case's own namespace. Without it, a failure would show the struct's raw bytes instead of the
// description.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

// Compares status, standard output and standard error with EXPECT, not ASSERT, so one failing run
// reports all three. A wrong status is then shown together with the error text that explains it.
void Check(const Case& c, const Result& result) {
    EXPECT_EQ(result.status, c.status);
    if (c.part) {
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    // No expected error means standard error must be completely empty. A stray warning on a
    // successful command therefore fails the case, which keeps the tool's output fit for scripts.
    if (c.error.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        ExpectOneErrorLine(result, c.error);
    }
}

// Makes a test name from the description. GoogleTest takes letters, digits and underscores there,
// so other characters become underscores: "the = form" turns into "the___form". Names must be
// unique within one instantiation, so two descriptions in a table may not differ in punctuation
// alone.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.what;
    for (char& c : name) {
        // isalnum is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// ---- ops, types, encode, decode --------------------------------------------------------------

class OfflineCommand : public testing::TestWithParam<Case> {};

// Runs in this process, with no server started, so these commands must do their work without
// connecting.
TEST_P(OfflineCommand, PrintsAndExitsAsExpected) {
    Check(GetParam(), RunHere(GetParam().args, GetParam().input));
}

// Each string is a 4-byte length, least significant byte first, then its bytes: 01000000 61 is "a"
// and 01000000 62 is "b". That makes 10 bytes, so the final 00 is the one byte that the error
// message counts.
const std::string kTupleHex = "0100000061010000006200";  // "a", "b" and a byte too many

// The wire cases can be worked by hand. -2 is fffffffe as a 32-bit word, written low byte first as
// feffffff. 02000000 00000000 63000000 is a count of 2, then the values 0 and 99. ffffff7f is a
// count of 2147483647 with no elements after it, which must end as bad input. Byte strings holding
// NULs are built with an explicit length, since the constructor from a bare literal would stop at
// the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineCommand,
    testing::Values(
        Case{"ops lists both interfaces",
             {"ops"},
             "",
             kSuccess,
             "Specdbi.registerClient(string name) -> ServerSession\n",
             true,
             ""},
        Case{"ops gives signatures",
             {"ops"},
             "",
             kSuccess,
             "ServerSession.getTreePart(string serviceMri, SpecdbTypeMask mask, Scope scope) -> "
             "SpecdbResultList\n",
             true,
             ""},
        Case{"types lists records with optional fields",
             {"types"},
             "",
             kSuccess,
             "record EiData { id: string, index_nr: optional int32, numeric_value: NumericValue, "
             "enum_list: optional EnumList }\n",
             true,
             ""},
        Case{"types lists value sets",
             {"types"},
             "",
             kSuccess,
             "valueset SpecdbTypeMask of SpecdbType\n",
             true,
             ""},
        Case{"types of an enumeration",
             {"types", "Scope"},
             "",
             kSuccess,
             "# The scope a record or a query belongs to. A query at a scope also answers the "
             "records of every narrower scope: SCOPE_EKOM is the narrowest, then SCOPE_SERVICE, "
             "SCOPE_ML and SCOPE_RD, which answers all.\nenum Scope {\n    SCOPE_EKOM = 0\n"
             "    SCOPE_SERVICE = 1\n    SCOPE_ML = 2\n    SCOPE_RD = 3\n}\n",
             false,
             ""},
        Case{"types of a record",
             {"types", "MriTuple"},
             "",
             kSuccess,
             "# A technical MRI with its service MRI.\nrecord MriTuple {\n"
             "    technical_mri: string  # the place in the engine's technical tree\n"
             "    service_mri: string    # the place in the service tree that service tools "
             "show\n}\n",
             false,
             ""},
        Case{"types of an unknown type",
             {"types", "EIDATA"},
             "",
             kUsageError,
             "",
             false,
             "unknown type EIDATA; nearest: EiData (specdbi types"},
        Case{"encode to hex",
             {"encode", "MriTuple", "--hex"},
             R"({"technical_mri": "a", "service_mri": "b"})",
             kSuccess,
             "01000000610100000062\n",
             false,
             ""},
        Case{"encode to bytes",
             {"encode", "Scope"},
             R"("SCOPE_RD")",
             kSuccess,
             std::string("\x03\x00\x00\x00", 4),
             false,
             ""},
        Case{"encode a value without a name",
             {"encode", "Scope", "--hex"},
             "-2",
             kSuccess,
             "feffffff\n",
             false,
             ""},
        Case{"encode what is not JSON",
             {"encode", "MriTuple"},
             "{",
             kBadInput,
             "",
             false,
             "standard input is not JSON"},
        Case{"encode a bad value",
             {"encode", "MriTuples"},
             R"([{"technical_mri": "a"}])",
             kBadInput,
             "",
             false,
             "not the JSON form of MriTuples: [0].service_mri: missing"},
        Case{"decode hex in any case with blanks",
             {"decode", "MriTuple", "--hex"},
             "01 00 00 00 61\n01000000 62",
             kSuccess,
             "MriTuple; technical_mri=a; service_mri=b\n",
             false,
             ""},
        Case{"decode to JSON",
             {"decode", "SpecdbTypeMask", "--hex", "--json"},
             "0200000000000000 0600000 0",
             kSuccess,
             "[\n  \"SPECDBTYPE_RESOURCE\",\n  \"SPECDBTYPE_PARAMETER\"\n]\n",
             false,
             ""},
        Case{"decode a list one element a line",
             {"decode", "Mris", "--hex"},
             "02000000 01000000 41 01000000 42",
             kSuccess,
             "A\nB\n",
             false,
             ""},
        Case{"decode raw bytes",
             {"decode", "bool"},
             std::string("\x01", 1),
             kSuccess,
             "1\n",
             false,
             ""},
        Case{"decode cut short",
             {"decode", "MriTuple", "--hex"},
             "0100000061",
             kBadInput,
             "",
             false,
             "the 5 bytes end inside a value of MriTuple"},
        Case{"decode with bytes left over",
             {"decode", "MriTuple", "--hex"},
             kTupleHex,
             kBadInput,
             "",
             false,
             "1 bytes follow the value of MriTuple"},
        Case{"decode what is not hex",
             {"decode", "Mris", "--hex"},
             "0g",
             kBadInput,
             "",
             false,
             "not hexadecimal"},
        Case{"decode an odd number of digits",
             {"decode", "Mris", "--hex"},
             "000",
             kBadInput,
             "",
             false,
             "odd number of digits"},
        Case{"decode a count no bytes back",
             {"decode", "Tests", "--hex"},
             "ffffff7f",
             kBadInput,
             "",
             false,
             "end inside a value of Tests"},
        Case{"decode an enumeration value without a name keeps its number",
             {"decode", "Scope", "--hex"},
             "09000000",
             kSuccess,
             "unknown Scope (9)\n",
             false,
             ""},
        Case{"decode a value set with a value without a name",
             {"decode", "EngineStates", "--hex"},
             "02000000 00000000 63000000",
             kSuccess,
             "ENGINESTATE_DONT_CARE\nunknown EngineState (99)\n",
             false,
             ""},
        Case{"version",
             {"--version"},
             "",
             kSuccess,
             std::string("specdbi ") + SPECDBI_VERSION + " (interface " + sdb::kInterfaceVersion +
                 ", protocol checksum " + sdb::kProtocolChecksum + ")\n",
             false,
             ""},
        Case{"unknown option of the program",
             {"--vrsion"},
             "",
             kUsageError,
             "",
             false,
             "unknown option --vrsion; nearest: --version (specdbi --help"},
        Case{"a hidden option is not offered",
             {"--catalogue-jsn"},
             "",
             kUsageError,
             "",
             false,
             "unknown option --catalogue-jsn (specdbi --help"},
        Case{"unknown option far from any",
             {"--bogus", "ops"},
             "",
             kUsageError,
             "",
             false,
             "unknown option --bogus (specdbi --help"},
        Case{"unknown option of a command",
             {"types", "--jsn"},
             "",
             kUsageError,
             "",
             false,
             "unknown option --jsn of types; nearest: --json (specdbi --help"},
        Case{"a type in another case names only that one",
             {"types", "scope"},
             "",
             kUsageError,
             "",
             false,
             "unknown type scope; nearest: Scope (specdbi types"},
        Case{"a short unknown type is not taken for another",
             {"types", "Foo"},
             "",
             kUsageError,
             "",
             false,
             "unknown type Foo (specdbi types"},
        Case{"a type as JSON",
             {"types", "MriTuple", "--json"},
             "",
             kSuccess,
             R"({
  "name": "MriTuple",
  "kind": "record",
  "comment": "A technical MRI with its service MRI.",
  "fields": [
    {
      "name": "technical_mri",
      "type": "string",
      "optional": false,
      "comment": "the place in the engine's technical tree"
    },
    {
      "name": "service_mri",
      "type": "string",
      "optional": false,
      "comment": "the place in the service tree that service tools show"
    }
  ]
}
)",
             false,
             ""},
        Case{"an unknown type as JSON",
             {"types", "MriTupel", "--json"},
             "",
             kUsageError,
             "",
             false,
             "unknown type MriTupel; nearest: MriTuple"},
        Case{"no command", {}, "", kUsageError, "", false, "A subcommand is required"},
        Case{"unknown command",
             {"cal", "getErrors"},
             "",
             kUsageError,
             "",
             false,
             "unknown command cal; nearest: call"},
        Case{"help of a command",
             {"decode", "--help"},
             "",
             kSuccess,
             "Reads one value's wire bytes on standard input and prints the value",
             true,
             ""}),
    CaseName);

// The tool's help lists every exit status; a command's help only those the
// command ends with, in its own words where it has them.
TEST(HelpOfACommand, ListsItsOwnExitStatuses) {
    // `shown` is looked for in the whole help text, while `notShown` is looked for in the exit
    // status section alone. A number may thus appear elsewhere in the help without failing the
    // test.
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    // The two blanks on each side of a digit tie the search to the status column, so a digit
    // inside a status's description isn't mistaken for an entry. The watch row also checks that
    // its argument text comes before the status list, and the call row that --help works after an
    // operation's name.
    const std::vector<HelpCase> cases = {
        {{"--help"},
         {"Exit status:\n  0  success\n  1  the input on standard input",
          "  6  replay: a reply differs from the recorded one (each such call is printed with the "
          "fields that differ)\n"},
         {}},
        {{"ops", "--help"},
         {"Exit status:\n  0  success\n  2  usage error: an unknown command"},
         {"  1  ", "  3  ", "  6  "}},
        {{"watch", "--help"},
         {"ARG...: the operation's arguments", "\n\nExit status:\n  0  the count of calls was made",
          "  4  a call failed: the watch ends there\n"},
         {"  5  ", "  6  "}},
        // Help asked for after the operation, which call reads itself.
        {{"call", "getTests", "--help"}, {"  5  the query matched nothing"}, {"  1  ", "  6  "}},
        {{"status", "--help"},
         {"  3  the server cannot be watched; the report says so"},
         {"  5  ", "  6  "}},
    };
    for (const HelpCase& c : cases) {
        const Result result = RunHere(c.args, "");
        EXPECT_EQ(result.status, kSuccess) << c.args[0];
        for (const std::string& part : c.shown) {
            EXPECT_NE(result.out.find(part), std::string::npos) << part << " in\n" << result.out;
        }
        // The last occurrence is taken, so an earlier mention of the words in the help's prose
        // wouldn't widen the section that is searched for unwanted numbers.
        const std::size_t at = result.out.rfind("Exit status:");
        // Has to be an ASSERT: substr with npos as its start would throw std::out_of_range and
        // hide the real failure, a help text with no status section.
        ASSERT_NE(at, std::string::npos) << result.out;
        const std::string statuses = result.out.substr(at);
        for (const std::string& part : c.notShown) {
            EXPECT_EQ(statuses.find(part), std::string::npos) << part << " in\n" << statuses;
        }
    }
}

// ---- call, against server processes ----------------------------------------------------------

// What the demo server's objects answer, for the expected outputs.
std::shared_ptr<sdb::IServerSession> DirectSession() {
    // Built on the first call and kept until the test program ends, so the server outlives the
    // sessions taken from it. It lives in this process and needs no connection. Expected outputs
    // taken from it match the child process as long as both hold the same demo data.
    static const auto server = std::make_shared<specdb_demo::SpecdbServer>(
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase()));
    return server->getServer();
}

// Joins lines the way the tool prints a list: a newline after each one, the last included. An
// empty list gives an empty string, not a blank line.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Expected outputs come from asking the same questions of an in-process session and formatting the
// answers with toString or ToJson. They follow the demo data when it changes. What the cases then
// test is the tool's own part: parsing arguments, making the call, printing, and choosing the exit
// status.
std::vector<Case> CallCases() {
    const auto direct = DirectSession();
    const sdb::Tests tests = direct->getTests(sdb::SCOPE_SERVICE);
    std::vector<std::string> testLines;
    for (const sdb::Test& test : tests) {
        testLines.push_back(test.toString());
    }
    // The same query is made by two cases below, one giving the mask as a JSON array and the scope
    // as 3, the other giving comma-separated names and SCOPE_RD. Both must print these lines,
    // which shows that the two spellings mean the same.
    const sdb::SpecdbResultList tree = direct->getTreePart(
        "", sdb::SpecdbTypeMask{sdb::SPECDBTYPE_RESOURCE, sdb::SPECDBTYPE_PARAMETER},
        sdb::SCOPE_RD);
    std::vector<std::string> treeLines;
    for (const sdb::SpecdbResult& node : tree) {
        treeLines.push_back(node.toString());
    }
    // Some rows are best read in pairs. An empty text prints as a bare newline, but as "" with
    // --json. The row passing --json after the -- separator expects the bare newline, which proves
    // it was taken as an argument and not as the option. The kNothingMatched rows expect output on
    // both streams: the default record on standard output, and on standard error the line saying
    // that nothing matched.
    return {
        Case{"a record in its text form",
             {"call", "getEiItemBySrvcMriAndCsn", "1.3.3", "CSN-2002"},
             "",
             kSuccess,
             direct->getEiItemBySrvcMriAndCsn("1.3.3", "CSN-2002").toString() + "\n",
             false,
             ""},
        Case{"a list one element a line",
             {"call", "getTests", "SCOPE_SERVICE"},
             "",
             kSuccess,
             Lines(testLines),
             false,
             ""},
        Case{"a list as a JSON array",
             {"call", "--json", "getTests", "SCOPE_RD"},
             "",
             kSuccess,
             sdb::ToJson(direct->getTests(sdb::SCOPE_RD)).dump(2) + "\n",
             false,
             ""},
        Case{"a value set argument as JSON and an enumeration by number",
             {"call", "getTreePart", "", R"(["SPECDBTYPE_RESOURCE","SPECDBTYPE_PARAMETER"])", "3"},
             "",
             kSuccess,
             Lines(treeLines),
             false,
             ""},
        Case{"a session of a named client",
             {"call", "--client", "service-tool", "isTestImplemented", "10.3.20", "1.2.20"},
             "",
             kSuccess,
             "1\n",
             false,
             ""},
        Case{"a text in JSON",
             {"call", "--json", "getErrorDescription", "CSN-0000"},
             "",
             kSuccess,
             "\"\"\n",
             false,
             ""},
        Case{"unknown operation",
             {"call", "getTest2", "a", "b"},
             "",
             kUsageError,
             "",
             false,
             "unknown operation getTest2; nearest: getTest, getTests"},
        Case{"argument that does not parse",
             {"call", "getTests", "SCOPE_ALL"},
             "",
             kUsageError,
             "",
             false,
             "argument scope is not a Scope: unknown Scope enumerator \"SCOPE_ALL\"; nearest: "
             "SCOPE_ML; signature: getTests(Scope scope) -> Tests"},
        Case{"an enumerator in another case",
             {"call", "getTests", "scope_rd"},
             "",
             kUsageError,
             "",
             false,
             "unknown Scope enumerator \"scope_rd\"; nearest: SCOPE_RD; signature"},
        Case{"an enumeration number past the last",
             {"call", "getTests", "7"},
             "",
             kUsageError,
             "",
             false,
             "argument scope is not a Scope: 7 is outside Scope (0 to 3, SCOPE_EKOM to SCOPE_RD)"},
        Case{"a negative enumeration number",
             {"call", "getTests", "-1"},
             "",
             kUsageError,
             "",
             false,
             "-1 is outside Scope (0 to 3"},
        Case{"a value set as names separated by commas",
             {"call", "getTreePart", "", "SPECDBTYPE_RESOURCE,SPECDBTYPE_PARAMETER", "SCOPE_RD"},
             "",
             kSuccess,
             Lines(treeLines),
             false,
             ""},
        Case{"a value set with an unknown name",
             {"call", "getTreePart", "", "SPECDBTYPE_RESOURCE,A", "SCOPE_RD"},
             "",
             kUsageError,
             "",
             false,
             "argument mask is not a SpecdbTypeMask: unknown SpecdbType enumerator \"A\" (e.g. "
             "SPECDBTYPE_RESOURCE,SPECDBTYPE_INPUT_TEST or "
             "[\"SPECDBTYPE_RESOURCE\",\"SPECDBTYPE_INPUT_TEST\"])"},
        Case{"a value set neither JSON nor names",
             {"call", "getTreePart", "", "[SPECDBTYPE_RESOURCE", "SCOPE_RD"},
             "",
             kUsageError,
             "",
             false,
             "argument mask is not a SpecdbTypeMask: not JSON (e.g. SPECDBTYPE_RESOURCE,"},
        Case{"options after the operation",
             {"call", "isTestImplemented", "10.3.20", "1.2.20", "--client", "service-tool"},
             "",
             kSuccess,
             "1\n",
             false,
             ""},
        Case{"options after the operation in the = form",
             {"call", "getErrorDescription", "CSN-0000", "--json", "--deadline=5000"},
             "",
             kSuccess,
             "\"\"\n",
             false,
             ""},
        Case{"an argument that starts with -- after the separator",
             {"call", "getErrorDescription", "--", "--json"},
             "",
             kSuccess,
             "\n",
             false,
             ""},
        Case{"an unknown option after the operation",
             {"call", "getTests", "SCOPE_RD", "--jsn"},
             "",
             kUsageError,
             "",
             false,
             "unknown option --jsn of call; nearest: --json (an argument that starts with -- goes "
             "after a -- separator"},
        Case{"an option without its value after the operation",
             {"call", "getTests", "SCOPE_RD", "--client"},
             "",
             kUsageError,
             "",
             false,
             "--client needs a value"},
        Case{"a deadline of zero",
             {"call", "--deadline", "0", "getErrors"},
             "",
             kUsageError,
             "",
             false,
             "--deadline takes a number of milliseconds from 1 to 86400000, not 0"},
        Case{"a negative deadline",
             {"call", "getErrors", "--deadline", "-5"},
             "",
             kUsageError,
             "",
             false,
             "--deadline takes a number of milliseconds from 1 to 86400000, not -5"},
        Case{"a deadline that is no number",
             {"call", "--deadline", "1s", "getErrors"},
             "",
             kUsageError,
             "",
             false,
             "not 1s"},
        Case{"a query that matches nothing answers the default record",
             {"call", "getEiItemBySrvcMri", "9.9.9", ""},
             "",
             kNothingMatched,
             sdb::EiItem().toString() + "\n",
             false,
             "getEiItemBySrvcMri matched nothing: the server answered the default EiItem"},
        Case{"the default record as JSON",
             {"call", "--json", "getEiItemBySrvcMri", "9.9.9", ""},
             "",
             kNothingMatched,
             sdb::ToJson(sdb::EiItem()).dump(2) + "\n",
             false,
             "getEiItemBySrvcMri matched nothing"},
        Case{"wrong argument count",
             {"call", "getTest", "10.4.40"},
             "",
             kUsageError,
             "",
             false,
             "getTest takes 2 arguments, not 1; signature: getTest(string technicalMri, string "
             "serviceMri) -> Test"},
        Case{"an operation that hands out a session",
             {"call", "getServer"},
             "",
             kUsageError,
             "",
             false,
             "getServer hands out a session"},
        Case{"a server name nothing serves",
             {"call", "--server", "NOBODY", "getErrors"},
             "",
             kUnreachable,
             "",
             false,
             "cannot reach the server NOBODY"},
    };
}

// One demo server process serves the whole suite, since starting one per case would be slow. The
// cases share its state, so a new case must not change anything that another one reads.
class CallCommand : public testing::TestWithParam<Case> {
  protected:
    // GoogleTest calls this once, before the suite's first test. The server's "ready" line must be
    // seen before any case runs: a tool started earlier could find nobody to connect to and end
    // with kUnreachable.
    static void SetUpTestSuite() {
        server = new ChildProcess(DEMO_SERVER, {});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    // The process is ended and waited for before its object is deleted. Waiting matters beyond
    // this suite: CallWithoutServer expects that nothing serves SPECDBI, and the tests after it
    // start servers of their own.
    static void TearDownTestSuite() {
        server->Kill(SIGTERM);
        server->Wait();
        delete server;
        server = nullptr;
    }
    // Static because the suite-wide hooks are static, and because GoogleTest makes a new fixture
    // object for each test, which couldn't carry the process from one case to the next.
    static ChildProcess* server;
};

ChildProcess* CallCommand::server = nullptr;

// Starts the real program for each case, so argument passing, connecting and the process's exit
// status are tested together.
TEST_P(CallCommand, PrintsAndExitsAsExpected) {
    Check(GetParam(), RunProgram(GetParam().args));
}

// GoogleTest evaluates CallCases while it registers the tests, before SetUpTestSuite has started
// the server. The expected values therefore can't come from the child process, and CallCases runs
// even when a filter leaves these tests out.
INSTANTIATE_TEST_SUITE_P(Cases, CallCommand, testing::ValuesIn(CallCases()), CaseName);

// The catalogue in JSON holds every operation and type, as scripts read it.
TEST(CatalogueAsJson, OpsAndTypesListEveryEntry) {
    const Result ops = RunHere({"ops", "--json"}, "");
    ASSERT_EQ(ops.status, kSuccess) << ops.err;
    const sdb::Json operations = sdb::Json::parse(ops.out);
    // Compared with the catalogue's own size, so adding an operation needs no change here, while
    // one left out of the JSON is noticed.
    ASSERT_EQ(operations.size(), Operations().size());
    const auto treePart =
        std::find_if(operations.begin(), operations.end(),
                     [](const sdb::Json& o) { return o["name"] == "getTreePart"; });
    // Stops the test if the operation is missing, because the lines after it dereference the
    // iterator.
    ASSERT_NE(treePart, operations.end());
    EXPECT_EQ((*treePart)["interface"], "ServerSession");
    EXPECT_EQ((*treePart)["result"], "SpecdbResultList");
    EXPECT_EQ((*treePart)["callable"], true);
    // Compares the whole object, so an additional key in a parameter's description fails the test
    // as well as a wrong value. Index 1 is `mask`, the second of getTreePart's three parameters.
    EXPECT_EQ((*treePart)["parameters"][1],
              (sdb::Json{{"name", "mask"}, {"type", "SpecdbTypeMask"}}));

    const Result types = RunHere({"types", "--json"}, "");
    ASSERT_EQ(types.status, kSuccess) << types.err;
    const sdb::Json all = sdb::Json::parse(types.out);
    ASSERT_EQ(all.size(), Types().size());
    // With a type's name the command prints that one object, not an array holding it, so the
    // fields are read from the top level. The option stands before the name here, while the
    // offline cases put it after.
    const Result scope = RunHere({"types", "--json", "Scope"}, "");
    const sdb::Json one = sdb::Json::parse(scope.out);
    EXPECT_EQ(one["kind"], "enum");
    EXPECT_EQ(one["enumerators"][3], (sdb::Json{{"name", "SCOPE_RD"}, {"value", 3}}));
}

// Relies on no server being up under the default name SPECDBI. A server left running by another
// test, or on the machine, would make the call succeed and this test fail.
TEST(CallWithoutServer, NoServerIsExitStatus3) {
    const Result result = RunProgram({"call", "getErrors"});
    EXPECT_EQ(result.status, kUnreachable);
    ExpectOneErrorLine(result, "cannot reach the server SPECDBI");
}

// A server that takes connections but never answers (stopped) is given up
// within the deadline, not the runtime's 5 s handshake time.
TEST(CallStoppedServer, ConnectingEndsWithTheDeadline) {
    // The server must have reported "ready" before it is stopped. Stopped sooner, it might not be
    // listening yet, and the refusal would come at once without testing the deadline.
    ChildProcess server(DEMO_SERVER, {});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    server.Kill(SIGSTOP);
    // The time measured covers starting the program and collecting its output as well as the
    // attempt to connect, so it is longer than the 300 ms deadline even when all goes well.
    const auto started = std::chrono::steady_clock::now();
    const Result result = RunProgram({"call", "--deadline", "300", "getErrors"});
    const auto took = std::chrono::steady_clock::now() - started;
    // A stopped process doesn't act on SIGTERM until it is continued, so without SIGCONT first the
    // Wait below could block forever.
    server.Kill(SIGCONT);
    server.Kill(SIGTERM);
    server.Wait();
    EXPECT_EQ(result.status, kUnreachable);
    ExpectOneErrorLine(result, "cannot reach the server SPECDBI");
    // The limit lies between the two times it has to tell apart: far enough above 300 ms for a
    // loaded machine, yet below the 5 s that the handshake time alone would take.
    EXPECT_LT(took, 4s);
}

// The test server's registerClient("slow") takes 20 seconds and "throws" fails.
class CallFailing : public testing::Test {
  protected:
    // Each test gets a server of its own, unlike CallCommand, because one of them kills it and
    // another leaves it busy in a slow call. The vector's type is spelled out since make_unique
    // can't deduce it from bare braces.
    void SetUp() override {
        server = std::make_unique<ChildProcess>(TEST_SERVER, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    std::unique_ptr<ChildProcess> server;
};

// The tool is started directly instead of through RunProgram, which would return only after the
// tool had ended. Here the server has to die while the tool is still waiting for a reply.
TEST_F(CallFailing, ServerKilledMidCallIsExitStatus4) {
    ChildProcess tool(SPECDBI_TOOL, {"call", "--client", "slow", "getErrors"});
    // The server prints this once the request has reached it. Killing it before then could break
    // the connecting instead of the call, and the tool would end with kUnreachable.
    ASSERT_TRUE(server->WaitForLine("in call", 10s));
    server->Kill(SIGKILL);
    server->Wait();
    // The clock starts after the server is gone, so it measures how long the tool takes to notice
    // the loss. Less than 3 s shows that it doesn't sit out the 20 s the slow call would have
    // taken.
    const auto started = std::chrono::steady_clock::now();
    const Result result = Finished(tool, tool.Stop(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the connection was lost");
}

// The server is running and answers the connection, so the 200 ms run out inside the call. That is
// why the status is kCallFailed here and kUnreachable for the stopped server. The error names
// registerClient, not getErrors, because --client registers a session before the operation is
// called.
TEST_F(CallFailing, DeadlinePassedIsExitStatus4) {
    const Result result =
        RunProgram({"call", "--deadline", "200", "--client", "slow", "getErrors"});
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the deadline passed before the reply came");
}

// The request arrives and the server answers it with a failure. The status is the same as for a
// lost connection or a passed deadline, so the message is what tells the three apart.
TEST_F(CallFailing, ServerFailureIsExitStatus4) {
    const Result result = RunProgram({"call", "--client", "throws", "getErrors"});
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the server failed the request");
}

// ---- JSON nested too deep, numbers too large: bad input named with its place ------------------

namespace json_bounds {

// A value of arrays nested `depth` deep, and the place where the level
// beyond the bound opens, in JsonError's words.
std::string Nested(std::size_t depth) {
    // Nested(2) is "[[]]": the innermost array is empty, and the text is twice `depth` characters
    // long. The constructor needs round brackets, since braces would make a two-character string
    // from the count and the character.
    return std::string(depth, '[') + std::string(depth, ']');
}
// DeepPlace("a", 2) begins "a[0][0]: nested deeper than". For a bare nested value the outer array
// is level 1, so kMaxJsonDepth steps of [0] lead to the first level too many. Inside a record the
// object itself takes level 1 and the field's name is the first step, so one [0] fewer is
// expected.
std::string DeepPlace(const std::string& prefix, std::size_t arrays) {
    std::string place = prefix;
    for (std::size_t i = 0; i < arrays; ++i) {
        place += "[0]";
    }
    return place + ": nested deeper than " + std::to_string(sdb::kMaxJsonDepth) + " levels";
}

// If each level of nesting cost a recursive call, a million of them would overrun a usual stack.
// Passing therefore needs the reading to stop at the bound.
constexpr std::size_t kMillion = 1000000;
// As much as one argument of a program may hold (128 KiB with its NUL).
constexpr std::size_t kLongestArgument = 60000;

// There is no field for the output: a refused value must leave standard output empty, and the test
// checks that for each row.
struct BoundsCase {
    const char* what;
    // A value a million deep is 2000000 characters, too long for one argument of a real program,
    // so such rows run in this process. The 60000-deep one is 120000 characters and still fits
    // below 131072.
    bool inProcess;  // or the installed program
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
};

TEST(ToolJsonBounds, DeepOrTooLargeValueIsBadInputWithItsPlace) {
    const std::string kUsage = "; signature: getTreePart(";
    // The same fault has a different status depending on where the value came from: kBadInput when
    // it was read from standard input, kUsageError when it was an argument. On the numbers:
    // 2147483648 is one more than the largest 32-bit signed integer, and a double ends near
    // 1.8e308, so 1e400 and -1e999 can't be held.
    const BoundsCase cases[] = {
        {"encode of a value a million deep",
         true,
         {"encode", "MriTuple"},
         Nested(kMillion),
         kBadInput,
         "not the JSON form of MriTuple: " + DeepPlace("", sdb::kMaxJsonDepth)},
        {"encode of a field a million deep",
         true,
         {"encode", "MriTuple"},
         R"({"technical_mri":)" + Nested(kMillion) + "}",
         kBadInput,
         DeepPlace("technical_mri", sdb::kMaxJsonDepth - 1)},
        {"encode of a number beyond a double",
         true,
         {"encode", "MriTuple"},
         R"({"technical_mri":1e400,"service_mri":"b"})",
         kBadInput,
         "not the JSON form of MriTuple: technical_mri: 1e400 is out of the range of a number"},
        {"encode of an integer beyond 32 bits",
         true,
         {"encode", "NumericValue"},
         R"({"min":"","max":"","default_value":2147483648})",
         kBadInput,
         "default_value: 2147483648 is out of the 32-bit range"},
        {"call with a value set a million deep",
         true,
         {"call", "getTreePart", "", Nested(kMillion), "SCOPE_RD"},
         "",
         kUsageError,
         "argument mask is not a SpecdbTypeMask: " + DeepPlace("", sdb::kMaxJsonDepth)},
        {"call of the program with a value set as deep as an argument goes",
         false,
         {"call", "getTreePart", "", Nested(kLongestArgument), "SCOPE_RD"},
         "",
         kUsageError,
         "argument mask is not a SpecdbTypeMask: " + DeepPlace("", sdb::kMaxJsonDepth)},
        {"call of the program with a number beyond a double",
         false,
         {"call", "getTreePart", "", "[1e400]", "SCOPE_RD"},
         "",
         kUsageError,
         "argument mask is not a SpecdbTypeMask: [0]: 1e400 is out of the range of a number"},
        {"call with a negative number beyond a double",
         true,
         {"call", "getTreePart", "", R"(["SPECDBTYPE_RESOURCE",-1e999])", "SCOPE_RD"},
         "",
         kUsageError,
         "[1]: -1e999 is out of the range of a number"},
    };
    for (const BoundsCase& c : cases) {
        // The rows share one test body, so this names the row in a failure's message.
        SCOPED_TRACE(c.what);
        // No server runs: a bad argument is refused before connecting.
        const Result result = c.inProcess ? RunHere(c.args, c.input) : RunProgram(c.args);
        EXPECT_EQ(result.status, c.status);
        // Nothing may be printed before the value is refused, so a script never takes a partial
        // result for a real one.
        EXPECT_EQ(result.out, "");
        ExpectOneErrorLine(result, c.error);
    }
}

}  // namespace json_bounds

}  // namespace
}  // namespace specdbi_cli

namespace specdbi_cli {
namespace {

// Bounds of the watch commands' numbers and names of trusted servers: each
// refused before anything connects, as call's --deadline is.
class WatchOptionBounds : public testing::TestWithParam<Case> {};

// Runs in process and without a server. A value that got past its check would lead the command on
// to connect or to open a file, and end with something other than this usage error.
TEST_P(WatchOptionBounds, AreUsageErrors) {
    Check(GetParam(), RunHere(GetParam().args, ""));
}

// Each row adds the value as it was typed, so the message must quote the user's own text: 1e300
// stays 1e300 and isn't rewritten as a number.
const std::string kSeconds = "--seconds takes a number of seconds above 0 and at most 86400, not ";
const std::string kCount = "--count takes a whole number from 1 to 1000000000, not ";

// Several rows sit right at an edge: 86401 and 1000000001 are one past their bounds.
// 99999999999999999999 doesn't fit in 64 bits, so it must be refused and not wrapped or cut to a
// smaller count. nan compares false with any bound, so a check that merely looks for too small or
// too large would let it through. 4294967295 is the uid value -1, which system calls such as chown
// read as "leave unchanged", not as a user.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchOptionBounds,
    testing::Values(
        Case{"negative seconds",
             {"monitor", "--seconds", "-5"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "-5"},
        Case{"negative seconds after an equals sign",
             {"monitor", "--seconds=-5"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "-5"},
        Case{"zero seconds",
             {"capture", "f.capture", "--seconds", "0"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "0"},
        Case{"seconds not a number",
             {"monitor", "--seconds", "nan"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "nan"},
        Case{"infinite seconds",
             {"capture", "f.capture", "--seconds", "inf"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "inf"},
        Case{"seconds past a signed integer's milliseconds",
             {"monitor", "--seconds", "1e300"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "1e300"},
        Case{"a day and a second",
             {"monitor", "--seconds", "86401"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "86401"},
        Case{"seconds with a unit",
             {"monitor", "--seconds", "5s"},
             "",
             kUsageError,
             "",
             false,
             kSeconds + "5s"},
        Case{"negative count of ping",
             {"ping", "--count", "-5"},
             "",
             kUsageError,
             "",
             false,
             kCount + "-5"},
        Case{"zero count of monitor",
             {"monitor", "--count", "0"},
             "",
             kUsageError,
             "",
             false,
             kCount + "0"},
        Case{"fractional count of capture",
             {"capture", "f.capture", "--count", "2.5"},
             "",
             kUsageError,
             "",
             false,
             kCount + "2.5"},
        Case{"count past the bound",
             {"ping", "--count", "1000000001"},
             "",
             kUsageError,
             "",
             false,
             kCount + "1000000001"},
        Case{"count past a 64-bit integer",
             {"monitor", "--count", "99999999999999999999"},
             "",
             kUsageError,
             "",
             false,
             kCount + "99999999999999999999"},
        Case{"an unknown user to trust",
             {"stats", "--trust-uid", "no-such-user-here"},
             "",
             kUsageError,
             "",
             false,
             "--trust-uid takes a uid or a user's name: there is no user no-such-user-here"},
        Case{"an unknown user to trust, after call's operation",
             {"call", "getErrors", "--trust-uid", "no-such-user-here"},
             "",
             kUsageError,
             "",
             false,
             "there is no user no-such-user-here"},
        Case{"a uid past the kernel's",
             {"replay", "f.capture", "--trust-uid", "4294967295"},
             "",
             kUsageError,
             "",
             false,
             "--trust-uid takes a uid from 0 to 4294967294 or a user's name, not 4294967295"}),
    CaseName);

// Splits at runs of blanks, so neither padding nor its width yields empty words. This compares a
// row's contents apart from its layout.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Where each run of non-blanks ends, and the fewest blanks between two.
std::pair<std::vector<std::size_t>, std::size_t> Ends(const std::string& line) {
    // For "ab  c" the ends are 1 and 4 and the fewest blanks 2. Positions are counted in bytes,
    // which equals columns on screen as long as the line is plain ASCII, as the table's data rows
    // are.
    std::vector<std::size_t> ends;
    // Stays at npos when the line has no gap, so a single-word line would pass a minimum-width
    // check.
    std::size_t fewest = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The end-of-line test comes first, so line[i + 1] is read only when it exists and a
        // number at the very end of the line still counts.
        if (line[i] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) {
            ends.push_back(i);
        }
        // Looks just at the first blank of a run, so each gap is measured once and at its full
        // width. Blanks at the start of the line are not between two words and are left out.
        if (line[i] == ' ' && i > 0 && line[i - 1] != ' ') {
            const std::size_t next = line.find_first_not_of(' ', i);
            // Blanks at the end of the line have no word after them, so they are not a gap either.
            if (next != std::string::npos) {
                fewest = std::min(fewest, next - i);
            }
        }
    }
    return {ends, fewest};
}

TEST(StatsTable, ColumnsStayApartAndAlignedHoweverWideTheNumbers) {
    // The values stand in the order of the columns: operation, count, failures, the three
    // latencies, then bytes in and out.
    const StatsRow usual{"getTests", 1, 0, 10, 20, 30, 100, 200};
    {
        std::ostringstream out;
        PrintStatsTable({usual}, out);
        // The usual widths as before: nothing moves for ordinary figures.
        EXPECT_EQ(
            out.str(),
            "operation                       count   failed  p50 µs  p99 µs  max µs    bytes "
            "in   bytes out\n"
            "getTests                            1        0       10       20       30         "
            "100         200\n");
    }
    // The widest figures are spread over two rows: this one has the longer count and bytes in, the
    // next the longer failures and bytes out. The columns line up only if each width is taken over
    // all the rows, not from one of them.
    const StatsRow wide{"getTreePart",        123456789012,      7, 1, 2, 3,
                        34591739166128156ull, 999999999999999ull};
    const StatsRow wider{"release (method 4)", 1, 123456789, 2, 3, 4, 345917391661ull,
                         28156999281569992ull};
    std::ostringstream out;
    // The ordinary row is printed again with the wide ones, where it must be padded out to their
    // widths instead of keeping the spacing checked above.
    PrintStatsTable({usual, wide, wider}, out);
    std::istringstream lines(out.str());
    std::string line;
    // Skipped because its titles hold blanks of their own, as in "p50 µs" and "bytes in", so
    // splitting at blanks would not give one word per column. The µ also takes two bytes in UTF-8
    // and would shift the positions.
    std::getline(lines, line);  // the header
    std::vector<std::vector<std::size_t>> ends;
    for (const StatsRow& row : {usual, wide, wider}) {
        ASSERT_TRUE(std::getline(lines, line));
        SCOPED_TRACE(line);
        // The name's own blanks are no gap between columns.
        const auto [at, fewest] =
            Ends(std::string(row.operation.size(), 'x') + line.substr(row.operation.size()));
        // Two blanks are needed even where a number fills its column, so that neighbouring figures
        // can't be read as one. The name was replaced by a solid run of x, since the single blanks
        // inside "release (method 4)" would otherwise count as gaps of 1.
        EXPECT_GE(fewest, 2u);
        // An operation without a blank gives npos here, and substr then takes the whole name. For
        // "release (method 4)" it leaves "release".
        const std::vector<std::string> expected = {row.operation.substr(0, row.operation.find(' ')),
                                                   std::to_string(row.count),
                                                   std::to_string(row.failures),
                                                   std::to_string(row.p50Us),
                                                   std::to_string(row.p99Us),
                                                   std::to_string(row.maxUs),
                                                   std::to_string(row.bytesIn),
                                                   std::to_string(row.bytesOut)};
        std::vector<std::string> words = Words(line);
        if (row.operation.find(' ') != std::string::npos) {
            // Drops the words "(method" and "4)", leaving the name's first word and the seven
            // numbers. It fits names with exactly two words after the first, so a test row with
            // another form of name needs another range.
            words.erase(words.begin() + 1, words.begin() + 3);  // "(method 4)"
        }
        EXPECT_EQ(words, expected);
        ends.push_back(at);
    }
    // The numbers' columns end where they end in every row.
    for (std::size_t column = 1; column < 8; ++column) {
        // Columns are counted from the right: 1 is bytes out and 7 the count, so the loop covers
        // the seven numbers and leaves out the name, which ends where its length puts it.
        // Comparing the first row with each of the other two is enough to show that all three
        // agree.
        EXPECT_EQ(ends[0][ends[0].size() - column], ends[1][ends[1].size() - column]) << column;
        EXPECT_EQ(ends[0][ends[0].size() - column], ends[2][ends[2].size() - column]) << column;
    }
}

}  // namespace
}  // namespace specdbi_cli
