// specdbi tree [MRI] [--depth N] [--scope S] [--type T,...] [--json]
#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_docs.h"
#include "commands.h"
#include "session_options.h"
#include "tool.h"
#include "tree_walk.h"

namespace specdbi_cli {

namespace {

// The command line's texts as the parser stores them; MakeQuery checks and converts them. An
// optional left unset keeps the default of TreeQuery, or asks for all node types in the case of
// `types`.
struct TreeOptions {
    SessionOptions session;
    std::string root;
    std::optional<std::string> depth;
    std::string scope = "rd";
    std::optional<std::string> types;
    std::optional<std::string> maxNodes;
    bool json = false;
};

// A whole decimal number from `low` to `high`, or the usage error for `option`.
std::optional<Failure> ParseBounded(const std::string& option, const std::string& text,
                                    long long low, long long high, long long& value) {
    const char* const end = text.data() + text.size();
    // from_chars skips no spaces and takes no plus sign, so " 5" and "+5" fail. "12x" parses as 12
    // but stops before the x, which the test of `stop` against `end` catches. A number too big for
    // long long comes back as an error, not wrapped.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // `value` may already be overwritten when this fails: "40" for --depth stores 40, then fails
    // the limit of 32. Callers must use it only on success.
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
        return Failure{kUsageError, option + " takes a number from " + std::to_string(low) +
                                        " to " + std::to_string(high) + ", not " + OneLine(text)};
    }
    return std::nullopt;
}

// An enumerator of `typeName` as --scope or --type gives it, or the usage
// error naming the nearest.
std::optional<Failure> ParseEnumerator(const std::string& option, const char* typeName,
                                       const std::string& text, std::size_t& index) {
    // `typeName` must be a name the catalogue has, as the result is dereferenced at once; it is a
    // literal of the callers, not input.
    const Type& type = *FindType(typeName);
    if (const auto found = EnumeratorNamed(type, text)) {
        index = *found;
        return std::nullopt;
    }
    // The suggestions are drawn from the short names, the form the help shows, though full names
    // are accepted too.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < type.enumerators.size(); ++i) {
        names.push_back(ShortEnumerator(type, i));
    }
    return Failure{kUsageError, option + ": unknown " + typeName + " \"" + OneLine(text) + "\"" +
                                    Nearest(text, names) + " (" + ShortEnumeratorList(type) + ")"};
}

// Stops at the first bad option, which leaves `query` partly filled, so it is to be used only when
// no failure is returned.
std::optional<Failure> MakeQuery(const TreeOptions& options, TreeQuery& query) {
    query.root = options.root;
    if (options.depth) {
        long long depth = 0;
        if (auto failure = ParseBounded("--depth", *options.depth, 0, kMaxTreeDepth, depth)) {
            return failure;
        }
        // The cast to int loses nothing, as ParseBounded has held the number between 0 and
        // kMaxTreeDepth.
        query.depth = static_cast<int>(depth);
    }
    if (options.maxNodes) {
        long long nodes = 0;
        if (auto failure = ParseBounded("--max-nodes", *options.maxNodes, 1,
                                        static_cast<long long>(kMaxTreeNodes), nodes)) {
            return failure;
        }
        query.maxNodes = static_cast<std::size_t>(nodes);
    }
    std::size_t scope = 0;
    if (auto failure = ParseEnumerator("--scope", "Scope", options.scope, scope)) {
        return failure;
    }
    // The position in the catalogue's list is taken as the enum's value, so the catalogue must
    // list the enumerators in value order from 0. The same holds for the node types below.
    query.scope = static_cast<sdb::Scope>(scope);
    if (!options.types) {
        query.types = AllNodeTypes();
        return std::nullopt;
    }
    // Splits at the commas. For "parameter,usage_counter" the first comma is at 9, giving
    // substr(0, 9), and `start` becomes 10; then no comma is found, the length is cut at the end
    // of the text, and the loop ends after that piece. An empty piece, as in "a,,b", is looked up
    // like any other, and a type given twice is asked for twice.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = options.types->find(',', start);
        std::size_t type = 0;
        if (auto failure = ParseEnumerator("--type", "SpecdbType",
                                           options.types->substr(start, comma - start), type)) {
            return failure;
        }
        query.types.push_back(static_cast<sdb::SpecdbType>(type));
        if (comma == std::string::npos) {
            return std::nullopt;
        }
        start = comma + 1;
    }
}

