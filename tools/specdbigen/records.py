"""Emits the data model: enumerations, records, lists, value sets and their texts.

Outputs:
  include/specdbi/enums.h          the enumerations and their stream operators
  include/specdbi/records.h        the record classes, list aliases, value sets
  src/specdbi_impl.h               the records' implementation classes (private)
  src/specdbistructimpl_gen.cpp    record construction, accessors, comparisons
  src/specdbi_tostring_gen.cpp     name tables, list printing, ToString/FromString/TryFromString

The generated code only names fields and types; what is done with them
(cloning, comparing, printing, reporting) is written once in
src/record_algorithms.h.
"""

from .cppfmt import WIDTH, banner, comment, fit, section, wrap
from .model import NAMESPACE

# ---- Small helpers --------------------------------------------------------

def public(f):
    """The C++ type of a field as the record's accessors and constructors take it."""
    return f"std::optional<{f.type.alias}>" if f.optional else f.type.alias


def stored(f):
    """The C++ type of a field as the implementation class holds it: a text or
    a list in the implementation object's own kind (detail::Text,
    detail::List), whose memory comes from the blocks the thread keeps."""
    if f.type.kind == "string":
        held = "detail::Text"
    elif f.type.kind == "list":
        held = f"detail::List<{f.type.element.cpp}>"
    else:
        held = f.type.alias
    return f"std::optional<{held}>" if f.optional else held


def default_param(t):
    """How getOrDefault takes its default: small values by value."""
    return t.alias if t.by_value_param else f"const {t.alias}&"


def moved(f, name=None):
    """The argument that hands a by-value parameter on, moving what is worth it."""
    name = name or f.name
    return name if f.type.by_value_param else f"std::move({name})"


def initializer(m, f):
    """The default member initializer of a field that is not a class type."""
    if f.optional:
        return ""
    if f.type.kind == "int32":
        return " = 0"
    if f.type.kind == "bool":
        return " = false"
    if f.type.kind == "enum":
        return " = " + m.enum(f.type.name).enumerators[0]
    return ""


def params(r):
    return [f"{public(f)} {f.name}" for f in r.fields]


def sentence(text, capital=True):
    """A description from the interface description as a sentence, with its
    full stop (and capitalised, unless it follows a field's name)."""
    text = text.strip()
    if not text:
        return text
    first = text[:1].upper() if capital else text[:1]
    return first + text[1:] + ("" if text.endswith(".") else ".")


def field_comment(f):
    """The comment above a field's accessors: the field's name, whether it is
    optional, and what the interface description says of it."""
    head = f"{f.name}{' (optional)' if f.optional else ''}"
    return comment(f"{head}: {sentence(f.comment, False)}" if f.comment else head, 4)


# ---- include/specdbi/enums.h ----------------------------------------------


def enums_header(m):
    out = [banner("The enumerations of the interface."), "#pragma once\n\n"]
    out.append("#include <cstdint>\n#include <iosfwd>\n\n")
    out.append(f"namespace {NAMESPACE} {{\n\n")
    out.append(
        "// Each enumeration is held as a 32-bit value and travels as that value; a\n"
        "// value that names no enumerator is kept as it is and prints as\n"
        '// "unknown <type>". For every enumeration E:\n'
        "//   operator<<   writes the enumerator's name as one text (the stream's\n"
        "//                width and fill apply);\n"
        "//   operator>>   stores the value named by the stream's whole buffer, without\n"
        "//                consuming it; see FromString in <specdbi/text.h>, and\n"
        "//                TryFromString there for a name that may name none.\n\n"
    )
    for e in m.enums:
        if e.comment:
            out.append(comment(sentence(e.comment)))
        out.append(f"enum {e.name} : std::int32_t {{\n")
        out.extend(f"    {name} = {value},\n" for value, name in enumerate(e.enumerators))
        out.append("};\n")
        out.append(f"std::ostream& operator<<(std::ostream& out, const {e.name}& value);\n")
        out.append(f"std::istream& operator>>(std::istringstream& in, {e.name}& value);\n\n")
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)


