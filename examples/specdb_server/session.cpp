// Query answers of the demo session.
#include "specdb_server/session.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace specdb_demo {
namespace {

using namespace specdbi;

// Unknown scope values (a client may send any number) see nothing rather than
// everything.
bool VisibleAt(Scope owner, Scope requested) {
    // Checks both ends of the range before comparing. Without the upper check, a number above
    // SCOPE_RD would pass the comparison below for every owner.
    if (requested < SCOPE_EKOM || requested > SCOPE_RD) {
        return false;
    }
    // Scopes are ordered levels: a record of SCOPE_SERVICE is visible to requests at
    // SCOPE_SERVICE, SCOPE_ML and SCOPE_RD, but not at SCOPE_EKOM.
    return owner <= requested;
}

// An item without edit information counts as SCOPE_EKOM, the lowest level, and is therefore
// visible at every accepted scope.
Scope ScopeOf(const EiItem& item) {
    return item.hasSdsEditInfo() ? item.getSdsEditInfo().getScope() : SCOPE_EKOM;
}

// An item or test answers to its own service MRI and to each of its possible MRIs
// (the same item may be shown at several places of the service tree).
template <class R>
bool AnswersTo(const R& record, const std::string& serviceMri) {
    if (record.getServiceMri() == serviceMri) {
        return true;
    }
    // Kept in a local so that begin and end below belong to one and the same list.
    const MriTuples possible = record.getPossibleMris();
    return std::any_of(possible.begin(), possible.end(),
                       [&](const MriTuple& mri) { return mri.getServiceMri() == serviceMri; });
}

// The first record, in database order, of those that `positions` holds under
// `key`, that `pred` takes.
template <class R, class Pred>
std::optional<R> FindFirst(const std::vector<R>& records, const DatabaseIndex::Positions& positions,
                           const std::string& key, Pred pred) {
    // A key without records has no entry in the map. Using find instead of operator[] leaves the
    // const index unchanged and makes a miss an empty result.
    const auto it = positions.find(key);
    if (it == positions.end()) {
        return std::nullopt;
    }
    // IndexBy stores positions in rising order, so the first one accepted is also the first match
    // in the database.
    for (const std::size_t at : it->second) {
        if (pred(records[at])) {
            // Returns a copy of the record, so the caller's result does not point into the
            // database.
            return records[at];
        }
    }
    return std::nullopt;
}

// Maps each key to the positions of the records that have it. The function passed as keys returns
// a list, so one record can be filed under several keys. Positions refer to the vector as it is
// now and lose their meaning if records are inserted, removed or reordered.
template <class R, class Keys>
DatabaseIndex::Positions IndexBy(const std::vector<R>& records, Keys keys) {
    DatabaseIndex::Positions positions;
    for (std::size_t at = 0; at < records.size(); ++at) {
        for (const std::string& key : keys(records[at])) {
            auto& list = positions[key];
            // Avoids listing a record twice under one key, as when an item at 1.2 also names 1.2
            // among its possible MRIs. Positions only rise, so an earlier entry for the same
            // record can only be the last one, and checking that is enough.
            if (list.empty() || list.back() != at) {
                list.push_back(at);
            }
        }
    }
    return positions;
}

// Wraps the single key in a vector because IndexBy expects a list of keys for each record.
template <class R>
std::vector<std::string> TechnicalMriOf(const R& record) {
    return {record.getTechnicalMri()};
}

// Files a record under its own service MRI alone. The test index uses this, so possible MRIs of a
// test play no part in lookups by service MRI and CSN.
template <class R>
std::vector<std::string> ServiceMriOf(const R& record) {
    return {record.getServiceMri()};
}

// An item answers to its own service MRI and to each of its possible ones.
std::vector<std::string> ServiceMrisOf(const EiItem& item) {
    std::vector<std::string> mris{item.getServiceMri()};
    for (const MriTuple& mri : item.getPossibleMris()) {
        mris.push_back(mri.getServiceMri());
    }
    return mris;
}

std::optional<EiItem> FindItem(const SpecDatabase& db, const DatabaseIndex& index,
                               const std::string& technicalMri, const std::string& serviceMri) {
    return FindFirst(db.items, index.itemsByTechnicalMri, technicalMri,
                     [&](const EiItem& item) { return AnswersTo(item, serviceMri); });
}

// Follows the same rule as FindItem, including possible MRIs. It serves getPrecondition,
// isTestImplemented and getTest, so these three agree on which test a pair of MRIs means.
std::optional<Test> FindTest(const SpecDatabase& db, const DatabaseIndex& index,
                             const std::string& technicalMri, const std::string& serviceMri) {
    return FindFirst(db.tests, index.testsByTechnicalMri, technicalMri,
                     [&](const Test& test) { return AnswersTo(test, serviceMri); });
}

// The index key is the test's own service MRI, so a record found under it already has the right
// MRI and just the CSN is left to compare.
std::optional<Test> FindTestByCsn(const SpecDatabase& db, const DatabaseIndex& index,
                                  const std::string& serviceMri, const std::string& csn) {
    return FindFirst(db.tests, index.testsByServiceMri, serviceMri,
                     [&](const Test& test) { return test.getCsn() == csn; });
}

std::optional<EiItem> FindItemByCsn(const SpecDatabase& db, const DatabaseIndex& index,
                                    const std::string& serviceMri, const std::string& csn) {
    // The item index also lists items under their possible MRIs, so the own service MRI has to be
    // compared again. An item at 1.9 with possible MRI 1.8 is found under key 1.8 and refused
    // here.
    return FindFirst(db.items, index.itemsByServiceMri, serviceMri, [&](const EiItem& item) {
        return item.getServiceMri() == serviceMri && item.getCsn() == csn;
    });
}

// Compares the error's own service MRI exactly; unlike items and tests, errors are not matched
// through possible MRIs.
std::optional<Error> FindError(const SpecDatabase& db, const DatabaseIndex& index,
                               const std::string& technicalMri, const std::string& serviceMri) {
    return FindFirst(db.errors, index.errorsByTechnicalMri, technicalMri,
                     [&](const Error& error) { return error.getServiceMri() == serviceMri; });
}

// The tree knows only some kinds of items and tests; the others have no node.
std::optional<SpecdbType> NodeTypeOf(InfoType type) {
    // An empty result makes BuildTree leave the item out of the tree. Lookups and
    // getFilteredEiItems read the database instead, so they still find it.
    switch (type) {
        case INFOTYPE_PARAMETER:
            return SPECDBTYPE_PARAMETER;
        case INFOTYPE_USAGE_COUNTER:
            return SPECDBTYPE_USAGE_COUNTER;
        case INFOTYPE_MAINTENANCE_COUNTER:
            return SPECDBTYPE_MAINTENANCE_COUNTER;
        default:
            return std::nullopt;
    }
}

// The counterpart for tests, chosen by overload on the argument type. A test type not listed here
// gets no tree node but can still be found by the other queries.
std::optional<SpecdbType> NodeTypeOf(TestType type) {
    switch (type) {
        case TESTTYPE_INPUTTEST:
            return SPECDBTYPE_INPUT_TEST;
        case TESTTYPE_OUTPUTTEST:
            return SPECDBTYPE_OUTPUT_TEST;
        case TESTTYPE_SPECIALTEST:
            return SPECDBTYPE_SPECIAL_TEST;
        case TESTTYPE_ADJUSTMENTTEST:
            return SPECDBTYPE_ADJUSTMENT_TEST;
        case TESTTYPE_INFOTEST:
            return SPECDBTYPE_INFO_TEST;
        default:
            return std::nullopt;
    }
}

// "1.2.20" -> "20": a node's own step below its parent.
std::string LastStep(const std::string& serviceMri) {
    const auto dot = serviceMri.rfind('.');
    // A service MRI without a dot, such as "1", is its own step and is returned whole.
    return dot == std::string::npos ? serviceMri : serviceMri.substr(dot + 1);
}

// Whether `serviceMri` is `root` or lies below it; the empty root is the whole tree.
bool IsAtOrBelow(const std::string& serviceMri, const std::string& root) {
    if (root.empty() || serviceMri == root) {
        return true;
    }
    // The length check comes first because it keeps the index root.size() inside the string. The
    // dot makes steps match whole: "1.1.30" starts with "1.1.3", but the next character is "0", so
    // it is not below it.
    return serviceMri.size() > root.size() && serviceMri.compare(0, root.size(), root) == 0 &&
           serviceMri[root.size()] == '.';
}

// Orders service MRIs as a tree is shown: step by step, numbers by value, so
// "1.2" < "1.2.7" < "1.2.20" < "1.3".
bool TreeOrder(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        // If no dot is left, find gives npos and substr takes the whole rest as the last step.
        const std::string_view stepA = a.substr(0, a.find('.'));
        const std::string_view stepB = b.substr(0, b.find('.'));
        unsigned long numA = 0;
        unsigned long numB = 0;
        const auto [endA, errA] = std::from_chars(stepA.data(), stepA.data() + stepA.size(), numA);
        const auto [endB, errB] = std::from_chars(stepB.data(), stepB.data() + stepB.size(), numB);
        // A step counts as a number only if parsing succeeds and uses it up to the end. A step
        // such as "20a", or a value too large for unsigned long, makes this pair of steps compare
        // as text.
        const bool numeric = errA == std::errc() && endA == stepA.data() + stepA.size() &&
                             errB == std::errc() && endB == stepB.data() + stepB.size();
        // The first differing step decides. As numbers 7 comes before 20, whereas as text "20"
        // would come before "7". Steps of equal value, such as "07" and "7", count as the same and
        // the next step is looked at.
        if (numeric ? numA != numB : stepA != stepB) {
            return numeric ? numA < numB : stepA < stepB;
        }
        // Removes the step and its dot. The last step has no dot after it, so the length is capped
        // at what is left; remove_prefix must not go past the end.
        a.remove_prefix(std::min(a.size(), stepA.size() + 1));
        b.remove_prefix(std::min(b.size(), stepB.size() + 1));
    }
    // Reached when one side has run out with all compared steps equal. The shorter MRI, the
    // parent, comes first, and equal MRIs give false both ways, which lets the stable sort keep
    // their order.
    return a.empty() && !b.empty();
}

}  // namespace