// The options are checked before the session is opened, so a usage error is told without a server.
// Output starts after the whole walk has succeeded, so a call that fails midway leaves no partial
// tree on `out`.
std::optional<Failure> RunTree(const TreeOptions& options, std::ostream& out) {
    TreeQuery query;
    if (auto failure = MakeQuery(options, query)) {
        return failure;
    }
    OpenSession open;
    if (auto failure = Open(options.session, open)) {
        return failure;
    }
    TreeWalk walk;
    if (auto failure = Ask("getTreePart", [&] { walk = WalkTree(*open.session, query); })) {
        return failure;
    }
    if (options.json) {
        // With `replace`, bytes from the server that are not valid UTF-8 become the replacement
        // character; the default handler would throw from dump.
        out << TreeJson(walk).dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
    } else {
        for (const std::string& line : TreeLines(walk, query)) {
            out << line << "\n";
        }
    }
    // Tested after printing, so "(0 nodes)" or an empty array is still written along with the
    // failure. Nodes that were merely too deep count as a match. `pastMaxNodes` needs no test: the
    // limit is at least 1, so it can grow only once a node has been kept or counted as deeper.
    if (walk.nodes.empty() && walk.deeper == 0) {
        return Failure{kNothingMatched,
                       "no node of the tree is at or below " +
                           (query.root.empty() ? std::string("the top")
                                               : "service MRI " + OneLine(query.root)) +
                           " in scope " + ShortEnumerator(*FindType("Scope"), query.scope)};
    }
    return std::nullopt;
}

}  // namespace

void AddTreeCommand(CLI::App& app, CommandContext& context) {
    auto* tree = app.add_subcommand(
        "tree", "Prints the item tree of a running server, or a part of it, as an indented tree");
    // Shared because the parser's options refer to these fields after this function has returned;
    // the copy of `o` in the lambda at the end keeps them alive for the run.
    auto o = std::make_shared<TreeOptions>();
    AddSessionOptions(*tree, o->session);
    // A name without dashes makes this a positional argument. Left out, `root` stays empty, which
    // means the whole tree.
    tree->add_option("MRI", o->root,
                     "The service MRI of the part to print (e.g. 1.1); the whole tree without it");
    tree->add_option("--depth", o->depth,
                     "Print this many levels below MRI, from 0 (MRI alone) to " +
                         std::to_string(kMaxTreeDepth) + " (the default)")
        ->type_name("N");
    // The list of names is built from the catalogue, so the help follows it. capture_default_str
    // reads the field as it is now, so "rd" must already be set.
    tree->add_option("--scope", o->scope,
                     "The scope whose nodes are shown (a scope includes the narrower ones): " +
                         ShortEnumeratorList(*FindType("Scope")) +
                         ", or the enumerator's full name")
        ->type_name("SCOPE")
        ->capture_default_str();
    tree->add_option("--type", o->types,
                     "Only nodes of these types, separated by commas: " +
                         ShortEnumeratorList(*FindType("SpecdbType")) +
                         " (or the enumerators' full names); every type without it")
        ->type_name("T,...");
    tree->add_option("--max-nodes", o->maxNodes,
                     "Print at most this many nodes, from 1 to " + std::to_string(kMaxTreeNodes) +
                         " (the default); the others are counted")
        ->type_name("N");
    tree->add_flag("--json", o->json,
                   "Print the nodes as a JSON array: each node's SpecdbResult with its "
                   "service_mri and depth");
    tree->footer(
        "Each line: the node's service MRI, indented two spaces a level, its type and its "
        "name. The tree comes from the server's getTreePart, each node placed by "
        "getServiceMri of its technical MRI.\n");
    Document(*tree, {"",
                     {"specdbi tree", "specdbi tree 1.1 --depth 1",
                      "specdbi tree --type parameter,usage_counter --scope service",
                      "specdbi tree --json"},
                     {{kSuccess, ""},
                      {kUsageError, ""},
                      {kUnreachable, ""},
                      {kCallFailed, ""},
                      {kNothingMatched, "no node of the tree is at or below MRI in the scope"}}});
    // The options are read when the lambda runs, after parsing, not when the command is added.
    context.Add(tree, [o](CommandIo& io) { return Report(RunTree(*o, io.out), io.err); });
}

}  // namespace specdbi_cli