# ---- include/specdbi/records.h --------------------------------------------

RECORDS_INTRO = """\
// Every record is a value: a small handle over an implementation object of its
// own. Copies are deep, so changing a copy never changes the original. A record
// that was moved from is empty: it may only be assigned to, copied (the copy is
// empty too) or destroyed.
//
// A field with stem S (technical_mri: TechnicalMri) has getS, which returns a
// copy, and setS, which takes the new value by value. An optional field also
// has hasS, getOrDefaultS and clearS; its getS raises the fatal report
// "Optional not assigned" when the field is unset.
//
// equals and lessThan compare the fields in declaration order: texts byte by
// byte as unsigned values (a prefix first), numbers and enumerations by value,
// false before true, an unset optional before a set one, lists element by
// element (a prefix first). The comparison operators are equals and lessThan.
// toString gives "EiData; id=...; index_nr='none'; ...", nested records inline
// and lists as "[a, b]"; operator<< inserts it as one text.
//
// The declaration order is also the order of the field-wise constructor's
// parameters and of the wire layout.

"""


def record_class(r):
    n = r.name
    out = []
    out.append(comment(sentence(r.comment) or f"The record {n}."))
    out.append(f"class {n} {{\n  public:\n")
    unset = "; optional fields are unset" if r.optional_fields else ""
    out.append(f"    {n}();  // every field holds its default{unset}\n")
    # Never explicit, not even for one field: a record is a value that users
    # build in braces ({"text"}) wherever its type is known, as for any other.
    out.append(wrap(f"    {n}(", params(r), ");"))
    out.append(f"    {n}(const {n}& other);\n")
    out.append(f"    {n}({n}&& other) noexcept;  // leaves other empty\n")
    out.append(f"    {n}& operator=(const {n}& other);\n")
    out.append(f"    {n}& operator=({n}&& other) noexcept;  // leaves other empty\n")
    out.append(f"    ~{n}();\n")
    for f in r.fields:
        t, s = f.type.alias, f.stem
        out.append("\n" + field_comment(f))
        if f.optional:
            out.append(f"    bool has{s}() const;\n")
        out.append(f"    {t} get{s}() const;\n")
        if f.optional:
            line = f"    {t} getOrDefault{s}({default_param(f.type)} defaultValue) const;"
            out.append(fit(line) + "\n")
        out.append(f"    void set{s}({t} value);\n")
        if f.optional:
            out.append(f"    void clear{s}();\n")
    out.append(
        f"\n    bool equals(const {n}& other) const;\n"
        f"    bool lessThan(const {n}& other) const;\n"
        "    std::string toString() const;\n\n"
        "  private:\n"
        "    friend struct detail::ImplAccess;\n"
        f"    detail::ImplHandle<{r.impl}> impl_;\n"
        "};\n\n"
    )
    for op in ("==", "!=", "<", "<=", ">", ">="):
        out.append(f"bool operator{op}(const {n}& a, const {n}& b);\n")
    out.append(f"std::ostream& operator<<(std::ostream& out, const {n}& value);\n\n")
    return "".join(out)


