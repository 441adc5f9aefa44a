// Every session query of the demo, with arguments that find something and
// arguments that do not: what the cross-process tests ask a server process
// and the server's own objects, and compare.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <specdbi/specdbi.h>

namespace specdb_demo {

namespace specdbi = trevik::iface::specdbi;

// Supplies a table of session calls that can be run on any IServerSession and compared as text.
// Queries() builds the table through QUERY, which pairs a method's name with a lambda that calls
// it and passes the result to Text. Running one entry on two sessions and comparing the strings
// shows whether they agree, provided the result type's operator<< prints what matters.
template <class T>
inline std::string Text(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Inline, like the other functions here, so that several source files can include this header
// without duplicate definitions.
inline specdbi::SpecdbTypeMask Mask(std::vector<specdbi::SpecdbType> types) {
    specdbi::SpecdbTypeMask mask;
    for (specdbi::SpecdbType type : types) {
        mask.push_back(type);
    }
    return mask;
}

// The call takes the session as a parameter and keeps none, so an entry may outlive any session it
// was run on.
struct Query {
    const char* operation;
    std::function<std::string(specdbi::IServerSession&)> call;
};

// An operation without arguments works too: QUERY(getErrors) expands to a call of s.getErrors().
// The expansion names specdbi, Query and Text unqualified, so it needs a scope where all three are
// visible.
#define QUERY(operation, ...)                                                                  \
    Query {                                                                                    \
#operation, [](specdbi::IServerSession & s) { return Text(s.operation(__VA_ARGS__)); } \
    }

// Every operation, with arguments that find something and arguments that do not.
inline const std::vector<Query>& Queries() {
    // A static in an inline function is one object for the whole program, so each including file
    // sees the same table. It is filled on the first call, and the language makes that safe
    // between threads.
    static const std::vector<Query> queries = {
        QUERY(getFilteredEiItems, specdbi::SCOPE_SERVICE),
        QUERY(getFilteredEiItems, specdbi::SCOPE_RD),
        QUERY(getEiItemByTechMri, "10.2.1", "1.1.1"),
        QUERY(getEiItemByTechMri, "99.9.9", "9.9.9"),
        QUERY(getEiItemBySrvcMri, "1.2.9", ""),
        QUERY(getEiItemBySrvcMriAndCsn, "1.3.3", "CSN-2002"),
        QUERY(getUsageCounter, "10.2.7", "1.1.7"),
        QUERY(isEiItemCsnImplemented, "1.2.1", "CSN-1002"),
        QUERY(isEiItemCsnImplemented, "1.2.1", "CSN-9999"),
        QUERY(getTests, specdbi::SCOPE_SERVICE),
        QUERY(getTest, "10.4.40", "1.3.40"),
        QUERY(getTestBySrvcMriAndCsn, "1.1.30", "CSN-5002"),
        QUERY(isTestImplemented, "10.3.20", "1.2.20"),
        QUERY(isTestCsnImplemented, "1.2.20", "CSN-5001"),
        QUERY(getPrecondition, "10.2.30", "1.1.30"),
        QUERY(getPrecondition, "99.9.9", "9.9.9"),
        QUERY(getErrors),
        QUERY(getErrorsSorted),
        QUERY(getErrorByTechnicalMriAndId, "10.3.51", "E_TRAY1_JAM"),
        QUERY(getErrorByTechnicalMri, "10.2.50", "1.1.50"),
        QUERY(getErrorDescription, "CSN-7002"),
        QUERY(getErrorDescription, "CSN-0000"),
        QUERY(isErrorImplemented, "10.4.52", "1.3.52"),
        QUERY(getTreePart, "",
              Mask({specdbi::SPECDBTYPE_RESOURCE, specdbi::SPECDBTYPE_INPUT_TEST,
                    specdbi::SPECDBTYPE_PARAMETER, specdbi::SPECDBTYPE_USAGE_COUNTER}),
              specdbi::SCOPE_RD),
        QUERY(getSpecdbItemBySrvcMriAndCsn, "1.2.20", "CSN-5001"),
        QUERY(getServiceMri, "10.4.3"),
        QUERY(getServiceMri, "99.9.9"),
    };
    return queries;
}

}  // namespace specdb_demo