// Goes through the records once for each index and stores positions, not copies. The index
// therefore has to be used with the same, unchanged database it was built from. Items are filed
// under possible service MRIs too, tests just under their own.
DatabaseIndex::DatabaseIndex(const SpecDatabase& db)
    : itemsByTechnicalMri(IndexBy(db.items, TechnicalMriOf<EiItem>)),
      itemsByServiceMri(IndexBy(db.items, ServiceMrisOf)),
      testsByTechnicalMri(IndexBy(db.tests, TechnicalMriOf<Test>)),
      testsByServiceMri(IndexBy(db.tests, ServiceMriOf<Test>)),
      errorsByTechnicalMri(IndexBy(db.errors, TechnicalMriOf<Error>)),
      errorsByCsn(IndexBy(
          db.errors, [](const Error& error) { return std::vector<std::string>{error.getCsn()}; })) {
}

// The database must not be null, since it is dereferenced here. The index and the tree are built
// from the member because the parameter has been moved from, which requires database_ to be
// initialized before them.
SpecdbSession::SpecdbSession(std::shared_ptr<const SpecDatabase> database, std::string clientName)
    : database_(std::move(database)),
      index_(*database_),
      clientName_(std::move(clientName)),
      tree_(BuildTree(*database_)) {}

// Flattens resources, items and tests into one list sorted in tree order. It runs once for each
// session, so getTreePart needs no sorting of its own.
std::vector<SpecdbSession::TreeNode> SpecdbSession::BuildTree(const SpecDatabase& db) {
    std::vector<TreeNode> tree;
    // Resources get an empty CSN and SCOPE_EKOM, so they are visible at every accepted scope and
    // keep the structure of the tree in view.
    for (const Resource& resource : db.resources) {
        tree.push_back({resource.service_mri, "", SCOPE_EKOM,
                        SpecdbResult(resource.technical_mri, resource.id, resource.service_name,
                                     LastStep(resource.service_mri), SPECDBTYPE_RESOURCE)});
    }
    for (const EiItem& item : db.items) {
        // Items without a node type are skipped. The others carry the scope from ScopeOf, which
        // getTreePart checks later.
        if (const auto type = NodeTypeOf(item.getInfoType())) {
            const std::string serviceMri = item.getServiceMri();
            tree.push_back({serviceMri, item.getCsn(), ScopeOf(item),
                            SpecdbResult(item.getTechnicalMri(), item.getId(), item.getName(),
                                         LastStep(serviceMri), *type)});
        }
    }
    for (const Test& test : db.tests) {
        if (const auto type = NodeTypeOf(test.getTestType())) {
            const std::string serviceMri = test.getServiceMri();
            tree.push_back({serviceMri, test.getCsn(), test.getScope(),
                            SpecdbResult(test.getTechnicalMri(), test.getId(),
                                         test.getServiceName(), LastStep(serviceMri), *type)});
        }
    }
    // The sort is stable, so nodes with the same service MRI keep the order in which they were
    // added: resources, then items, then tests, each in database order.
    std::stable_sort(tree.begin(), tree.end(), [](const TreeNode& a, const TreeNode& b) {
        return TreeOrder(a.serviceMri, b.serviceMri);
    });
    return tree;
}

