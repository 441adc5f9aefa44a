// The tool's commands that read a server at a glance and keep a connection
// for many calls: tree, show, watch, status and shell. Their parts that need
// no server run here; the commands run as programs against the demo server
// and the suite's test server.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include <specdbi/defaults.h>
#include "catalogue.h"
#include "json_changes.h"
#include "shell_protocol.h"
#include "tool.h"

#include "specdb_server/database.h"
#include "specdb_server/session.h"
#include "status_report.h"
#include "support/child_process.h"
#include "tree_walk.h"

namespace specdbi_cli {
namespace {

namespace sdb = trevik::iface::specdbi;
using namespace std::chrono_literals;
using sdb::Json;
using specdbi_test::ChildProcess;

// ---- Comparing two answers -------------------------------------------------------------------

TEST(CompareJson, NamesEachChangedPlaceByItsPath) {
    struct Case {
        const char* what;
        const char* before;
        const char* after;
        std::vector<std::string> changes;
    };
    const std::vector<Case> cases = {
        {"equal", R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,2]})", {}},
        {"a field of a record in a list",
         R"([{"name":"Fuser"},{"name":"Drum"}])",
         R"([{"name":"Fuser"},{"name":"Changed"}])",
         {R"([1].name: "Drum" → "Changed")"}},
        {"a nested field",
         R"({"sds_edit_info":{"unit":"degC"}})",
         R"({"sds_edit_info":{"unit":"K"}})",
         {R"(sds_edit_info.unit: "degC" → "K")"}},
        {"an optional field given and taken away",
         R"({"a":1,"unit":"x"})",
         R"({"a":1,"b":true})",
         {"b: (none) → true", R"(unit: "x" → (none))"}},
        {"a longer and a shorter list", "[1,2]", "[1,2,3]", {"[2]: (none) → 3"}},
        {"a shorter list", "[1,2,3]", "[1]", {"[1]: 2 → (none)", "[2]: 3 → (none)"}},
        {"a whole value", R"("a")", R"("b")", {R"((value): "a" → "b")"}},
        {"another kind", R"({"a":[1]})", R"({"a":{"x":1}})", {R"(a: [1] → {"x":1})"}},
        {"a boolean",
         R"({"read_only":false})",
         R"({"read_only":true})",
         {"read_only: false → true"}},
    };
    for (const Case& c : cases) {
        const JsonChanges changes = CompareJson(Json::parse(c.before), Json::parse(c.after));
        std::vector<std::string> texts;
        for (const JsonChange& change : changes.changes) {
            texts.push_back(ChangeText(change));
        }
        EXPECT_EQ(texts, c.changes) << c.what;
        EXPECT_EQ(changes.more, 0u) << c.what;
    }
}

TEST(CompareJson, KeepsAtMostTheLimitAndCountsTheRest) {
    Json before = Json::array();
    Json after = Json::array();
    for (int i = 0; i < 50; ++i) {
        before.push_back(i);
        after.push_back(i + 1);
    }
    const JsonChanges changes = CompareJson(before, after, 10);
    EXPECT_EQ(changes.changes.size(), 10u);
    EXPECT_EQ(changes.more, 40u);
}

TEST(CompareJson, WithTheTypeFollowsTheCatalogueAndShowsValuesAsThePrettyFormDoes) {
    const Type* items = FindType("EiItems");
    ASSERT_NE(items, nullptr);
    const Json before = Json::parse(
        R"([{"name":"Fuser","value":"185","info_type":"INFOTYPE_PARAMETER","id":"F1",
             "possible_mris":[{"technical_mri":"10.2.1","service_mri":"1.1.1"}]}])");
    const Json after = Json::parse(
        R"([{"name":"Fuser","value":"190","info_type":"INFOTYPE_TEXTUAL","id":"F2",
             "possible_mris":[],"unknown_now":1}])");
    const JsonChanges changes = CompareJson(before, after, 1000, items);
    std::vector<std::string> texts;
    for (const JsonChange& change : changes.changes) {
        texts.push_back(ChangeText(change));
    }
    // The catalogue's order of EiItem's fields, an enumerator by its name,
    // a record taken away as the pretty form shows one; then a field the
    // catalogue does not know.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"([0].id: "F1" → "F2")",
                         "[0].info_type: INFOTYPE_PARAMETER → INFOTYPE_TEXTUAL",
                         R"([0].value: "185" → "190")",
                         "[0].possible_mris[0]: {…} → (none)",
                         "[0].unknown_now: (none) → 1",
                     }));
    // The JSON values themselves stay for the JSON forms.
    EXPECT_EQ(changes.changes[1].after, Json("INFOTYPE_TEXTUAL"));

    // The whole value: never taken for a field named "value".
    const JsonChange whole =
        CompareJson(Json("a"), Json("b"), 10, FindType("string")).changes.at(0);
    EXPECT_EQ(ChangeText(whole), R"((value): "a" → "b")");

    const JsonChanges bounded = CompareJson(before, after, 2, items);
    EXPECT_EQ(bounded.changes.size(), 2u);
    EXPECT_EQ(bounded.more, 3u);
}