def records_header(m):
    out = [banner("The records of the interface, their lists and the value sets.")]
    out.append("#pragma once\n\n")
    out.append(
        "#include <cstdint>\n#include <iosfwd>\n#include <optional>\n#include <string>\n"
        "#include <utility>\n#include <vector>\n\n"
        "#include <specdbi/enums.h>\n#include <specdbi/record_framework.h>\n\n"
    )
    out.append(f"namespace {NAMESPACE} {{\n\n")
    out.append(RECORDS_INTRO)
    out.extend(f"class {r.impl};\n" for r in m.records)
    out.append("\n")
    list_of = {lst.element.name: lst.name for lst in m.lists}
    lists = {lst.name: lst for lst in m.lists}
    for r in m.records:
        out.append(record_class(r))
        if r.name in list_of:
            name = list_of[r.name]
            if lists[name].comment:
                out.append(comment(sentence(lists[name].comment)))
            out.append(f"using {name} = std::vector<{r.name}>;\n")
            out.append(f"std::ostream& operator<<(std::ostream& out, const {name}& list);\n\n")
    out.append(section("Value sets"))
    out.append(
        "// Ordered lists of a type of their own: elements stay in the order they\n"
        "// were appended, duplicates included; nothing sorts or checks them. They\n"
        '// print as "[a, b]".\n\n'
    )
    for v in m.valuesets:
        base = f"std::vector<{v.element.alias}>"
        if v.comment:
            out.append(comment(sentence(v.comment)))
        out.append(f"class {v.name} : public {base} {{\n  public:\n")
        out.append(f"    using {base}::vector;\n")
        out.append(f"    explicit {v.name}({base} elements)\n        : {base}(std::move(elements)) {{}}\n}};\n")
        out.append(f"std::ostream& operator<<(std::ostream& out, const {v.name}& set);\n\n")
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)


# ---- src/specdbi_impl.h ---------------------------------------------------

IMPL_INTRO = """\
// One class per record, named after it with Impl appended, holding the fields
// as public members in declaration order. fields() ties them all in that
// order and kFieldNames names them as the text form labels them, so that the
// library's algorithms and marshallers walk every record the same way. The
// record handles reach them through detail::ImplAccess. Texts and lists are
// held as detail::Text and detail::List, whose memory comes from the blocks
// the thread keeps (impl_blocks.h); the accessors convert from and to
// std::string and the list types.

"""


def impl_class(m, r):
    n = r.impl
    names = [f.name for f in r.fields]
    out = [f"class {n} {{\n  public:\n    {n}() = default;\n"]
    explicit = "explicit " if len(r.fields) == 1 else ""
    out.append(wrap(f"    {explicit}{n}(", params(r), ")").rstrip("\n") + "\n")
    inits = [f"{f.name}(detail::ToList({moved(f)}))" if f.type.kind == "list"
             else f"{f.name}({moved(f)})" for f in r.fields]
    one_line = "        : " + ", ".join(inits) + " {}"
    if len(one_line) <= WIDTH:
        out.append(one_line + "\n")
    else:
        out.append("        : " + ",\n          ".join(inits) + " {}\n")
    out.append(
        f"    {n}(const {n}&) = default;\n"
        f"    {n}& operator=(const {n}&) = default;\n"
        f"    virtual ~{n}() = default;\n\n"
        f'    static constexpr const char* kTypeName = "{r.name}";\n'
    )
    out.append(
        wrap(
            f"    static constexpr std::array<const char*, {len(names)}> kFieldNames = {{",
            [f'"{x}"' for x in names],
            "};",
            8,
        )
    )
    out.append("\n")
    for const in ("", " const"):
        line = f"    auto fields(){const} noexcept {{ return std::tie({', '.join(names)}); }}"
        if len(line) <= WIDTH:
            out.append(line + "\n")
        else:
            out.append(f"    auto fields(){const} noexcept {{\n")
            out.append(wrap("        return std::tie(", names, ");"))
            out.append("    }\n")
    out.append("\n")
    out.extend(f"    {stored(f)} {f.name}{initializer(m, f)};\n" for f in r.fields)
    out.append("};\n\n")
    return "".join(out)


def impl_header(m):
    out = [banner("The implementation classes of the records; private to the library.")]
    out.append(
        "#pragma once\n\n"
        "#include <array>\n#include <cstdint>\n#include <optional>\n#include <string>\n"
        "#include <tuple>\n#include <utility>\n#include <vector>\n\n"
        "#include <specdbi/records.h>\n\n"
        '#include "impl_blocks.h"\n\n'
    )
    out.append(f"namespace {NAMESPACE} {{\n\n")
    out.append(IMPL_INTRO)
    out.extend(impl_class(m, r) for r in m.records)
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)


