"""Emits the catalogue of the specdbi command-line tool.

Output:
  cli/specdbi_catalogue_gen.cpp   the operations of both interfaces (with a
                                  call function for each session query) and
                                  every type (its enumerators or fields, each
                                  field with its comment, and how its wire
                                  bytes are read and written)

What a call, a decode or an encode does with these entries is hand-written
in tools/cli; a new operation, type or field in the description reaches the
tool's `ops`, `types`, `call`, `encode` and `decode` without a hand edit.
"""

from .cppfmt import WIDTH, banner, fill, hanging, literal
from .cppfmt import quote as _quote

PRIMITIVE_MARSHALLERS = {
    "string": "ipc2::StringMarshaller",
    "int32": "ipc2::IntMarshaller",
    "bool": "ipc2::BoolMarshaller",
}


def _cpp(t):
    """The C++ type of a value, where the library's namespace is `sdb`."""
    return t.cpp_from("sdb")


# ---- Operations -------------------------------------------------------------------


def _call_function(op):
    name = "Prepare" + op.name[:1].upper() + op.name[1:]
    parameter = "const Arguments& arguments" if op.params else "const Arguments&"
    out = [f"Call {name}({parameter}) {{\n"]
    for n, p in enumerate(op.params):
        out.append(f"    auto {p.name} = arguments.Get<{_cpp(p.type)}>({n});\n")
    captures = ", ".join(f"{p.name} = std::move({p.name})" for p in op.params)
    call = f"Render(session.{op.name}({', '.join(p.name for p in op.params)}))"
    head = f"    return [{captures}](sdb::IServerSession& session) {{"
    if len(head) > WIDTH:
        head = "    return [" + ",\n            ".join(
            f"{p.name} = std::move({p.name})" for p in op.params) + "](sdb::IServerSession& session) {"
    body = f"        return {call};"
    if len(body) > WIDTH:
        body = f"        return Render(\n            session.{op.name}({', '.join(p.name for p in op.params)}));"
    out.append(f"{head}\n{body}\n    }};\n}}\n\n")
    return name, "".join(out)


def _operations(m):
    functions, entries = [], []
    for i in m.interfaces:
        for op in i.operations:
            call = "nullptr"
            if i.name == "ServerSession" and op.result.kind != "interface":
                call, text = _call_function(op)
                functions.append(text)
                call = "&" + call
            head = (f"        {{{_quote(i.name)}, {_quote(op.name)}, {_quote(op.result.name)}, "
                    f"{call},")
            if len(head) > WIDTH:
                head = (f"        {{{_quote(i.name)}, {_quote(op.name)}, {_quote(op.result.name)},"
                        f"\n         {call},")
            params = [f"{{{_quote(p.type.name)}, {_quote(p.name)}}}" for p in op.params]
            tail = f"}}, {op.method_id}}},"
            lines = [head] + hanging("         {", params, tail, 10) if params else [
                head + f" {{}}, {op.method_id}}},"]
            entries.append("\n".join(lines) + "\n")
    return functions, entries


# ---- Types ------------------------------------------------------------------------


def _type_entry(maker, marshaller, cpp, args, tail=None):
    """maker<marshaller, cpp>(args..., tail), the arguments one or more to a line."""
    lines = [f"        {maker}<{marshaller}, {cpp}>("]
    body = []
    for n, arg in enumerate(args):
        last = n == len(args) - 1 and tail is None
        arg_lines = arg if isinstance(arg, list) else [arg]
        arg_lines = arg_lines[:-1] + [arg_lines[-1] + ("" if last else ",")]
        body.extend(arg_lines)
    one = lines[0] + " ".join(body) + ("" if tail is not None else "),")
    if tail is None and len(one) <= WIDTH and len(body) <= 3:
        return one + "\n"
    out = lines + ["            " + b for b in body]
    if tail is not None:
        out += tail
    else:
        out[-1] += "),"
    return "\n".join(out) + "\n"


def _field_entry(f, first, last):
    """{"name", "type", optional, "comment"}, the comment on lines of its own
    under the name where the entry would pass the width."""
    optional = "true" if f.optional else "false"
    close = "})," if last else ","
    lead = "            {" if first else "             "
    head = f"{lead}{{{_quote(f.name)}, {_quote(f.type.name)}, {optional},"
    one = f"{head} {_quote(f.comment)}}}{close}"
    if len(one) <= WIDTH:
        return one
    pieces = literal(f.comment, 14)
    pieces[-1] += "}" + close
    return "\n".join([head] + ["              " + p for p in pieces])


def _types(m):
    entries = []
    for kind, cpp in (("string", "std::string"), ("int32", "std::int32_t"), ("bool", "bool")):
        entries.append(_type_entry("Primitive", PRIMITIVE_MARSHALLERS[kind], cpp, [_quote(kind)]))
    for e in m.enums:
        names = fill("{", [_quote(n) for n in e.enumerators], "}", 13, margin=12)
        entries.append(_type_entry("Enumeration", f"sdb::{e.name}Marshaller", f"sdb::{e.name}",
                                   [_quote(e.name), literal(e.comment, 12), names]))
    for r in m.records:
        fields = []
        for n, f in enumerate(r.fields):
            fields.append(_field_entry(f, first=n == 0, last=n == len(r.fields) - 1))
        entries.append(_type_entry("Record", f"sdb::{r.name}Marshaller", f"sdb::{r.name}",
                                   [_quote(r.name), literal(r.comment, 12)], fields))
    for kind, collections in (("list", m.lists), ("valueset", m.valuesets)):
        for c in collections:
            entries.append(_type_entry("Sequence", f"sdb::{c.name}Marshaller", f"sdb::{c.name}",
                                       [_quote(c.name), _quote(kind), _quote(c.element.name)]))
    return entries


def _source(m):
    functions, operations = _operations(m)
    return banner("The command-line tool's catalogue: operations and types of the interface.") + (
        '#include "catalogue.h"\n\n'
        "#include <cstdint>\n#include <memory>\n#include <string>\n#include <utility>\n#include <vector>\n\n"
        "#include <specdbi/specdbi.h>\n\n"
        "namespace specdbi_cli {\n\nnamespace {\n\n"
        "// One per session query: its arguments parsed in order, then the call to\n"
        "// make with them.\n\n"
        + "".join(functions)
        + "}  // namespace\n\n"
        "// Every operation of both interfaces, in declaration order. Operations that\n"
        "// hand out a remote object have no call function: the tool makes them itself.\n"
        "const std::vector<Operation>& Operations() {\n"
        "    static const std::vector<Operation> operations = {\n"
        + "".join(operations)
        + "    };\n    return operations;\n}\n\n"
        "// The primitives, then every enumeration, record, list and value set.\n"
        "const std::vector<Type>& Types() {\n"
        "    static const std::vector<Type> types = {\n"
        + "".join(_types(m))
        + "    };\n    return types;\n}\n\n"
        "}  // namespace specdbi_cli\n"
    )


def emit(m):
    return {"cli/specdbi_catalogue_gen.cpp": _source(m)}
