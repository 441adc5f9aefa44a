"""Emits what the tests and fuzz targets run over: the marshalled types as
type lists, and the end of the method ids.

Output: src/specdbi_wire_types.h (private to the library's own programs).
A record, list or value set added to the description is then sized, round
tripped and fuzzed without a hand edit anywhere, and an operation added
last does not turn a test's "unknown id" into a known one.
"""

from .cppfmt import banner, wrap
from .model import NAMESPACE


def _entry(name, value):
    return (f"struct {name} {{\n"
            f"    using Marshaller = {NAMESPACE}::{name}Marshaller;\n"
            f"    using Value = {NAMESPACE}::{value};\n"
            f'    static constexpr const char* kName = "{name}Marshaller";\n'
            "};\n")


def emit(m):
    composites = ([r.name for r in m.records] + [l.name for l in m.lists]
                  + [v.name for v in m.valuesets])
    enums = [e.name for e in m.enums]
    end = 1 + max(i.last_id for i in m.interfaces)
    entries = "".join(_entry(n, n) for n in composites + enums)
    text = banner("The marshalled types of the interface, as type lists.") + f"""\
#pragma once

#include <cstdint>

#include <specdbi/wire.h>

// One entry per type, named after it: its marshaller, its value type and the
// marshaller's name. Records come in dependency order, then the lists and the
// value sets in declaration order; the enumerations have a list of their own.
namespace {NAMESPACE}::wire_types {{

template <class... Entries>
struct List {{}};

{entries}
{wrap("using Composites = List<", composites, ">;").rstrip()}
{wrap("using Enumerations = List<", enums, ">;").rstrip()}

// One past the last method id of all interfaces: the first id that no stub serves.
inline constexpr std::int32_t kMethodIdEnd = {end};

}}  // namespace {NAMESPACE}::wire_types
"""
    return {"src/specdbi_wire_types.h": text}