# ---- src/specdbistructimpl_gen.cpp ----------------------------------------


def function(signature, body):
    return f"{fit(signature + ' {')}\n{body}}}\n\n"


def returns(expr):
    return f"    return {expr};\n"


# The six comparison operators, all by equals and lessThan.
OPERATORS = (
    ("==", "a.equals(b)"),
    ("!=", "!a.equals(b)"),
    ("<", "a.lessThan(b)"),
    ("<=", "!b.lessThan(a)"),
    (">", "b.lessThan(a)"),
    (">=", "!a.lessThan(b)"),
)


def record_source(r):
    n, impl = r.name, r.impl
    out = [section(n)]
    out.append(f"{n}::{n}() : impl_(detail::MakeImpl<{impl}>()) {{}}\n\n")
    out.append(wrap(f"{n}::{n}(", params(r), ")"))
    args = [moved(f) for f in r.fields]
    out.append(wrap(f"    : impl_(detail::MakeImpl<{impl}>(", args, ")) {}", 10))
    out.append(
        f"\n{n}::{n}(const {n}& other) = default;\n"
        f"{n}::{n}({n}&& other) noexcept = default;\n"
        f"{n}& {n}::operator=(const {n}& other) = default;\n"
        f"{n}& {n}::operator=({n}&& other) noexcept = default;\n"
        f"{n}::~{n}() = default;\n\n"
    )
    defs = []  # (signature, body)
    for f in r.fields:
        t, s, member = f.type.alias, f.stem, f"impl_.get().{f.name}"
        # A text or a list is held as the implementation object's own kind;
        # the accessors hand out and take std::string and the list types.
        text = f.type.kind == "string"
        listed = f.type.kind == "list"
        if f.optional:
            getter = f'"{NAMESPACE}::{n}::get{s}"'
            defs.append((f"bool {n}::has{s}() const", returns(f"{member}.has_value()")))
            defs.append((
                f"{t} {n}::get{s}() const",
                wrap("    return detail::GetOptional(", [member, "__LINE__", getter], ");"),
            ))
            value_or = (f"detail::HeldOr({member}, defaultValue)" if text or listed
                        else f"{member}.value_or(defaultValue)")
            defs.append((
                f"{t} {n}::getOrDefault{s}({default_param(f.type)} defaultValue) const",
                returns(value_or),
            ))
        else:
            if text:
                value = f"std::string({member})"
            elif listed:
                value = f"{t}({member}.begin(), {member}.end())"
            else:
                value = member
            defs.append((f"{t} {n}::get{s}() const", returns(value)))
        if text:
            defs.append((f"void {n}::set{s}({t} value)", f"    detail::SetText({member}, std::move(value));\n"))
        elif listed:
            defs.append((f"void {n}::set{s}({t} value)",
                         f"    detail::SetList({member}, std::move(value));\n"))
        else:
            defs.append((f"void {n}::set{s}({t} value)", f"    {member} = {moved(f, 'value')};\n"))
        if f.optional:
            defs.append((f"void {n}::clear{s}()", f"    {member}.reset();\n"))
    both = "impl_.get(), other.impl_.get()"
    defs.append((
        f"bool {n}::equals(const {n}& other) const",
        returns(f"detail::EqualFields({both})"),
    ))
    defs.append((
        f"bool {n}::lessThan(const {n}& other) const",
        returns(f"detail::CompareFields({both}) < 0"),
    ))
    defs.append((f"std::string {n}::toString() const", returns("detail::RecordText(impl_.get())")))
    for op, expr in OPERATORS:
        defs.append((f"bool operator{op}(const {n}& a, const {n}& b)", returns(expr)))
    defs.append((
        f"std::ostream& operator<<(std::ostream& out, const {n}& value)",
        returns("out << value.toString()"),
    ))
    out.extend(function(signature, body) for signature, body in defs)
    return "".join(out)


