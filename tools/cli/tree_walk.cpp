/*
 * Fetches a part of a server's item tree, places each node by its service MRI and renders the
 * result as text lines or JSON. WalkTree makes the server calls and fills a TreeWalk; TreeLines
 * and TreeJson work from that alone, without further calls. Depth is reckoned from the number of
 * dotted steps in an MRI. The enumerator helpers translate between the catalogue's names and their
 * short lower-case forms, treating an enumerator's position in the catalogue as its value.
 */
#include "tree_walk.h"

#include <algorithm>
#include <cctype>

#include "catalogue.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

// One more than the number of dots: "1.1" has 2 steps, and "" has none.
int Steps(const std::string& serviceMri) {
    return serviceMri.empty()
               ? 0
               : 1 + static_cast<int>(std::count(serviceMri.begin(), serviceMri.end(), '.'));
}

// Looked up once and kept as a pointer, so the catalogue must contain SpecdbType and its entries
// must stay where they are.
const Type& NodeTypes() {
    static const Type* const type = [] {
        for (const Type& t : Types()) {
            if (std::string(t.name) == "SpecdbType") {
                return &t;
            }
        }
        return static_cast<const Type*>(nullptr);
    }();
    return *type;
}

// "SPECDBTYPE_": what every enumerator of `type` starts with, up to an
// underscore.
std::size_t PrefixLength(const Type& type) {
    const auto& names = type.enumerators;
    // A single name has nothing to be compared with, so it is kept whole.
    if (names.size() < 2) {
        return 0;
    }
    std::string prefix = names.front();
    for (const std::string name : names) {
        // `prefix` can only shrink here. The four-iterator form of mismatch also stops at the end
        // of a name shorter than the prefix.
        prefix.resize(static_cast<std::size_t>(
            std::mismatch(prefix.begin(), prefix.end(), name.begin(), name.end()).first -
            prefix.begin()));
    }
    // Cutting at the last underscore keeps letters that the names share by chance: A_RD and A_RX
    // have "A_R" in common, but the result is 2, which leaves "rd" and "rx".
    const auto underscore = prefix.rfind('_');
    return underscore == std::string::npos ? 0 : underscore + 1;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool IsAtOrBelow(const std::string& serviceMri, const std::string& root) {
    if (root.empty() || serviceMri == root) {
        return true;
    }
    // The dot after the root is what separates "1.1.4", which is below "1.1", from "1.10", which
    // only begins with the same characters.
    return serviceMri.size() > root.size() && serviceMri.compare(0, root.size(), root) == 0 &&
           serviceMri[root.size()] == '.';
}

sdb::SpecdbTypeMask AllNodeTypes() {
    sdb::SpecdbTypeMask mask;
    for (std::size_t i = 0; i < NodeTypes().enumerators.size(); ++i) {
        mask.push_back(static_cast<sdb::SpecdbType>(i));
    }
    return mask;
}

std::optional<std::size_t> EnumeratorNamed(const Type& type, const std::string& name) {
    const std::string wanted = Lower(name);
    const std::size_t prefix = PrefixLength(type);
    for (std::size_t i = 0; i < type.enumerators.size(); ++i) {
        const std::string full = Lower(type.enumerators[i]);
        // The prefix length was measured on the names as written; lowering the case keeps lengths,
        // so it fits here too. The first match wins.
        if (wanted == full || wanted == full.substr(prefix)) {
            return i;
        }
    }
    return std::nullopt;
}

std::string ShortEnumerator(const Type& type, std::size_t index) {
    // Node types come from the server and may lie outside the catalogue; such a value is shown as
    // "unknown SpecdbType (99)" instead of indexing past the list.
    if (index >= type.enumerators.size()) {
        return "unknown " + std::string(type.name) + " (" + std::to_string(index) + ")";
    }
    return Lower(std::string(type.enumerators[index]).substr(PrefixLength(type)));
}

std::string ShortEnumeratorList(const Type& type) {
    std::string list;
    for (std::size_t i = 0; i < type.enumerators.size(); ++i) {
        list += (i == 0                             ? ""
                 : i + 1 == type.enumerators.size() ? " or "
                                                    : ", ") +
                ShortEnumerator(type, i);
    }
    return list;
}

std::string NodeTypeText(sdb::SpecdbType type) {
    return ShortEnumerator(NodeTypes(), static_cast<std::size_t>(type));
}

std::vector<std::string> NodeTypeTexts() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < NodeTypes().enumerators.size(); ++i) {
        texts.push_back(ShortEnumerator(NodeTypes(), i));
    }
    return texts;
}