// ---- The shell's lines -----------------------------------------------------------------------

TEST(ShellRequest, ReadsOpArgsSessionAndIdOrSaysWhyNot) {
    struct Case {
        const char* line;
        std::string op;  // empty: refused, with `why` in the reason
        std::vector<std::string> args;
        std::string why;
    };
    const std::vector<Case> cases = {
        {R"({"op":"getTests","args":["SCOPE_RD"]})", "getTests", {"SCOPE_RD"}, ""},
        {R"({"op":"getErrors"})", "getErrors", {}, ""},
        {R"({"op":"getTreePart","args":["",["SPECDBTYPE_RESOURCE"],3]})",
         "getTreePart",
         {"", R"(["SPECDBTYPE_RESOURCE"])", "3"},
         ""},
        {R"({"op":"x","args":[true,{"a":1}]})", "x", {"true", R"({"a":1})"}, ""},
        {"getTests SCOPE_RD", "", {}, "not JSON"},
        {"[1,2]", "", {}, "a JSON object, not array"},
        {R"({"args":[]})", "", {}, "\"op\""},
        {R"({"op":3})", "", {}, "\"op\""},
        {R"({"op":"getTests","args":"SCOPE_RD"})", "", {}, "\"args\" is an array, not string"},
        {R"({"op":"getTests","args":[null]})", "", {}, "null"},
        {R"({"op":"getTests","session":"one"})", "", {}, "\"session\""},
        {R"({"op":"getTests","sesion":1})", "", {}, "no member \"sesion\""},
        {R"({"op":"getTests","args":[)", "", {}, "not JSON"},
    };
    for (const Case& c : cases) {
        const auto parsed = ParseShellRequest(c.line);
        if (c.op.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.line;
            EXPECT_NE(std::get<std::string>(parsed).find(c.why), std::string::npos)
                << c.line << ": " << std::get<std::string>(parsed);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ShellRequest>(parsed)) << c.line;
        EXPECT_EQ(std::get<ShellRequest>(parsed).op, c.op) << c.line;
        EXPECT_EQ(std::get<ShellRequest>(parsed).args, c.args) << c.line;
    }
    const auto withSession = ParseShellRequest(R"({"op":"getErrors","session":2,"id":"q7"})");
    ASSERT_TRUE(std::holds_alternative<ShellRequest>(withSession));
    EXPECT_EQ(std::get<ShellRequest>(withSession).session, 2);
    EXPECT_EQ(std::get<ShellRequest>(withSession).id, "q7");
}

TEST(ShellRequest, ALineLongerThanTheLimitIsSkippedToItsEnd) {
    std::istringstream in("short\n" + std::string(100, 'x') + "\nnext\nlast");
    std::string line;
    EXPECT_EQ(ReadBoundedLine(in, line, 10), LineRead::kLine);
    EXPECT_EQ(line, "short");
    EXPECT_EQ(ReadBoundedLine(in, line, 10), LineRead::kTooLong);
    EXPECT_EQ(ReadBoundedLine(in, line, 10), LineRead::kLine);
    EXPECT_EQ(line, "next");
    EXPECT_EQ(ReadBoundedLine(in, line, 10), LineRead::kLine);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(ReadBoundedLine(in, line, 10), LineRead::kEnd);
}

TEST(ShellWords, SplitAsAShellDoes) {
    struct Case {
        const char* line;
        std::vector<std::string> words;  // none with `refused`
        bool refused;
    };
    const std::vector<Case> cases = {
        {"getTests SCOPE_RD", {"getTests", "SCOPE_RD"}, false},
        {"  getTest\t10.2.1   1.1.1 ", {"getTest", "10.2.1", "1.1.1"}, false},
        {R"(getTreePart '' '["SPECDBTYPE_RESOURCE"]' SCOPE_RD)",
         {"getTreePart", "", R"(["SPECDBTYPE_RESOURCE"])", "SCOPE_RD"},
         false},
        {R"(registerClient "a \"b\" c")", {"registerClient", R"(a "b" c)"}, false},
        {R"(x a\ b)", {"x", "a b"}, false},
        {"", {}, false},
        {"x 'open", {}, true},
        {"x \"open", {}, true},
    };
    for (const Case& c : cases) {
        const auto words = SplitWords(c.line);
        ASSERT_EQ(std::holds_alternative<std::string>(words), c.refused) << c.line;
        if (!c.refused) {
            EXPECT_EQ(std::get<std::vector<std::string>>(words), c.words) << c.line;
        }
    }
}

