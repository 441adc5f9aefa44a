// The item tree of a server, walked through its tree queries: what `tree`
// prints and `show` starts from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "catalogue.h"

namespace specdbi_cli {

// Nodes one walk takes from a server's answer, each placed with a call; the
// rest are counted. A server may answer any number, as far as the runtime's
// message size lets it.
inline constexpr std::size_t kMaxTreeNodes = 10000;
// The deepest a node is drawn below the root; deeper ones are counted, so
// that a hostile server's service MRIs of many steps cost no indentation.
inline constexpr int kMaxTreeDepth = 32;

struct TreeQuery {
    std::string root;  // a service MRI; "" for the whole tree
    trevik::iface::specdbi::SpecdbTypeMask types;
    trevik::iface::specdbi::Scope scope = trevik::iface::specdbi::SCOPE_RD;
    int depth = kMaxTreeDepth;  // steps below the root, 0 for the root alone
    std::size_t maxNodes = kMaxTreeNodes;
};

struct TreeNode {
    // The node's full service MRI, as the server gives it for its technical
    // MRI; the root's MRI and the node's own step when the server does not
    // tell (then `depth` is the root's child level).
    std::string serviceMri;
    int depth = 0;  // steps below the root (the whole tree's top nodes: 0)
    trevik::iface::specdbi::SpecdbResult result;
};

struct TreeWalk {
    std::vector<TreeNode> nodes;  // in the server's order (the tree's)
    std::size_t pastMaxNodes = 0;
    std::size_t deeper = 0;  // below the --depth asked
};

// getTreePart(root, types, scope), then getServiceMri of each node's
// technical MRI to place it. RemoteCallError as the calls throw it.
TreeWalk WalkTree(trevik::iface::specdbi::IServerSession& session, const TreeQuery& query);

// Every node type, for a walk that asks for all.
trevik::iface::specdbi::SpecdbTypeMask AllNodeTypes();

// An enumerator of `type` by its name, in any case, with or without the
// prefix its enumeration's names share ("parameter", "SPECDBTYPE_PARAMETER");
// none when it names none.
std::optional<std::size_t> EnumeratorNamed(const Type& type, const std::string& name);
// "parameter": the enumerator without that prefix, in lower case.
std::string ShortEnumerator(const Type& type, std::size_t index);
// "ekom, service, ml or rd": the short names of every enumerator of `type`.
std::string ShortEnumeratorList(const Type& type);
// The node types' short names: what `tree` shows and --type takes.
std::string NodeTypeText(trevik::iface::specdbi::SpecdbType type);
std::vector<std::string> NodeTypeTexts();

// One line a node, indented two spaces a level, its MRI, type and name in
// aligned columns, and a line for the nodes not shown.
std::vector<std::string> TreeLines(const TreeWalk& walk, const TreeQuery& query);
// An array of the nodes: service_mri, depth and the result's JSON form.
trevik::iface::specdbi::Json TreeJson(const TreeWalk& walk);

// Whether `serviceMri` is `root` or lies below it; "" is the whole tree.
bool IsAtOrBelow(const std::string& serviceMri, const std::string& root);

}  // namespace specdbi_cli