// ---- Tests and their preconditions ------------------------------------------------

Precondition SpecdbSession::getPrecondition(const std::string& technicalMri,
                                            const std::string& serviceMri) {
    const auto test = FindTest(*database_, index_, technicalMri, serviceMri);
    // An unknown test and a test without a precondition give the same answer; isTestImplemented
    // tells them apart.
    return test ? test->getPrecondition() : PRECONDITION_NO_PRECONDITION;
}

bool SpecdbSession::isTestImplemented(const std::string& technicalMri,
                                      const std::string& serviceMri) {
    return FindTest(*database_, index_, technicalMri, serviceMri).has_value();
}

bool SpecdbSession::isTestCsnImplemented(const std::string& serviceMri, const std::string& csn) {
    return FindTestByCsn(*database_, index_, serviceMri, csn).has_value();
}

Tests SpecdbSession::getTests(Scope scope) {
    Tests visible;
    // Scans the whole list because no index covers scopes, and so the result keeps database order.
    // A scope outside the accepted range gives an empty list.
    for (const Test& test : database_->tests) {
        if (VisibleAt(test.getScope(), scope)) {
            visible.push_back(test);
        }
    }
    return visible;
}

Test SpecdbSession::getTest(const std::string& technicalMri, const std::string& serviceMri) {
    // A miss becomes a default-constructed Test, so callers get a record in either case.
    return FindTest(*database_, index_, technicalMri, serviceMri).value_or(Test());
}

