// The specdbi tool: each command's output and exit status, as tables of cases.
// ops, types, encode and decode run in this process; call runs the program
// against the demo server process (and a test server that can be slow, fail
// or be killed in the middle of a call).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "cli.h"
#include "specdb_server/database.h"
#include "specdb_server/server.h"
#include "support/child_process.h"

namespace specdbi_cli {
namespace {

using namespace std::chrono_literals;
using specdbi_test::ChildProcess;
namespace sdb = trevik::iface::specdbi;

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result RunHere(const std::vector<std::string>& args, const std::string& input) {
    std::vector<const char*> argv{"specdbi"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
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
    tool.WaitForLine("\x01 output ended", 5s);
    if (status != kSuccess) {
        tool.WaitForError("\n", 5s);
    }
    return {status, tool.Output(), tool.Errors()};
}

Result RunProgram(const std::vector<std::string>& args) {
    ChildProcess tool(SPECDBI_TOOL, args);
    return Finished(tool, tool.Stop(10s));
}

// A failure is one line on standard error, starting "specdbi: ".
void ExpectOneErrorLine(const Result& result, const std::string& part) {
    EXPECT_EQ(result.err.rfind("specdbi: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
}

struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;  // the whole standard output, or with `part` a piece of it
    bool part;
    std::string error;  // a piece of the one line on standard error; "" when none
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

void Check(const Case& c, const Result& result) {
    EXPECT_EQ(result.status, c.status);
    if (c.part) {
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    if (c.error.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        ExpectOneErrorLine(result, c.error);
    }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.what;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// ---- ops, types, encode, decode --------------------------------------------------------------

class OfflineCommand : public testing::TestWithParam<Case> {};

TEST_P(OfflineCommand, PrintsAndExitsAsExpected) {
    Check(GetParam(), RunHere(GetParam().args, GetParam().input));
}

const std::string kTupleHex = "0100000061010000006200";  // "a", "b" and a byte too many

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
             "# The scope a record or a query belongs to.\nenum Scope {\n    SCOPE_EKOM = 0\n"
             "    SCOPE_SERVICE = 1\n    SCOPE_ML = 2\n    SCOPE_RD = 3\n}\n",
             false,
             ""},
        Case{"types of a record",
             {"types", "MriTuple"},
             "",
             kSuccess,
             "# A technical MRI with its service MRI.\nrecord MriTuple {\n"
             "    technical_mri: string\n    service_mri: string\n}\n",
             false,
             ""},
        Case{"types of an unknown type",
             {"types", "EIDATA"},
             "",
             kUsageError,
             "",
             false,
             "unknown type EIDATA; nearest: EiData, EiDataList"},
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

// ---- call, against server processes ----------------------------------------------------------

// What the demo server's objects answer, for the expected outputs.
std::shared_ptr<sdb::IServerSession> DirectSession() {
    static const auto server = std::make_shared<specdb_demo::SpecdbServer>(
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase()));
    return server->getServer();
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::vector<Case> CallCases() {
    const auto direct = DirectSession();
    const sdb::Tests tests = direct->getTests(sdb::SCOPE_SERVICE);
    std::vector<std::string> testLines;
    for (const sdb::Test& test : tests) {
        testLines.push_back(test.toString());
    }
    const sdb::SpecdbResultList tree = direct->getTreePart(
        "", sdb::SpecdbTypeMask{sdb::SPECDBTYPE_RESOURCE, sdb::SPECDBTYPE_PARAMETER},
        sdb::SCOPE_RD);
    std::vector<std::string> treeLines;
    for (const sdb::SpecdbResult& node : tree) {
        treeLines.push_back(node.toString());
    }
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
             "argument scope is not a Scope: unknown Scope enumerator \"SCOPE_ALL\"; signature: "
             "getTests(Scope scope) -> Tests"},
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

class CallCommand : public testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        server = new ChildProcess(DEMO_SERVER, {});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    static void TearDownTestSuite() {
        server->Kill(SIGTERM);
        server->Wait();
        delete server;
        server = nullptr;
    }
    static ChildProcess* server;
};

ChildProcess* CallCommand::server = nullptr;

TEST_P(CallCommand, PrintsAndExitsAsExpected) {
    Check(GetParam(), RunProgram(GetParam().args));
}

INSTANTIATE_TEST_SUITE_P(Cases, CallCommand, testing::ValuesIn(CallCases()), CaseName);

TEST(CallWithoutServer, NoServerIsExitStatus3) {
    const Result result = RunProgram({"call", "getErrors"});
    EXPECT_EQ(result.status, kUnreachable);
    ExpectOneErrorLine(result, "cannot reach the server SPECDBI");
}

// The test server's registerClient("slow") takes 20 seconds and "throws" fails.
class CallFailing : public testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ChildProcess>(TEST_SERVER, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    std::unique_ptr<ChildProcess> server;
};

TEST_F(CallFailing, ServerKilledMidCallIsExitStatus4) {
    ChildProcess tool(SPECDBI_TOOL, {"call", "--client", "slow", "getErrors"});
    ASSERT_TRUE(server->WaitForLine("in call", 10s));
    server->Kill(SIGKILL);
    server->Wait();
    const auto started = std::chrono::steady_clock::now();
    const Result result = Finished(tool, tool.Stop(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the connection was lost");
}

TEST_F(CallFailing, DeadlinePassedIsExitStatus4) {
    const Result result =
        RunProgram({"call", "--deadline", "200", "--client", "slow", "getErrors"});
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the deadline passed before the reply came");
}

TEST_F(CallFailing, ServerFailureIsExitStatus4) {
    const Result result = RunProgram({"call", "--client", "throws", "getErrors"});
    EXPECT_EQ(result.status, kCallFailed);
    ExpectOneErrorLine(result, "registerClient failed: the server failed the request");
}

}  // namespace
}  // namespace specdbi_cli
