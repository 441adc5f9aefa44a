// What differs between two values, field by field: what `watch` prints
// after the first answer and what `replay` prints of a reply that differs
// from the recorded one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/json.h>

#include "catalogue.h"

namespace specdbi_cli {

// One changed place: its path ("[3].name", "sds_edit_info.unit", "" for the
// whole value), its value before and after (none where the place did not
// exist: a field or an element added or taken away), and its type where the
// catalogue tells it.
struct JsonChange {
    std::string path;
    std::optional<trevik::iface::specdbi::Json> before;
    std::optional<trevik::iface::specdbi::Json> after;
    const Type* type = nullptr;
};

struct JsonChanges {
    std::vector<JsonChange> changes;
    // Changed places past the limit, counted but not kept.
    std::size_t more = 0;
};

// Records are compared field by field (with `type`, in the catalogue's
// order of its fields) and lists element by element (an element past the
// shorter list is added or taken away); anything else is a change as a
// whole. At most `limit` changes are kept, so that a hostile or wholly new
// answer costs no more than the two values themselves.
JsonChanges CompareJson(const trevik::iface::specdbi::Json& before,
                        const trevik::iface::specdbi::Json& after, std::size_t limit = 1000,
                        const Type* type = nullptr);

// One side of a change as the pretty form shows a value on one line
// (ValueText) where its type is known, as compact JSON otherwise; "(none)"
// where it is absent.
std::string SideText(const std::optional<trevik::iface::specdbi::Json>& side, const Type* type);

// "[3].name: \"Fuser\" → \"Changed\"", "(value): …" for the whole value.
std::string ChangeText(const JsonChange& change);

}  // namespace specdbi_cli