// ---- The status report's settings ------------------------------------------------------------

TEST(StatusEnvironment, ShowsTheConnectionSettingsAndNeverAKey) {
    const char* const environ[] = {
        "HOME=/root",
        "IPC2_RUNTIME_DIR=/run/x",
        "IPC2_CONNECT_SPECDBI=tls://127.0.0.1:7450",
        "IPC2_TLS_KEY=/etc/specdb/tool.key",
        "SECRET_TOKEN=abc",
        "IPC2_TLS_KEY_PASSWORD=hunter2",
        "VEMTRACE_LEVEL=debug",
        nullptr,
    };
    const auto shown = ToolEnvironment(environ);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IPC2_CONNECT_SPECDBI", "tls://127.0.0.1:7450"},
        {"IPC2_RUNTIME_DIR", "/run/x"},
        {"IPC2_TLS_KEY", "/etc/specdb/tool.key"},
        {"VEMTRACE_LEVEL", "debug"},
    };
    EXPECT_EQ(shown, expected);

    const std::string pasted = "IPC2_TLS_KEY=-----BEGIN PRIVATE KEY-----\nMIIEvQ\n";
    const char* const withKey[] = {pasted.c_str(), nullptr};
    const auto hidden = ToolEnvironment(withKey);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].second.find("MIIE"), std::string::npos);
    EXPECT_EQ(hidden[0].second.find("BEGIN"), std::string::npos);
}

// ---- The item tree ---------------------------------------------------------------------------

// The demo database's tree as the JSON file has it: each resource, item and
// test with a node type, by its service MRI.
std::vector<std::string> ServiceMrisOfTheFile() {
    std::ifstream file(SPECDBI_DEMO_DATABASE);
    const Json database = Json::parse(file);
    std::vector<std::string> mris;
    for (const char* part : {"resources", "items", "tests"}) {
        for (const Json& entry : database[part]) {
            const std::string infoType = entry.value("info_type", "");
            if (infoType == "INFOTYPE_TEXTUAL" || infoType == "INFOTYPE_OPERATOR_ADJUSTMENT" ||
                infoType == "INFOTYPE_TRIGGER") {
                continue;  // no node of the tree
            }
            mris.push_back(entry["service_mri"]);
        }
    }
    std::sort(mris.begin(), mris.end());
    return mris;
}

TEST(TreeWalk, PlacesEveryNodeOfTheDemoDatabaseUnderItsParent) {
    auto database = std::make_shared<const specdb_demo::SpecDatabase>(
        specdb_demo::LoadDatabase(SPECDBI_DEMO_DATABASE));
    specdb_demo::SpecdbSession session(database, "");
    TreeQuery query;
    query.types = AllNodeTypes();
    const TreeWalk walk = WalkTree(session, query);

    std::vector<std::string> mris;
    std::vector<std::string> open;  // the MRIs of the nodes above the current one
    for (const TreeNode& node : walk.nodes) {
        mris.push_back(node.serviceMri);
        EXPECT_EQ(node.depth,
                  static_cast<int>(std::count(node.serviceMri.begin(), node.serviceMri.end(), '.')))
            << node.serviceMri;
        // Each node comes after its parent, before the parent's next sibling.
        open.resize(static_cast<std::size_t>(node.depth));
        if (node.depth > 0) {
            EXPECT_TRUE(IsAtOrBelow(node.serviceMri, open.back())) << node.serviceMri;
        }
        open.push_back(node.serviceMri);
    }
    std::sort(mris.begin(), mris.end());
    EXPECT_EQ(mris, ServiceMrisOfTheFile());
    EXPECT_EQ(walk.deeper, 0u);
    EXPECT_EQ(walk.pastMaxNodes, 0u);

    struct Bound {
        const char* what;
        std::string root;
        int depth;
        std::size_t maxNodes;
        std::size_t shown;
        std::size_t deeper;
        std::size_t past;
    };
    const std::size_t all = mris.size();
    const std::vector<Bound> bounds = {
        {"the top only", "", 0, kMaxTreeNodes, 1, all - 1, 0},
        {"two levels", "", 1, kMaxTreeNodes, 4, all - 4, 0},
        {"a part", "1.1", kMaxTreeDepth, kMaxTreeNodes, 6, 0, 0},
        {"a part's root alone", "1.1", 0, kMaxTreeNodes, 1, 5, 0},
        {"few nodes", "", kMaxTreeDepth, 3, 3, 0, all - 3},
        {"nothing there", "7.7", kMaxTreeDepth, kMaxTreeNodes, 0, 0, 0},
    };
    for (const Bound& b : bounds) {
        TreeQuery bounded = query;
        bounded.root = b.root;
        bounded.depth = b.depth;
        bounded.maxNodes = b.maxNodes;
        const TreeWalk part = WalkTree(session, bounded);
        EXPECT_EQ(part.nodes.size(), b.shown) << b.what;
        EXPECT_EQ(part.deeper, b.deeper) << b.what;
        EXPECT_EQ(part.pastMaxNodes, b.past) << b.what;
    }
}

