// specdbi show MRI [--scope S] [--json]
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_docs.h"
#include "commands.h"
#include "render.h"
#include "session_options.h"
#include "tool.h"
#include "tree_walk.h"

namespace specdbi_cli {

namespace {

struct ShowOptions {
    SessionOptions session;
    std::string mri;
    std::string scope = "rd";
    bool json = false;
};

// The node at `mri` alone, or none.
std::optional<TreeNode> NodeAt(sdb::IServerSession& session, const std::string& mri,
                               sdb::Scope scope) {
    TreeQuery query;
    query.root = mri;
    query.types = AllNodeTypes();
    query.scope = scope;
    query.depth = 0;
    TreeWalk walk = WalkTree(session, query);
    for (TreeNode& node : walk.nodes) {
        if (node.serviceMri == mri) {
            return std::move(node);
        }
    }
    return std::nullopt;
}

// The elements of a list of records whose service MRI is `mri` or below it.
sdb::Json AtOrBelow(const sdb::Json& records, const std::string& mri) {
    sdb::Json kept = sdb::Json::array();
    for (const sdb::Json& record : records) {
        const auto serviceMri = record.find("service_mri");
        if (serviceMri != record.end() && serviceMri->is_string() &&
            IsAtOrBelow(serviceMri->get<std::string>(), mri)) {
            kept.push_back(record);
        }
    }
    return kept;
}

// typeName must be the name of a known type, because the lookup is dereferenced unchecked; the
// callers pass literals.
void PrintSection(const std::string& title, const sdb::Json& value, const char* typeName,
                  const View& view, std::ostream& out) {
    out << title << "\n";
    for (const std::string& line : PrettyLines(value, *FindType(typeName), view)) {
        out << "  " << line << "\n";
    }
}

// Works in three steps: find the node, fetch its details, tests and errors, then print. Nothing is
// written to `out` before the last call has succeeded, so a failure leaves no half-printed node
// behind. The returned failure is reported by the caller.
std::optional<Failure> RunShow(const ShowOptions& options, std::ostream& out) {
    const Type& scopes = *FindType("Scope");
    const auto scopeIndex = EnumeratorNamed(scopes, options.scope);
    // Checked before a session is opened, so that a mistyped scope is reported without contacting
    // a server.
    if (!scopeIndex) {
        return Failure{kUsageError, "--scope: unknown Scope \"" + OneLine(options.scope) + "\" (" +
                                        ShortEnumeratorList(scopes) + ")"};
    }
    const auto scope = static_cast<sdb::Scope>(*scopeIndex);
    OpenSession open;
    if (auto failure = Open(options.session, open)) {
        return failure;
    }
    sdb::IServerSession& session = *open.session;
    std::optional<TreeNode> node;
    if (auto failure = Ask("getTreePart", [&] {
            node = NodeAt(session, options.mri, scope);
            if (!node) {
                // A technical MRI stands for the node of its service MRI.
                const std::string serviceMri = session.getServiceMri(options.mri);
                // The second walk is skipped when there is no service MRI or when it equals what
                // was given, as the first walk has already looked there.
                if (!serviceMri.empty() && serviceMri != options.mri) {
                    node = NodeAt(session, serviceMri, scope);
                }
            }
        })) {
        return failure;
    }
    if (!node) {
        return Failure{kNothingMatched, "no node of the tree is at service MRI " +
                                            OneLine(options.mri) + " in scope " +
                                            ShortEnumerator(scopes, *scopeIndex) +
                                            " (specdbi tree lists them)"};
    }
    // From here on the node's own service MRI is used and not the option: given a technical MRI,
    // the option would not fit the "service_mri" values the lists are filtered by.
    const std::string mri = node->serviceMri;
    const std::string technicalMri = node->result.getTechnicalMri();
    // At most one of item and test is set, and for a resource neither; both the JSON and the
    // printed form show just the one that is there.
    std::optional<sdb::Json> item;
    std::optional<sdb::Json> test;
    sdb::Json tests;
    sdb::Json errors;
    const char* step = "getEiItemByTechMri";
    if (auto failure = Ask(step, [&] {
            switch (node->result.getNodeType()) {
                case sdb::SPECDBTYPE_RESOURCE:
                    break;
                case sdb::SPECDBTYPE_PARAMETER:
                case sdb::SPECDBTYPE_USAGE_COUNTER:
                case sdb::SPECDBTYPE_MAINTENANCE_COUNTER:
                    item = sdb::ToJson(session.getEiItemByTechMri(technicalMri, mri));
                    break;
                // Node types that are not listed above are read as tests, so a new type that is no
                // test needs a case of its own.
                default:
                    step = "getTest";
                    test = sdb::ToJson(session.getTest(technicalMri, mri));
                    break;
            }
            step = "getTests";
            // The server is asked for all tests of the scope, and for all errors below, and the
            // lists are cut down to the node's part here. getErrors takes no scope, so the errors
            // are not limited by it.
            tests = AtOrBelow(sdb::ToJson(session.getTests(scope)), mri);
            step = "getErrors";
            errors = AtOrBelow(sdb::ToJson(session.getErrors()), mri);
        })) {
        return failure;
    }
    // For a test at 1.1.1, getTests also returns the record at 1.1.1 that is already in `test`,
    // and without this step it would show twice. A parameter, counter or resource leaves `test`
    // empty, and its list stays whole.
    if (test) {
        // The node's own test is shown as the node; the others below it.
        sdb::Json others = sdb::Json::array();
        for (sdb::Json& other : tests) {
            if (other.value("service_mri", "") != mri) {
                others.push_back(std::move(other));
            }
        }
        tests = std::move(others);
    }

    if (options.json) {
        TreeWalk one;
        // TreeJson takes a whole walk, so the node is wrapped in one of its own and the single
        // element taken out again.
        one.nodes.push_back(*node);
        sdb::Json json = {{"node", TreeJson(one).front()}};
        if (item) {
            // "item" and "test" are left out when they do not apply, while "tests" and "errors"
            // are always there, as empty arrays if need be. A reader who wants a test node's own
            // result must look in "test", as "tests" no longer holds it.
            json["item"] = *item;
        }
        if (test) {
            json["test"] = *test;
        }
        json["tests"] = tests;
        json["errors"] = errors;
        // Texts from the server that are not UTF-8 get replacement characters; the default handler
        // would throw.
        out << json.dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
        return std::nullopt;
    }
    View view;
    view.format = Format::kPretty;
    // The terminal's width is used only when `out` is one; output to a file or a pipe gets 0 and
    // so does not depend on the window the command ran in.
    view.width = IsTerminal(out) ? TerminalWidth() : 0;
    TreeQuery query;
    TreeWalk one;
    one.nodes.push_back(*node);
    // The node is the only one printed, so it stands at the top of its own small tree. The JSON
    // form above keeps the depth that the walk gave it.
    one.nodes.front().depth = 0;
    out << TreeLines(one, query).front() << "\n";
    out << "  technical MRI " << OneLine(technicalMri) << "\n";
    if (item) {
        PrintSection("item", *item, "EiItem", view, out);
    }
    if (test) {
        PrintSection("test", *test, "Test", view, out);
    }
    PrintSection("tests at or below " + OneLine(mri), tests, "Tests", view, out);
    PrintSection("errors at or below " + OneLine(mri), errors, "Errors", view, out);
    return std::nullopt;
}

}  // namespace

void AddShowCommand(CLI::App& app, CommandContext& context) {
    auto* show = app.add_subcommand(
        "show", "Prints one node of a running server's item tree with its tests and errors");
    // Shared with the callback at the end, since parsing and running both happen after this
    // function has returned.
    auto o = std::make_shared<ShowOptions>();
    AddSessionOptions(*show, o->session);
    show->add_option("MRI", o->mri,
                     "The node's service MRI (as specdbi tree shows it), or its technical MRI")
        ->required();
    show->add_option("--scope", o->scope,
                     "The scope of the node, its tests and its errors: " +
                         ShortEnumeratorList(*FindType("Scope")) +
                         ", or the enumerator's full name")
        ->type_name("SCOPE")
        ->capture_default_str();
    show->add_flag("--json", o->json,
                   "Print one JSON object: node, item or test (for a parameter, counter or "
                   "test), tests and errors");
    show->footer(
        "Shows the node's line of specdbi tree, its item (getEiItemByTechMri) or test (getTest) "
        "one field a line, and the tests (getTests) and errors (getErrors) whose service MRI is "
        "at or below the node's.\n");
    Document(*show, {"",
                     {"specdbi show 1.1", "specdbi show 1.1.1", "specdbi show 10.2 --json"},
                     {{kSuccess, ""},
                      {kUsageError, ""},
                      {kUnreachable, ""},
                      {kCallFailed, ""},
                      {kNothingMatched, "no node of the tree is at MRI in the scope"}}});
    // RunShow only returns its failure; Report writes it to the error stream and supplies the exit
    // status, so `out` carries nothing but the node.
    context.Add(show, [o](CommandIo& io) { return Report(RunShow(*o, io.out), io.err); });
}

}  // namespace specdbi_cli
