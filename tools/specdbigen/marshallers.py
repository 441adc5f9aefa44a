"""Emits the marshallers of every enumeration, record, list and value set.

The encoding rules themselves are hand-written templates (src/wire_rules.h);
this module writes only the per-type classes that apply them: their public
declarations (include/specdbi/marshallers.h) and their definitions
(src/specdbimarshaller_gen.cpp).
"""

from .cppfmt import banner, comment, wrap
from .model import BROKERS, CONNECTION, NAMESPACE, STREAM


def emit(m):
    return {
        "include/specdbi/marshallers.h": _header(m),
        "src/specdbimarshaller_gen.cpp": _source(m),
    }


# ---- Shapes of the three operations ----------------------------------------


def _call(prefix, params, suffix, indent=""):
    """A declaration or definition head: prefix(params)suffix."""
    return wrap(f"{indent}{prefix}(", params, ")" + suffix).rstrip("\n")


def _operations(cpp, by_value, brokers, owner=""):
    """(Encode, Decode, SizeOf) signatures, declared in the class or defined outside it."""
    value = f"{cpp} value" if by_value else f"const {cpp}& value"
    tail = [CONNECTION] + ([BROKERS] if brokers else [])
    if owner:
        return (
            _call(f"void {owner}::Encode", [STREAM, value] + tail, " {"),
            _call(f"{cpp} {owner}::Decode", [STREAM] + tail, " {"),
            _call(f"std::int32_t {owner}::SizeOf", [value], " {"),
        )
    return (
        _call("static void Encode", [STREAM, value] + tail, ";", "    "),
        _call(f"static {cpp} Decode", [STREAM] + tail, ";", "    "),
        _call("static std::int32_t SizeOf", [value], ";", "    "),
    )


def _layout(r):
    parts = [f"{f.name}{' (optional)' if f.optional else ''}" for f in r.fields]
    return f"{r.name}: " + ", ".join(parts) + "."


def _composites(m):
    """(C++ type, marshaller class, comment) of every record, list and value set."""
    out = [(r.name, r.name + "Marshaller", _layout(r)) for r in m.records]
    out += [(l.name, l.name + "Marshaller", f"{l.name}: a count, then each {l.element.name}.")
            for l in m.lists]
    out += [(v.name, v.name + "Marshaller",
             f"{v.name}: a count, then each {'text' if v.element.kind == 'string' else v.element.name}"
             " in stored order.")
            for v in m.valuesets]
    return out


# ---- include/specdbi/marshallers.h -----------------------------------------


def _class(name, cpp, by_value, brokers):
    encode, decode, size_of = _operations(cpp, by_value, brokers)
    return f"struct {name} {{\n{encode}\n{decode}\n{size_of}\n}};\n"


# What the generated header says of the wire form: where it is described.
WIRE_FORMAT = """\
// Wire form: the byte layout of every value and message, with its sizes and
// offsets, is described once in <specdbi/wire_format.h>.

"""


def _header(m):
    out = [banner("Marshallers: the wire form of every enumeration, record, list and value set."),
           WIRE_FORMAT,
           """#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <specdbi/enums.h>
#include <specdbi/records.h>
#include <specdbi/wire_format.h>

""",
           f"namespace {NAMESPACE} {{\n\n",
           "namespace ipc2 = ::trevik::proglibs::ipc2;\n\n",
           "// Defined with the remote interfaces. The marshallers here only pass it on\n"
           "// (no record carries an interface reference); callers may pass an empty one.\n"
           "struct InterfaceBrokers;\n\n",
           "// Every marshaller has the static operations Encode, Decode and SizeOf only.\n"
           "// SizeOf is exactly the number of bytes that Encode appends, so a message can\n"
           "// be allocated once with its final size. Decode validates nothing and fails\n"
           "// only with the byte stream's exception when the bytes run out. None of them\n"
           "// uses the connection or the brokers it is given.\n\n",
           "// ---- Enumerations " + "-" * 58 + "\n"
           "// 4 bytes: the numeric value, least significant first. Decode accepts any\n"
           "// value, also one that names no enumerator.\n\n"]
    for e in m.enums:
        out.append(_class(e.name + "Marshaller", e.name, True, False) + "\n")
    out.append("// ---- Records, lists and value sets " + "-" * 41 + "\n"
               "// A record is its fields in declaration order, nested records inline; an\n"
               "// optional field is a presence byte (1 or 0, any nonzero byte reads as set)\n"
               "// followed by the value when set. A list or value set is a 4-byte count,\n"
               "// then its elements; a count of zero or less reads as empty.\n\n")
    for cpp, name, text in _composites(m):
        out.append(comment(text) + _class(name, cpp, False, True) + "\n")
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)


# ---- src/specdbimarshaller_gen.cpp -----------------------------------------


def _definitions(name, cpp, is_enum):
    encode, decode, size_of = _operations(cpp, is_enum, not is_enum, owner=name)
    args = "connection" if is_enum else "connection, brokers"
    return (f"{encode}\n    wire::Encode(stream, value, {args});\n}}\n\n"
            f"{decode}\n    return wire::Decode<{cpp}>(stream, {args});\n}}\n\n"
            f"{size_of}\n    return wire::SizeOf(value);\n}}\n")


def _source(m):
    out = [banner("Marshallers of every enumeration, record, list and value set."),
           "#include <specdbi/marshallers.h>\n\n#include \"wire_rules.h\"\n\n",
           f"namespace {NAMESPACE} {{\n\n",
           "// ---- Enumerations " + "-" * 58 + "\n\n"]
    for e in m.enums:
        out.append(_definitions(e.name + "Marshaller", e.name, True) + "\n")
    out.append("// ---- Records, lists and value sets " + "-" * 41 + "\n\n")
    for cpp, name, _ in _composites(m):
        out.append(_definitions(name, cpp, False) + "\n")
    out.append(f"}}  // namespace {NAMESPACE}\n")
    return "".join(out)
