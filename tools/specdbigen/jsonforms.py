"""Emits the JSON forms of every enumeration, record, list and value set.

Output:
  json/src/specdbi_json_gen.cpp   one Codec per type and the ToJson/FromJson
                                  instances of the specdbi::json target

How a text, a number, a sequence or a record's object is written and read is
hand-written once in json/src/json_rules.h; this module only names each
enumeration's enumerators and each record's fields and setters.
"""

from .cppfmt import WIDTH, banner, hanging, section
from .model import NAMESPACE


def _lines(lines):
    return "".join(line + "\n" for line in lines)


def _enum(e):
    names = [f'"{n}"' for n in e.enumerators]
    return (
        f"struct {e.name}Names {{\n"
        f'    static constexpr std::string_view kType = "{e.name}";\n'
        + _lines(hanging(
            f"    static constexpr std::array<std::string_view, {len(names)}> kNames = {{",
            names, "};", 8))
        + "};\n"
        + _specialisation(e.name, f"EnumCodec<{e.name}, {e.name}Names>") + "\n"
    )


def _specialisation(name, base):
    """The Codec of a type that is one of the framework's codecs."""
    head, tail = f"template <>\nstruct Codec<{name}>", f": {base} {{}};\n"
    if len(f"struct Codec<{name}> {tail}") <= WIDTH + 1:
        return f"{head} {tail}"
    return f"{head}\n    {tail}"


def _record(r):
    n = r.name
    keys = [f'"{f.name}"' for f in r.fields]
    out = [f"template <>\nstruct Codec<{n}> {{\n"]
    out.append(_lines(hanging(
        f"    static constexpr std::array<const char*, {len(keys)}> kFields = {{", keys, "};", 8)))
    out.append(f"\n    static Json Write(const {n}& value) {{\n")
    out.append("        Json out = Json::object();\n")
    for f in r.fields:
        put = f'Put(out, "{f.name}", value.get{f.stem}());'
        if f.optional:
            out.append(f"        if (value.has{f.stem}()) {{\n            {put}\n        }}\n")
        else:
            out.append(f"        {put}\n")
    out.append("        return out;\n    }\n\n")
    out.append(f"    static {n} Read(const Json& in, const Path& path) {{\n")
    out.append(f'        const Fields fields(in, path, "{n}", kFields);\n')
    out.append(f"        {n} value;\n")
    for f in r.fields:
        how = "Optional" if f.optional else "Required"
        line = f'        fields.{how}("{f.name}", value, &{n}::set{f.stem});'
        out.append(line + "\n")
    out.append("        return value;\n    }\n};\n\n")
    return "".join(out)


def _types(m):
    """Every type with a JSON form, by its C++ name: primitives, enumerations,
    records, lists and value sets."""
    types = ["std::string", "std::int32_t", "bool"]
    types += [e.name for e in m.enums]
    types += [r.name for r in m.records]
    types += [l.name for l in m.lists]
    types += [v.name for v in m.valuesets]
    return types


def _source(m):
    out = [banner("JSON forms of the interface's enumerations, records, lists and value sets.")]
    out.append(
        "#include <array>\n#include <cstdint>\n#include <string>\n#include <string_view>\n\n"
        '#include "json_rules.h"\n\n'
    )
    out.append(f"namespace {NAMESPACE} {{\n\nnamespace json_detail {{\n\n")
    out.append(section("Enumerations: names in value order"))
    out.extend(_enum(e) for e in m.enums)
    out.append(section("Records: fields in declaration order"))
    out.extend(_record(r) for r in m.records)
    out.append(section("Value sets"))
    out.extend(_specialisation(v.name, f"SequenceCodec<{v.name}>") for v in m.valuesets)
    out.append("\n}  // namespace json_detail\n\n")
    out.append(
        "template <class T>\nJson ToJson(const T& value) {\n"
        "    return json_detail::Codec<T>::Write(value);\n}\n\n"
        "template <class T>\nT FromJson(const Json& json) {\n"
        "    return json_detail::Codec<T>::Read(json, json_detail::Path());\n}\n\n"
    )
    out.append(section("Instances"))
    for t in _types(m):
        out.append(f"template Json ToJson<{t}>(const {t}&);\n")
    out.append("\n")
    for t in _types(m):
        out.append(f"template {t} FromJson<{t}>(const Json&);\n")
    out.append(f"\n}}  // namespace {NAMESPACE}\n")
    return "".join(out)


def emit(m):
    return {"json/src/specdbi_json_gen.cpp": _source(m)}