// A server that answers as it likes: many nodes, service MRIs of many steps,
// and places that are not below the root asked for.
class HostileTree final : public sdb::ServerSessionDefault {
  public:
    sdb::SpecdbResultList getTreePart(const std::string&, const sdb::SpecdbTypeMask&,
                                      sdb::Scope) override {
        sdb::SpecdbResultList nodes;
        for (int i = 0; i < 20000; ++i) {
            nodes.push_back(sdb::SpecdbResult(std::to_string(i), "ID", "name\x1b[2J",
                                              std::to_string(i), sdb::SPECDBTYPE_PARAMETER));
        }
        return nodes;
    }
    std::string getServiceMri(const std::string& technicalMri) override {
        const int i = std::stoi(technicalMri);
        if (i % 3 == 0) {
            std::string deep = "1";
            for (int step = 0; step < 500; ++step) {
                deep += ".1";
            }
            return deep;
        }
        return i % 3 == 1 ? "9.9" : "";  // elsewhere, or not told
    }
};

TEST(TreeWalk, AHostileServerCostsABoundedWalk) {
    HostileTree session;
    TreeQuery query;
    query.root = "1";
    query.types = AllNodeTypes();
    const TreeWalk walk = WalkTree(session, query);
    EXPECT_EQ(walk.nodes.size() + walk.deeper, kMaxTreeNodes);
    EXPECT_EQ(walk.pastMaxNodes, 20000 - kMaxTreeNodes);
    for (const TreeNode& node : walk.nodes) {
        // Not below the root, or not told: a child of the root, by its own step.
        EXPECT_EQ(node.depth, 1) << node.serviceMri;
        EXPECT_EQ(node.serviceMri, "1." + node.result.getServiceMriPart());
    }
    EXPECT_GT(walk.deeper, 3000u);
    const std::vector<std::string> lines = TreeLines(walk, query);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "control bytes are shown as ?";
    }
    EXPECT_EQ(lines.back(), "(10000 nodes past the first 10000 not shown)");
}

TEST(TreeWalk, EnumeratorsAreNamedWithOrWithoutTheirPrefix) {
    const Type* nodeTypes = nullptr;
    const Type* scopes = nullptr;
    for (const Type& type : Types()) {
        nodeTypes = std::string(type.name) == "SpecdbType" ? &type : nodeTypes;
        scopes = std::string(type.name) == "Scope" ? &type : scopes;
    }
    ASSERT_TRUE(nodeTypes && scopes);
    EXPECT_EQ(EnumeratorNamed(*nodeTypes, "parameter"), sdb::SPECDBTYPE_PARAMETER);
    EXPECT_EQ(EnumeratorNamed(*nodeTypes, "SPECDBTYPE_INPUT_TEST"), sdb::SPECDBTYPE_INPUT_TEST);
    EXPECT_EQ(EnumeratorNamed(*nodeTypes, "Usage_Counter"), sdb::SPECDBTYPE_USAGE_COUNTER);
    EXPECT_EQ(EnumeratorNamed(*nodeTypes, "parameters"), std::nullopt);
    EXPECT_EQ(EnumeratorNamed(*scopes, "rd"), sdb::SCOPE_RD);
    EXPECT_EQ(NodeTypeText(sdb::SPECDBTYPE_MAINTENANCE_COUNTER), "maintenance_counter");
}