TreeWalk WalkTree(sdb::IServerSession& session, const TreeQuery& query) {
    TreeWalk walk;
    const sdb::SpecdbResultList part = session.getTreePart(query.root, query.types, query.scope);
    // At least 1, so that the whole tree's top nodes, which have one step, get depth 0. Below root
    // "1.1", with 2 steps, "1.1.4" gets depth 1.
    const int rootSteps = std::max(Steps(query.root), 1);
    for (const sdb::SpecdbResult& result : part) {
        // Each node looked at costs a call, shown or not.
        if (walk.nodes.size() + walk.deeper >= query.maxNodes) {
            ++walk.pastMaxNodes;
            continue;
        }
        std::string serviceMri = session.getServiceMri(result.getTechnicalMri());
        // An MRI outside the root asked for is treated like a missing one. With root "1.1" and the
        // step "4", the node is placed at "1.1.4".
        if (serviceMri.empty() || !IsAtOrBelow(serviceMri, query.root)) {
            // Not told where it stands: shown as a child of the root.
            const std::string step = result.getServiceMriPart();
            serviceMri = query.root.empty() ? step : query.root + "." + step;
        }
        const int depth = Steps(serviceMri) - rootSteps;
        if (depth > query.depth) {
            ++walk.deeper;
            continue;
        }
        walk.nodes.push_back({std::move(serviceMri), depth, result});
    }
    return walk;
}

std::vector<std::string> TreeLines(const TreeWalk& walk, const TreeQuery& query) {
    std::size_t mriWidth = 0;
    std::size_t typeWidth = 0;
    for (const TreeNode& node : walk.nodes) {
        // The indentation is part of the width, so the type column lines up at every depth: "1" at
        // depth 0 needs 1 and "1.1" at depth 1 needs 5, so types start at column 7, counted from
        // 0. OneLine is applied here as in the second pass, so both measure the same text.
        mriWidth = std::max(
            mriWidth, 2 * static_cast<std::size_t>(node.depth) + OneLine(node.serviceMri).size());
        typeWidth = std::max(typeWidth, NodeTypeText(node.result.getNodeType()).size());
    }
    std::vector<std::string> lines;
    for (const TreeNode& node : walk.nodes) {
        std::string line(2 * static_cast<std::size_t>(node.depth), ' ');
        line += OneLine(node.serviceMri);
        // Pads and cannot cut, as `mriWidth` is the maximum over these same lines.
        line.resize(mriWidth + 2, ' ');
        line += NodeTypeText(node.result.getNodeType());
        line.resize(mriWidth + 2 + typeWidth + 2, ' ');
        line += OneLine(node.result.getServiceName());
        const std::string id = OneLine(node.result.getId());
        if (!id.empty()) {
            line += " (" + id + ")";
        }
        lines.push_back(std::move(line));
    }
    // May be followed by the lines below, when all nodes looked at were too deep.
    if (walk.nodes.empty()) {
        lines.push_back("(0 nodes)");
    }
    if (walk.deeper > 0) {
        lines.push_back("(" + std::to_string(walk.deeper) + " nodes deeper than --depth " +
                        std::to_string(query.depth) + " not shown)");
    }
    if (walk.pastMaxNodes > 0) {
        lines.push_back("(" + std::to_string(walk.pastMaxNodes) + " nodes past the first " +
                        std::to_string(query.maxNodes) + " not shown)");
    }
    return lines;
}

// The counts of nodes left out do not appear in the array. Texts go in as the server gave them,
// without OneLine, since JSON escapes control characters when dumped.
sdb::Json TreeJson(const TreeWalk& walk) {
    sdb::Json nodes = sdb::Json::array();
    for (const TreeNode& node : walk.nodes) {
        sdb::Json json = sdb::ToJson(node.result);
        json["service_mri"] = node.serviceMri;
        json["depth"] = node.depth;
        nodes.push_back(std::move(json));
    }
    return nodes;
}

}  // namespace specdbi_cli
