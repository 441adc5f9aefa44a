#include "tree_walk.h"

#include <algorithm>
#include <cctype>

#include "catalogue.h"

namespace specdbi_cli {

namespace {

int Steps(const std::string& serviceMri) {
    return serviceMri.empty()
               ? 0
               : 1 + static_cast<int>(std::count(serviceMri.begin(), serviceMri.end(), '.'));
}

const std::vector<const char*>& NodeTypeNames() {
    static const std::vector<const char*> names = [] {
        for (const Type& type : Types()) {
            if (std::string(type.name) == "SpecdbType") {
                return type.enumerators;
            }
        }
        return std::vector<const char*>{};
    }();
    return names;
}

// "SPECDBTYPE_": what every enumerator of the node types starts with, up to
// an underscore.
std::size_t PrefixLength() {
    static const std::size_t length = [] {
        const auto& names = NodeTypeNames();
        if (names.size() < 2) {
            return std::size_t{0};
        }
        std::string prefix = names.front();
        for (const std::string name : names) {
            prefix.resize(
                std::mismatch(prefix.begin(), prefix.end(), name.begin(), name.end()).first -
                prefix.begin());
        }
        const auto underscore = prefix.rfind('_');
        return underscore == std::string::npos ? std::size_t{0} : underscore + 1;
    }();
    return length;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A server's text on one line: control bytes as '?'.
std::string Clean(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

bool IsAtOrBelow(const std::string& serviceMri, const std::string& root) {
    if (root.empty() || serviceMri == root) {
        return true;
    }
    return serviceMri.size() > root.size() && serviceMri.compare(0, root.size(), root) == 0 &&
           serviceMri[root.size()] == '.';
}

sdb::SpecdbTypeMask AllNodeTypes() {
    sdb::SpecdbTypeMask mask;
    for (std::size_t i = 0; i < NodeTypeNames().size(); ++i) {
        mask.push_back(static_cast<sdb::SpecdbType>(i));
    }
    return mask;
}

std::optional<sdb::SpecdbType> NodeTypeNamed(const std::string& name) {
    const std::string wanted = Lower(name);
    const auto& names = NodeTypeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string full = Lower(names[i]);
        if (wanted == full || wanted == full.substr(PrefixLength())) {
            return static_cast<sdb::SpecdbType>(i);
        }
    }
    return std::nullopt;
}

std::string NodeTypeText(sdb::SpecdbType type) {
    const auto& names = NodeTypeNames();
    const auto index = static_cast<std::size_t>(type);
    if (index >= names.size()) {
        return "type " + std::to_string(static_cast<long>(type));
    }
    return Lower(std::string(names[index]).substr(PrefixLength()));
}

std::vector<std::string> NodeTypeTexts() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < NodeTypeNames().size(); ++i) {
        texts.push_back(NodeTypeText(static_cast<sdb::SpecdbType>(i)));
    }
    return texts;
}

TreeWalk WalkTree(sdb::IServerSession& session, const TreeQuery& query) {
    TreeWalk walk;
    const sdb::SpecdbResultList part = session.getTreePart(query.root, query.types, query.scope);
    const int rootSteps = std::max(Steps(query.root), 1);
    for (const sdb::SpecdbResult& result : part) {
        if (walk.nodes.size() >= query.maxNodes) {
            ++walk.pastMaxNodes;
            continue;
        }
        std::string serviceMri = session.getServiceMri(result.getTechnicalMri());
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
        mriWidth = std::max(
            mriWidth, 2 * static_cast<std::size_t>(node.depth) + Clean(node.serviceMri).size());
        typeWidth = std::max(typeWidth, NodeTypeText(node.result.getNodeType()).size());
    }
    std::vector<std::string> lines;
    for (const TreeNode& node : walk.nodes) {
        std::string line(2 * static_cast<std::size_t>(node.depth), ' ');
        line += Clean(node.serviceMri);
        line.resize(mriWidth + 2, ' ');
        line += NodeTypeText(node.result.getNodeType());
        line.resize(mriWidth + 2 + typeWidth + 2, ' ');
        line += Clean(node.result.getServiceName());
        const std::string id = Clean(node.result.getId());
        if (!id.empty()) {
            line += " (" + id + ")";
        }
        lines.push_back(std::move(line));
    }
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