// ---- The commands, as programs against a server ------------------------------------------------

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Tool(const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {}) {
    ChildProcess tool(SPECDBI_TOOL, args, environment);
    const int status = tool.Stop(30s);
    tool.WaitForLine("\x01 output ended", 5s);
    if (status != 0) {
        tool.WaitForError("\n", 5s);
    }
    return {status, tool.Output(), tool.Errors()};
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A server process (the demo server on the demo database, or the suite's
// test server), ready when made.
struct Server {
    explicit Server(const std::string& program = DEMO_SERVER,
                    const std::vector<std::string>& args = {SPECDBI_DEMO_DATABASE})
        : process(program, args) {
        ready = process.WaitForLine("ready", 20s);
    }
    ~Server() {
        process.Kill(SIGTERM);
        process.Wait();
    }
    ChildProcess process;
    bool ready = false;
};

TEST(TreeCommand, PrintsTheDemoDatabaseAsTheFileHasIt) {
    Server server;
    ASSERT_TRUE(server.ready) << server.process.Errors();

    const Result json = Tool({"tree", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> mris;
    for (const Json& node : Json::parse(json.out)) {
        mris.push_back(node["service_mri"]);
    }
    std::sort(mris.begin(), mris.end());
    EXPECT_EQ(mris, ServiceMrisOfTheFile());

    // The text form: each node indented two spaces a level, its type and name beside it.
    const Result text = Tool({"tree"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream lines(text.out);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const std::size_t indent = line.find_first_not_of(' ');
        const std::string mri = line.substr(indent, line.find(' ', indent) - indent);
        EXPECT_EQ(indent, 2 * static_cast<std::size_t>(std::count(mri.begin(), mri.end(), '.')))
            << line;
    }
    EXPECT_EQ(count, mris.size());
    EXPECT_TRUE(Has(text.out,
                    "\n    1.1.1   parameter            Fuser temperature set point "
                    "(FUS_TEMP_SET)\n"))
        << text.out;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> parts;  // in the output, or in the error with a failure
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"a part", {"tree", "1.2"}, 0, {"1.2  ", "  1.2.20  input_test"}, {"1.1", "1.3"}},
        {"bounded in depth",
         {"tree", "--depth", "1"},
         0,
         {"  1.3  ", "(10 nodes deeper than --depth 1 not shown)"},
         {"1.1.1"}},
        {"bounded in nodes", {"tree", "--max-nodes", "2"}, 0, {"(12 nodes past the first 2"}, {}},
        {"of some types",
         {"tree", "--type", "resource,SPECDBTYPE_INPUT_TEST"},
         0,
         {"1.2.20", "1.3  "},
         {"parameter", "1.1.1"}},
        {"of a narrower scope",
         {"tree", "--scope", "SCOPE_EKOM"},
         0,
         {"1.2.1 "},
         {"1.1.1 ", "1.3.3 "}},
        {"nothing there",
         {"tree", "7.7"},
         5,
         {"no node of the tree is at or below service MRI 7.7"},
         {}},
        {"an unknown type",
         {"tree", "--type", "paramter"},
         2,
         {"--type: unknown SpecdbType \"paramter\"; nearest: parameter"},
         {}},
        {"an unknown scope", {"tree", "--scope", "all"}, 2, {"unknown Scope \"all\""}, {}},
        {"too deep", {"tree", "--depth", "33"}, 2, {"--depth takes a number from 0 to 32"}, {}},
    };
    for (const Case& c : cases) {
        const Result result = Tool(c.args);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        const std::string& shown = c.status == 0 ? result.out : result.err;
        for (const std::string& part : c.parts) {
            EXPECT_TRUE(Has(shown, part)) << c.what << ": no " << part << " in\n" << shown;
        }
        for (const std::string& part : c.absent) {
            EXPECT_FALSE(Has(shown, part)) << c.what << ": " << part << " in\n" << shown;
        }
    }
}

TEST(ShowCommand, PrintsAnItemWithItsTestsAndErrorsOneFieldALine) {
    Server server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"a parameter",
         {"show", "1.1.1"},
         0,
         {"1.1.1  parameter  Fuser temperature set point (FUS_TEMP_SET)\n", "item\n",
          "\n  value: \"185\"\n", "\n    read_only: false\n",
          "tests at or below 1.1.1\n  (0 records)\n"}},
        {"a resource",
         {"show", "1.1"},
         0,
         {"1.1  resource  Fuser (FUSER)\n", "id: \"OT_FUSER_FAN\"", "id: \"AT_FUSER_TEMP\"",
          "errors at or below 1.1\n", "id: \"E_FUSER_OVERTEMP\""}},
        {"a test by its technical MRI",
         {"show", "10.3.20"},
         0,
         {"1.2.20  input_test", "test\n", "input_test:\n", "analog: "}},
        {"nothing there", {"show", "9.9"}, 5, {"no node of the tree is at service MRI 9.9"}},
    };
    for (const Case& c : cases) {
        const Result result = Tool(c.args);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        for (const std::string& part : c.parts) {
            EXPECT_TRUE(Has(c.status == 0 ? result.out : result.err, part))
                << c.what << ": no " << part << " in\n"
                << result.out << result.err;
        }
    }
    const Result json = Tool({"show", "1.1", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json shown = Json::parse(json.out);
    EXPECT_EQ(shown["node"]["service_mri"], "1.1");
    EXPECT_EQ(shown["tests"].size(), 2u);
    EXPECT_EQ(shown["errors"].size(), 1u);
    EXPECT_FALSE(shown.contains("item"));
}

TEST(WatchCommand, PrintsTheFirstAnswerWholeThenOnlyWhatChanged) {
    Server server(TEST_SERVER, {});
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const std::vector<std::string> call = {"--client",           "changing", "--every", "50ms",
                                           "getEiItemByTechMri", "10.2.1",   "1.1.1"};
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"watch"};
        args.insert(args.end(), call.begin(), call.end());
        args.insert(args.end(), {"--count", "100000"});
        if (json) {
            args.push_back("--json");
        }
        ASSERT_TRUE(server.process.WriteLine("value 185"));
        ChildProcess watch(SPECDBI_TOOL, args);
        ASSERT_TRUE(watch.WaitForLine(json ? "\"result\"" : "getEiItemByTechMri 10.2.1 1.1.1", 30s))
            << watch.Errors();
        ASSERT_TRUE(server.process.WriteLine("value 190"));
        ASSERT_TRUE(watch.WaitForLine(json ? "\"changes\"" : "value: \"185\" → \"190\"", 30s))
            << watch.Output() << watch.Errors();
        ASSERT_TRUE(server.process.WriteLine("value 200"));
        ASSERT_TRUE(watch.WaitForLine(json ? "\"200\"" : "value: \"190\" → \"200\"", 30s))
            << watch.Output();
        watch.Kill(SIGINT);
        EXPECT_EQ(watch.Wait(30s), 0) << watch.Errors();
        watch.WaitForLine("\x01 output ended", 5s);
        std::vector<std::string> lines;
        std::istringstream output(watch.Output());
        for (std::string line; std::getline(output, line);) {
            if (line.rfind("\x01", 0) != 0) {
                lines.push_back(line);
            }
        }
        if (json) {
            ASSERT_EQ(lines.size(), 3u) << watch.Output();
            EXPECT_EQ(Json::parse(lines[0])["result"]["value"], "185");
            const Json changed = Json::parse(lines[1]);
            ASSERT_EQ(changed["changes"].size(), 1u) << lines[1];
            EXPECT_EQ(changed["changes"][0],
                      (Json{{"path", "value"}, {"before", "185"}, {"after", "190"}}));
            EXPECT_TRUE(changed["time"].is_string());
        } else {
            // The first answer whole, one field a line; then a line for each change.
            EXPECT_TRUE(Has(watch.Output(), "\n  value: \"185\"\n")) << watch.Output();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return Has(l, " → "); }),
                      2)
                << watch.Output();
        }
    }

    const Result counted =
        Tool({"watch", "--count", "3", "--every", "10ms", "getErrorDescription", "CSN-7001"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_TRUE(Has(counted.out, "getErrorDescription CSN-7001\n  \"A sheet")) << counted.out;

    struct Refused {
        std::vector<std::string> args;
        int status;
        std::string part;
    };
    const std::vector<Refused> refused = {
        {{"watch", "getTests"}, 2, "getTests takes 1 argument, not 0"},
        {{"watch", "getTests", "SCOPE_RD", "--every", "1ms"}, 2, "--every takes a duration"},
        {{"watch", "getTests", "SCOPE_RD", "--count", "0"}, 2, "--count takes a"},
        {{"watch", "getTest", "--bogus", "x"}, 2, "unknown option --bogus"},
        {{"watch", "getTests", "SCOPE_RD", "--server", "NOBODY", "--count", "1"},
         3,
         "cannot reach the server NOBODY"},
    };
    for (const Refused& r : refused) {
        const Result result = Tool(r.args);
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_TRUE(Has(result.err, r.part)) << result.err;
    }
}

TEST(StatusCommand, ReportsTheToolTheServerAndTheSettingsUsed) {
    Server server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const std::vector<std::string> environment = {"IPC2_TLS_KEY=/etc/specdb/tool.key",
                                                  "IPC2_TCP_KEEPALIVE=45"};
    const Result result = Tool({"status", "--json", "--tls-name", "printer-17"}, environment);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json status = Json::parse(result.out);
    EXPECT_EQ(status["tool"]["version"], SPECDBI_VERSION);
    EXPECT_EQ(status["tool"]["protocol_checksum"], sdb::kProtocolChecksum);
    const Json& s = status["server"];
    EXPECT_EQ(s["pid"], server.process.Pid());
    EXPECT_EQ(s["uid"], ::getuid());
    EXPECT_EQ(s["checksum_matches"], true);
    EXPECT_EQ(s["checksum_verdict"], "matches this tool's");
    EXPECT_TRUE(Has(s["version"].get<std::string>(), SPECDBI_VERSION)) << s;
    EXPECT_EQ(s["running_since"].get<std::string>().size(),
              std::string("2027-01-04T13:04:05Z").size());
    EXPECT_EQ(s["watchers"], 1);
    EXPECT_EQ(s["tls_address"], "");
    for (const char* field :
         {"connections_now", "connections_total", "connections", "operations"}) {
        EXPECT_TRUE(s.contains(field)) << field;
    }
    ASSERT_EQ(s["published"].size(), 1u) << s;
    EXPECT_EQ(s["published"][0]["socket"],
              std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/SPECDBI");
    EXPECT_EQ(s["published"][0]["state"], "answers");
    EXPECT_EQ(status["options"], (Json{{"--tls-name", "printer-17"}}));
    EXPECT_EQ(status["environment"]["IPC2_TLS_KEY"], "/etc/specdb/tool.key");
    EXPECT_EQ(status["environment"]["IPC2_TCP_KEEPALIVE"], "45");
    EXPECT_TRUE(status["environment"].contains("IPC2_RUNTIME_DIR"));

    // The statistics as stats shows them: the runtime's own calls apart.
    ASSERT_EQ(Tool({"call", "getTests", "SCOPE_RD"}).status, 0);
    const Result text = Tool({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const std::string part :
         {"tool        specdbi ", "  checksum  ", ": matches this tool's\n", "  since     ",
          "\ngetTests ", "\nnot of the interface: root queries, releases and unknown methods\n",
          "\nrootquery ", "environment\n  IPC2_RUNTIME_DIR="}) {
        EXPECT_TRUE(Has(text.out, part)) << part << " in\n" << text.out;
    }

    // A server that cannot be asked: the tool's part all the same, and why.
    const Result away = Tool({"status", "--server", "NOBODY", "--json"});
    EXPECT_EQ(away.status, 3) << away.err;
    const Json report = Json::parse(away.out);
    EXPECT_TRUE(Has(report["server"]["unanswered"], "cannot watch the server NOBODY")) << report;
    EXPECT_EQ(report["tool"]["version"], SPECDBI_VERSION);
}

TEST(ShellCommand, AnswersEachJsonLineAndGoesOnAfterABadOne) {
    Server server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const std::vector<std::string> requests = {
        R"({"op":"getErrorDescription","args":["CSN-7001"],"id":1})",
        "getTests SCOPE_RD",
        R"({"op":"registerClient","args":["script"],"id":"r"})",
        R"({"op":"getServiceMri","args":["10.2"],"session":1})",
        R"({"op":"getTests","args":["SCOPE_EKOM"]})",
        R"({"op":"getTest","args":["0.0","0.0"]})",
        R"({"op":"getTests","args":["SCOPE_ALL"]})",
        R"({"op":"getTreePart","args":["1.1",["SPECDBTYPE_RESOURCE"],"SCOPE_RD"],"session":1})",
        R"({"op":"getErrors","session":7})",
        R"({"op":"isTestImplemented","args":["10.2.30","1.1.30"]})",
    };
    ChildProcess shell(SPECDBI_TOOL, {"shell"});
    for (const std::string& request : requests) {
        ASSERT_TRUE(shell.WriteLine(request));
    }
    ASSERT_TRUE(shell.WriteLine(std::string(kMaxShellLine + 10, ' ')));
    ASSERT_TRUE(shell.WriteLine(R"({"op":"getErrorDescription","args":["CSN-7002"]})"));
    EXPECT_EQ(shell.Stop(30s), 0) << shell.Errors();
    shell.WaitForLine("\x01 output ended", 5s);
    std::vector<Json> answers;
    std::istringstream output(shell.Output());
    for (std::string line; std::getline(output, line);) {
        if (line.rfind("\x01", 0) != 0) {
            answers.push_back(Json::parse(line));
        }
    }
    ASSERT_EQ(answers.size(), requests.size() + 2) << shell.Output();
    const auto ok = [&](std::size_t i) { return answers[i]["ok"].get<bool>(); };
    EXPECT_TRUE(ok(0));
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_TRUE(Has(answers[0]["result"], "tray 1"));
    EXPECT_FALSE(ok(1));
    EXPECT_EQ(answers[1]["status"], 1);
    EXPECT_EQ(answers[1]["reason"], "bad input");
    EXPECT_EQ(answers[2]["result"], (Json{{"session", 1}, {"client", "script"}}));
    EXPECT_EQ(answers[2]["id"], "r");
    EXPECT_EQ(answers[3]["result"], "1.1");
    EXPECT_TRUE(ok(4));
    EXPECT_TRUE(answers[4]["result"].is_array());
    EXPECT_EQ(answers[5]["status"], 5);
    EXPECT_EQ(answers[5]["result"]["id"], "");  // the default record, as call prints it
    EXPECT_EQ(answers[6]["status"], 2);
    EXPECT_TRUE(Has(answers[6]["error"], "nearest: SCOPE_")) << answers[6];
    EXPECT_EQ(answers[7]["result"].size(), 1u);
    EXPECT_EQ(answers[8]["status"], 2);
    EXPECT_TRUE(Has(answers[8]["error"], "no session 7"));
    EXPECT_EQ(answers[9]["result"], true);
    EXPECT_EQ(answers[10]["status"], 1);
    EXPECT_TRUE(Has(answers[10]["error"], "longer than 1048576 bytes"));
    EXPECT_TRUE(Has(answers[11]["result"], "drum"));
}

// A program on a pseudo-terminal: what it writes, read as it comes.
class Terminal {
  public:
    explicit Terminal(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(SPECDBI_TOOL, argv.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Started() const { return pid_ > 0 && master_ >= 0; }
    void Type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads until what was written since the last wait holds `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds wait = 30s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!Has(seen_.substr(from_), text)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{master_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        from_ = seen_.find(text, from_) + text.size();
        return true;
    }
    int Exit(std::chrono::milliseconds wait = 30s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            char buffer[4096];
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 20) > 0 && ::read(master_, buffer, sizeof buffer) > 0) {
                continue;  // what it writes as it ends is not looked at
            }
        }
        return -1;
    }
    const std::string& Seen() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string seen_;
    std::size_t from_ = 0;
};

TEST(ShellCommand, OnATerminalTakesCallsWordsCompletesAndKeepsHistory) {
    Server server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    Terminal terminal({"specdbi", "shell"});
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitFor("specdbi> ")) << terminal.Seen();

    terminal.Type("getErrorDescription CSN-7002\r");
    ASSERT_TRUE(terminal.WaitFor("\"Print density sensors")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi> ")) << terminal.Seen();

    // The pretty form: one field a line, booleans as true or false.
    terminal.Type("getEiItemByTechMri 10.2.1 1.1.1\r");
    ASSERT_TRUE(terminal.WaitFor("read_only: false")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi> ")) << terminal.Seen();

    // A bad line is told and the shell goes on.
    terminal.Type("getTests RD\r");
    ASSERT_TRUE(terminal.WaitFor("unknown Scope enumerator \"RD\"")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi> ")) << terminal.Seen();

    // A session of its own becomes the current one, named by its number.
    terminal.Type("registerClient person\r");
    ASSERT_TRUE(terminal.WaitFor("session 1 is the current one")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi[1]> ")) << terminal.Seen();

#ifdef SPECDBI_TEST_EDITLINE
    // Tab completes an operation's name, then an enumerator of its parameter.
    terminal.Type("getServiceM\t");
    ASSERT_TRUE(terminal.WaitFor("ri ")) << terminal.Seen();
    terminal.Type("10.4\r");
    ASSERT_TRUE(terminal.WaitFor("\"1.3\"")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi[1]> ")) << terminal.Seen();
    terminal.Type("getTests SCOPE_M\t");
    ASSERT_TRUE(terminal.WaitFor("L ")) << terminal.Seen();
    terminal.Type("\r");
    ASSERT_TRUE(terminal.WaitFor("specdbi[1]> ")) << terminal.Seen();
    // The line before comes back with the up arrow.
    terminal.Type("\x1b[A\x1b[A\r");
    ASSERT_TRUE(terminal.WaitFor("\"1.3\"")) << terminal.Seen();
    ASSERT_TRUE(terminal.WaitFor("specdbi[1]> ")) << terminal.Seen();
#endif

    terminal.Type("quit\r");
    EXPECT_EQ(terminal.Exit(), 0) << terminal.Seen();
}

}  // namespace
}  // namespace specdbi_cli
