// What changed between two answers of the same call, field by field: what
// `watch` prints after the first answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/json.h>

namespace specdbi_cli {

// One changed place: its path ("[3].name", "sds_edit_info.unit", "" for the
// whole value) and its value before and after; none where the place did not
// exist (a field or an element added or taken away).
struct JsonChange {
    std::string path;
    std::optional<trevik::iface::specdbi::Json> before;
    std::optional<trevik::iface::specdbi::Json> after;
};

struct JsonChanges {
    std::vector<JsonChange> changes;
    // Changed places past the limit, counted but not kept.
    std::size_t more = 0;
};

// Records are compared field by field and lists element by element (an
// element past the shorter list is added or taken away); anything else is a
// change as a whole. At most `limit` changes are kept, so that a hostile or
// wholly new answer costs no more than the two values themselves.
JsonChanges CompareJson(const trevik::iface::specdbi::Json& before,
                        const trevik::iface::specdbi::Json& after, std::size_t limit = 1000);

// "[3].name: \"Fuser\" → \"Changed\"", a missing side shown as "(none)"; the
// values as compact JSON on one line.
std::string ChangeText(const JsonChange& change);

}  // namespace specdbi_cli
