// The tool's commands that read a server at a glance and keep a connection
// for many calls: tree, show, watch, status and shell. Their parts that need
// no server run here; the commands run as programs against the demo server
// and the suite's test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "catalogue.h"
#include "json_changes.h"
#include "shell_protocol.h"
#include "specdb_server/database.h"
#include "specdb_server/session.h"
#include "status_report.h"
#include "tree_walk.h"

namespace specdbi_cli {
namespace {

namespace sdb = trevik::iface::specdbi;
using sdb::Json;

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

}  // namespace
}  // namespace specdbi_cli