Test SpecdbSession::getTestBySrvcMriAndCsn(const std::string& serviceMri, const std::string& csn) {
    return FindTestByCsn(*database_, index_, serviceMri, csn).value_or(Test());
}

// ---- Engine-information items ------------------------------------------------------

bool SpecdbSession::isEiItemCsnImplemented(const std::string& serviceMri, const std::string& csn) {
    return FindItemByCsn(*database_, index_, serviceMri, csn).has_value();
}

EiItems SpecdbSession::getFilteredEiItems(Scope scope) {
    EiItems visible;
    for (const EiItem& item : database_->items) {
        // Goes through ScopeOf, not the edit information directly, so items without that
        // information are included at the lowest scope.
        if (VisibleAt(ScopeOf(item), scope)) {
            visible.push_back(item);
        }
    }
    return visible;
}

EiItem SpecdbSession::getEiItemByTechMri(const std::string& technicalMri,
                                         const std::string& serviceMri) {
    return FindItem(*database_, index_, technicalMri, serviceMri).value_or(EiItem());
}

// The CSN narrows the search only when given.
EiItem SpecdbSession::getEiItemBySrvcMri(const std::string& serviceMri, const std::string& csn) {
    // Accepts items found through a possible MRI as well, since the index already covers those and
    // the predicate does not compare the service MRI again. This makes it wider than
    // getEiItemBySrvcMriAndCsn.
    return FindFirst(database_->items, index_.itemsByServiceMri, serviceMri,
                     [&](const EiItem& item) { return csn.empty() || item.getCsn() == csn; })
        .value_or(EiItem());
}

EiItem SpecdbSession::getEiItemBySrvcMriAndCsn(const std::string& serviceMri,
                                               const std::string& csn) {
    return FindItemByCsn(*database_, index_, serviceMri, csn).value_or(EiItem());
}

// Maintenance counters count usage too (towards the next maintenance), so both
// kinds of counter answer here; a parameter with the same MRIs does not.
EiItem SpecdbSession::getUsageCounter(const std::string& technicalMri,
                                      const std::string& serviceMri) {
    const auto item = FindItem(*database_, index_, technicalMri, serviceMri);
    // The test for a missing item comes first, so the type is not read from an empty optional.
    if (!item || (item->getInfoType() != INFOTYPE_USAGE_COUNTER &&
                  item->getInfoType() != INFOTYPE_MAINTENANCE_COUNTER)) {
        return EiItem();
    }
    return *item;
}

