// The demo server's session: answers the spec-database queries of one client
// from the in-memory database.
#pragma once

#include <specdbi/specdbi.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "specdb_server/database.h"

namespace specdb_demo {

// Where the records of a database stand, in the database's order, by the keys
// the queries look them up by: a lookup reads the few records that share its
// key instead of scanning them all, and finds the same first match.
struct DatabaseIndex {
    using Positions = std::unordered_map<std::string, std::vector<std::size_t>>;

    explicit DatabaseIndex(const SpecDatabase& database);

    Positions itemsByTechnicalMri;
    Positions itemsByServiceMri;  // its own and each of its possible MRIs
    Positions testsByTechnicalMri;
    Positions testsByServiceMri;
    Positions errorsByTechnicalMri;
    Positions errorsByCsn;
};

// Every query looks its answer up in the shared, immutable database, so one
// session may serve calls from several runtime threads at once. A lookup that
// finds nothing answers with a default value (a default record, an empty text,
// false, PRECONDITION_NO_PRECONDITION): the interface has no "not found".
//
// Scopes are treated as access levels in rising order (SCOPE_EKOM, SCOPE_SERVICE,
// SCOPE_ML, SCOPE_RD): a query at one scope sees what belongs to that scope and
// to every scope below it. An item without edit information is visible at every
// scope. An operation that the demo does not serve answers its default.
class SpecdbSession final : public specdbi::ServerSessionDefault {
  public:
    SpecdbSession(std::shared_ptr<const SpecDatabase> database, std::string clientName);

    const std::string& clientName() const { return clientName_; }

    specdbi::Precondition getPrecondition(const std::string& technicalMri,
                                          const std::string& serviceMri) override;
    bool isTestImplemented(const std::string& technicalMri, const std::string& serviceMri) override;
    bool isTestCsnImplemented(const std::string& serviceMri, const std::string& csn) override;
    bool isEiItemCsnImplemented(const std::string& serviceMri, const std::string& csn) override;

    specdbi::EiItems getFilteredEiItems(specdbi::Scope scope) override;
    specdbi::EiItem getEiItemByTechMri(const std::string& technicalMri,
                                       const std::string& serviceMri) override;
    specdbi::EiItem getEiItemBySrvcMri(const std::string& serviceMri,
                                       const std::string& csn) override;
    specdbi::EiItem getEiItemBySrvcMriAndCsn(const std::string& serviceMri,
                                             const std::string& csn) override;
    specdbi::EiItem getUsageCounter(const std::string& technicalMri,
                                    const std::string& serviceMri) override;

    specdbi::Tests getTests(specdbi::Scope scope) override;
    specdbi::Test getTest(const std::string& technicalMri, const std::string& serviceMri) override;
    specdbi::Test getTestBySrvcMriAndCsn(const std::string& serviceMri,
                                         const std::string& csn) override;

    specdbi::Errors getErrors() override;
    specdbi::Errors getErrorsSorted() override;
    specdbi::Error getErrorByTechnicalMriAndId(const std::string& technicalMri,
                                               const std::string& id) override;
    specdbi::Error getErrorByTechnicalMri(const std::string& technicalMri,
                                          const std::string& serviceMri) override;
    std::string getErrorDescription(const std::string& csn) override;
    bool isErrorImplemented(const std::string& technicalMri,
                            const std::string& serviceMri) override;

    specdbi::SpecdbResultList getTreePart(const std::string& serviceMri,
                                          const specdbi::SpecdbTypeMask& mask,
                                          specdbi::Scope scope) override;
    specdbi::SpecdbResult getSpecdbItemBySrvcMriAndCsn(const std::string& serviceMri,
                                                       const std::string& csn) override;
    std::string getServiceMri(const std::string& technicalMri) override;

  private:
    // One node of the service tree with what the tree queries select it by.
    struct TreeNode {
        std::string serviceMri;
        std::string csn;
        specdbi::Scope scope;
        specdbi::SpecdbResult result;
    };

    static std::vector<TreeNode> BuildTree(const SpecDatabase& database);

    std::shared_ptr<const SpecDatabase> database_;
    DatabaseIndex index_;  // built with the session, as its tree
    std::string clientName_;
    std::vector<TreeNode> tree_;  // built once, in service-tree order
};

}  // namespace specdb_demo