def records_source(m):
    out = [banner("The record classes: construction, accessors, comparison and text form.")]
    out.append(
        "#include <optional>\n#include <ostream>\n#include <string>\n#include <utility>\n\n"
        '#include "record_algorithms.h"\n#include "specdbi_impl.h"\n\n'
    )
    out.append(f"namespace {NAMESPACE} {{\n\n")
    out.extend(record_source(r) for r in m.records)
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)


# ---- src/specdbi_tostring_gen.cpp -----------------------------------------


def enum_traits(e):
    return (
        f"template <>\nstruct EnumTraits<{e.name}> {{\n"
        f'    static constexpr std::string_view kType = "{e.name}";\n'
        f'    static constexpr std::string_view kUnknown = "unknown {e.name}";\n'
        + wrap(
            f"    static constexpr std::array<std::string_view, {len(e.enumerators)}> kNames = {{",
            [f'"{name}"' for name in e.enumerators],
            "};",
            8,
        )
        + "};\n\n"
    )


def tostring_source(m):
    out = [banner("Text conversions of enumerations, lists and value sets; ToString instances.")]
    out.append(
        "#include <array>\n#include <istream>\n#include <optional>\n#include <ostream>\n"
        "#include <sstream>\n#include <string>\n#include <string_view>\n\n"
        '#include "enum_names.h"\n#include "record_algorithms.h"\n#include "specdbi_impl.h"\n\n'
        "#include <specdbi/datamodel.h>\n\n"
    )
    out.append(f"namespace {NAMESPACE} {{\n\n")
    out.append(section("Enumeration names, read by both directions of the conversion"))
    out.append("namespace detail {\n\n")
    out.extend(enum_traits(e) for e in m.enums)
    out.append("// The one instance of each, for the text forms that every unit builds.\n")
    out.extend(f"template std::string_view EnumName<{e.name}>({e.name}) noexcept;\n"
               for e in m.enums)
    out.append("\n}  // namespace detail\n\n")

    out.append(section("Stream operators"))
    defs = []  # (signature, body)
    for e in m.enums:
        defs.append((
            f"std::ostream& operator<<(std::ostream& out, const {e.name}& value)",
            returns("detail::PrintEnum(out, value)"),
        ))
        defs.append((
            f"std::istream& operator>>(std::istringstream& in, {e.name}& value)",
            returns("detail::ReadEnum(in, value)"),
        ))
    for name in [lst.name for lst in m.lists]:
        defs.append((
            f"std::ostream& operator<<(std::ostream& out, const {name}& list)",
            returns("detail::PrintSequence(out, list)"),
        ))
    for v in m.valuesets:
        defs.append((
            f"std::ostream& operator<<(std::ostream& out, const {v.name}& set)",
            returns("detail::PrintSequence(out, set)"),
        ))
    out.extend(function(signature, body) for signature, body in defs)

    out.append(section("ToString, FromString and TryFromString instances"))
    types = [r.name for r in m.records] + [lst.name for lst in m.lists]
    types += [v.name for v in m.valuesets] + [e.name for e in m.enums]
    out.extend(f"template std::string ToString<{t}>(const {t}&);\n" for t in types)
    out.append("\n")
    out.extend(f"template {e.name} FromString<{e.name}>(const std::string&);\n" for e in m.enums)
    out.extend(
        f"template std::optional<{e.name}> TryFromString<{e.name}>(const std::string&);\n"
        for e in m.enums
    )
    out.append(f"\n}}  // namespace {NAMESPACE}\n")
    return "".join(out)


def emit(m):
    return {
        "include/specdbi/enums.h": enums_header(m),
        "include/specdbi/records.h": records_header(m),
        "src/specdbi_impl.h": impl_header(m),
        "src/specdbistructimpl_gen.cpp": records_source(m),
        "src/specdbi_tostring_gen.cpp": tostring_source(m),
    }