// ---- Errors --------------------------------------------------------------------------

Errors SpecdbSession::getErrors() {
    return database_->errors;
}

// Sorted by the records' own order: technical MRI first, then service MRI, id, ...
Errors SpecdbSession::getErrorsSorted() {
    // Sorts a copy: the database is shared and const, and getErrors has to go on returning the
    // original order.
    Errors sorted = database_->errors;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

Error SpecdbSession::getErrorByTechnicalMriAndId(const std::string& technicalMri,
                                                 const std::string& id) {
    // The technical MRI selects the candidates and the id decides among them. With E1, E2 and E3
    // all under 20.1, a query for E3 passes over the first two.
    return FindFirst(database_->errors, index_.errorsByTechnicalMri, technicalMri,
                     [&](const Error& error) { return error.getId() == id; })
        .value_or(Error());
}

Error SpecdbSession::getErrorByTechnicalMri(const std::string& technicalMri,
                                            const std::string& serviceMri) {
    return FindError(*database_, index_, technicalMri, serviceMri).value_or(Error());
}

std::string SpecdbSession::getErrorDescription(const std::string& csn) {
    // The CSN is the index key itself, so the predicate accepts whatever is found first. If E1 and
    // E2 share a CSN, the description of E1 is returned. An unknown CSN gives an empty string.
    const auto error =
        FindFirst(database_->errors, index_.errorsByCsn, csn, [](const Error&) { return true; });
    return error ? error->getLongDescription() : std::string();
}

bool SpecdbSession::isErrorImplemented(const std::string& technicalMri,
                                       const std::string& serviceMri) {
    return FindError(*database_, index_, technicalMri, serviceMri).has_value();
}

// ---- The service tree ----------------------------------------------------------------

// The mask lists the node types wanted; an empty mask selects nothing.
SpecdbResultList SpecdbSession::getTreePart(const std::string& serviceMri,
                                            const SpecdbTypeMask& mask, Scope scope) {
    SpecdbResultList part;
    // The tree is already sorted, so appending the matches in passing gives the part in tree
    // order.
    for (const TreeNode& node : tree_) {
        const bool wanted =
            std::find(mask.begin(), mask.end(), node.result.getNodeType()) != mask.end();
        // All three conditions have to hold. A parent hidden by its type or scope does not hide
        // its children, because each node is judged for itself.
        if (wanted && IsAtOrBelow(node.serviceMri, serviceMri) && VisibleAt(node.scope, scope)) {
            part.push_back(node.result);
        }
    }
    return part;
}

SpecdbResult SpecdbSession::getSpecdbItemBySrvcMriAndCsn(const std::string& serviceMri,
                                                         const std::string& csn) {
    // Takes the first node in tree order on which both values match. Records without a node type
    // are not found here, even if the item or test lookups by CSN know them.
    const auto node = std::find_if(tree_.begin(), tree_.end(), [&](const TreeNode& n) {
        return n.serviceMri == serviceMri && n.csn == csn;
    });
    return node == tree_.end() ? SpecdbResult() : node->result;
}

// Tries resources, items, tests and errors in this order and returns the own service MRI of the
// first record with the technical MRI. A technical MRI shared between kinds is therefore answered
// by the earlier kind.
std::string SpecdbSession::getServiceMri(const std::string& technicalMri) {
    const SpecDatabase& db = *database_;
    // Resources have no index, so they are searched one by one.
    for (const Resource& resource : db.resources) {
        if (resource.technical_mri == technicalMri) {
            return resource.service_mri;
        }
    }
    // The technical MRI is already the index key, so any record found under it will do. The
    // generic parameter lets one lambda serve items, tests and errors.
    const auto any = [](const auto&) { return true; };
    if (const auto item = FindFirst(db.items, index_.itemsByTechnicalMri, technicalMri, any)) {
        return item->getServiceMri();
    }
    if (const auto test = FindFirst(db.tests, index_.testsByTechnicalMri, technicalMri, any)) {
        return test->getServiceMri();
    }
    if (const auto error = FindFirst(db.errors, index_.errorsByTechnicalMri, technicalMri, any)) {
        return error->getServiceMri();
    }
    // An empty string tells the caller that no record has this technical MRI.
    return std::string();
}

}  // namespace specdb_demo
