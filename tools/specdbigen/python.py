"""Emits the Python module's bindings and their type stubs.

Output:
  python/specdbi_module_gen.cpp   the pybind11 bindings: every enumeration as
                                  an enum.IntEnum, every record as a class
                                  with one property per field, every value
                                  set's conversion to a frozenset, and both
                                  interfaces with their operations as methods
  python/specdbi.pyi              the stubs that editors complete from

What a binding does with a value (argument checks, the GIL, failures as
exceptions, the JSON forms) is hand-written once in python/specdbi_python.h;
what is written here is only what the description says.
"""

import re

from .cppfmt import WIDTH, banner, literal
from .cppfmt import quote as _quote

# Python's names of the description's primitives.
PY_TYPES = {"string": "str", "int32": "int", "bool": "bool"}


def snake(name):
    """isTestImplemented -> is_test_implemented; oldID -> old_id."""
    name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    name = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    return name.lower()


def _cpp(t):
    """The C++ type of a value, where the library's namespace is `sdb`."""
    return t.cpp_from("sdb")


def _py(t):
    """The type of a value in the stubs."""
    if t.kind in PY_TYPES:
        return PY_TYPES[t.kind]
    if t.kind == "list":
        return f"list[{_py(t.element)}]"
    if t.kind == "valueset":
        return f"frozenset[{_py(t.element)}]"
    return t.name


def _py_argument(t):
    """What the stubs say an argument of the type may be."""
    if t.kind == "valueset":
        return f"Iterable[{_py(t.element)}]"
    if t.kind == "list":
        return f"Iterable[{_py(t.element)}]"
    if t.kind == "enum":
        return f"{t.name} | int | str"
    return _py(t)


def _signature(op):
    params = ", ".join(f"{p.type.name} {p.name}" for p in op.params)
    return f"{op.name}({params}) -> {op.result.name}"


def _wrap(text, indent):
    """The text as adjacent C++ string literals, each line indented by indent."""
    return ("\n" + " " * indent).join(literal(text, indent))


# ---- Casters ----------------------------------------------------------------------


def _casters(m):
    out = ["namespace pybind11::detail {\n\n"
           "// Enumerations cross as their IntEnum members, lists of records as lists made in one\n"
           "// pass, value sets as frozensets.\n"]
    for e in m.enums:
        head = (f"template <>\nstruct type_caster<sdb::{e.name}> : "
                f"specdbi_python::EnumCaster<sdb::{e.name}> {{\n")
        if max(len(line) for line in head.splitlines()) > WIDTH:
            head = (f"template <>\nstruct type_caster<sdb::{e.name}>\n"
                    f"    : specdbi_python::EnumCaster<sdb::{e.name}> {{\n")
        out.append(head +
                   f"    static constexpr auto name = const_name({_quote(e.name)});\n}};\n")
    for l in m.lists:
        out.append(f"template <>\nstruct type_caster<sdb::{l.name}>\n"
                   f"    : specdbi_python::RecordListCaster<sdb::{l.name}, {_cpp(l.element)}> {{}};\n")
    for v in m.valuesets:
        out.append(f"template <>\nstruct type_caster<sdb::{v.name}>\n"
                   f"    : specdbi_python::SetCaster<sdb::{v.name}, {_cpp(v.element)}> {{\n"
                   f"    static constexpr auto name = const_name(\"frozenset\");\n}};\n")
    out.append("\n}  // namespace pybind11::detail\n\n")
    return "".join(out)


# ---- Enumerations -----------------------------------------------------------------


def _enums(m):
    out = ["void AddEnumerations(py::module_& module) {\n"]
    for e in m.enums:
        names = [_quote(n) for n in e.enumerators]
        lines, line = [], "        {"
        for n, name in enumerate(names):
            piece = name + (", " if n + 1 < len(names) else "});")
            if len(line) + len(piece.rstrip()) > WIDTH:
                lines.append(line.rstrip())
                line = "         "
            line += piece
        lines.append(line)
        out.append(f"    AddEnumeration<sdb::{e.name}>(\n        module, {_quote(e.name)},\n"
                   f"        {_wrap(e.comment, 8)},\n" + "\n".join(lines) + "\n")
    out.append("}\n\n")
    return "".join(out)


# ---- Records ----------------------------------------------------------------------


def _call(head, args, tail=";"):
    """head(args...)tail, the arguments packed after the bracket, a new line
    aligned with the first argument where the next one would pass the width."""
    if not args:
        return f"{head}(){tail}\n"
    column = len(head) + 1
    lines, line = [], head + "("
    for n, arg in enumerate(args):
        piece = arg + ("," if n + 1 < len(args) else ")" + tail)
        if line.endswith("(") or len(line) + 1 + len(piece) <= WIDTH:
            line += ("" if line.endswith("(") else " ") + piece
        else:
            lines.append(line)
            line = " " * column + piece
    return "\n".join(lines + [line]) + "\n"


def _packed(items, column, tail):
    """The items separated by ", " on lines that start at column, then tail."""
    lines, line = [], ""
    for n, item in enumerate(items):
        piece = item + ("," if n + 1 < len(items) else tail)
        if line and column + len(line) + 1 + len(piece) > WIDTH:
            lines.append(line)
            line = piece
        else:
            line += (" " if line else "") + piece
    return "".join(" " * column + entry + "\n" for entry in lines + [line])


def _record(r):
    out = [f"void AddRecord{r.name}(py::module_& module) {{\n",
           f"    using R = sdb::{r.name};\n",
           _call("    py::class_<R> type", ["module", _quote(r.name), _wrap(r.comment, 23)]),
           "    // Every field by keyword; one left out keeps its default (unset when\n"
           "    // optional), None sets an optional one unset.\n",
           _call("    type.def(py::init([]", [f"const py::object& {f.name}" for f in r.fields],
                 " {").rstrip("\n") + "\n",
           "                 R record;\n"]
    for f in r.fields:
        out.append(_call("                 Init", ["record", _quote(f"{r.name}.{f.name}"), f.name,
                                                  f"&R::set{f.stem}"]))
    out.append("                 return record;\n             }),\n")
    out.append("             py::kw_only(),\n")
    # The arguments packed on lines of their own, as the constructor's continue.
    args = [f'py::arg("{f.name}") = py::none()' for f in r.fields]
    out.append(_packed(args, 13, ");"))
    for f in r.fields:
        t = _cpp(f.type)
        if f.optional:
            out.append(_call(f"    OptionalField<{t}>",
                             ["type", _quote(f.name), f"&R::has{f.stem}", f"&R::get{f.stem}",
                              f"&R::set{f.stem}", f"&R::clear{f.stem}"]))
        else:
            out.append(_call(f"    Field<{t}>",
                             ["type", _quote(f.name), f"&R::get{f.stem}", f"&R::set{f.stem}"]))
    out.append("    AddRecordMethods(type);\n}\n\n")
    return "".join(out)


def _records(m):
    out = [_record(r) for r in m.records]
    out.append("void AddRecords(py::module_& module) {\n")
    out.extend(f"    AddRecord{r.name}(module);\n" for r in m.records)
    out.append("}\n\n")
    return "".join(out)


# ---- Interfaces -------------------------------------------------------------------


def _operation(i, op):
    name = snake(op.name)
    params = [f"const py::object& {snake(p.name)}" for p in op.params]
    described = [f"{{{_quote(p.type.name)}, {_quote(p.name)}}}" for p in op.params]
    out = [f"    static const Operation {op.name}{{\n"
           f"        {_quote(op.name)},\n"
           f"        {_quote(_signature(op))},\n"
           f"        {{{', '.join(described)}}}}};\n",
           f"    type.def(\n        {_quote(name)},\n",
           _call("        []", ["Handle& self"] + params, " {"),
           f"            const Operation& operation = {op.name};\n"]
    for n, p in enumerate(op.params):
        out.append(f"            auto {snake(p.name)}_ = Argument<{_cpp(p.type)}>(operation, {n}, "
                   f"{snake(p.name)});\n")
    call = "CallForObject" if op.result.kind == "interface" else "Call"
    arguments = [f"std::move({snake(p.name)}_)" for p in op.params]
    out.append(f"            return self.{call}(operation, [&](sdb::I{i.name}& object) {{\n")
    out.append(_call(f"                return object.{op.name}", arguments))
    out.append("            });\n        },\n")
    args = [f"py::arg({_quote(snake(p.name))})" for p in op.params]
    out.append(_packed(args + [f"{op.name}.signature"], 8, ");"))
    if name != op.name:
        out.append(f"    type.attr({_quote(op.name)}) = type.attr({_quote(name)});\n")
    return "".join(out)


def _interfaces(m):
    out = []
    for i in m.interfaces:
        out.append(f"void AddInterface{i.name}(py::class_<{i.name}Handle>& type) {{\n"
                   f"    using Handle = {i.name}Handle;\n")
        out.extend(_operation(i, op) for op in i.operations)
        out.append("}\n\n")
    out.append("void AddInterfaces(py::module_& module) {\n")
    for i in m.interfaces:
        out.append(f"    py::class_<{i.name}Handle> {snake(i.name)}(module, {_quote(i.name)},\n"
                   f"        {_wrap(i.comment, 8)});\n"
                   f"    AddHandleMethods({snake(i.name)});\n"
                   f"    AddInterface{i.name}({snake(i.name)});\n")
    out.append("}\n\n")
    return "".join(out)


def _source(m):
    return (banner("The Python module's bindings of the interface's types and operations.")
            + '#include "specdbi_python.h"\n\n'
            + _casters(m)
            + "namespace specdbi_python {\n\n"
            + _enums(m)
            + _records(m)
            + _interfaces(m)
            + "}  // namespace specdbi_python\n\n"
            + "PYBIND11_MODULE(specdbi, module) {\n"
            + "    // The docstrings give the description's signatures; the stubs give Python's.\n"
            + "    pybind11::options options;\n"
            + "    options.disable_function_signatures();\n"
            + f"    module.doc() = {_quote('The specdbi interface ' + m.version + ' in Python.')};\n"
            + f"    module.attr(\"__version__\") = {_quote(m.version)};\n"
            + "    specdbi_python::AddFailures(module);\n"
            + "    specdbi_python::AddEnumerations(module);\n"
            + "    specdbi_python::AddRecords(module);\n"
            + "    specdbi_python::AddInterfaces(module);\n"
            + "    specdbi_python::AddConnect(module);\n"
            + "    specdbi_python::AddBenchmarkHooks(module);\n"
            + "}\n")


# ---- Stubs ------------------------------------------------------------------------


def _doc(text, indent):
    if not text:
        return ""
    return " " * indent + '"""' + text + '"""\n'


def _stubs(m):
    out = [f'"""The specdbi interface {m.version} in Python.\n\n'
           'Generated by tools/specdbigen from idl/specdbi.idl; edit those, not this file.\n"""\n\n'
           "import enum\nfrom typing import Any, Iterable\n\n"
           "__version__: str\n\n\n"
           "class ConnectFailed(Exception):\n"
           '    """The server cannot be reached, refused the connection or was refused."""\n\n\n'
           "class CallFailed(Exception):\n"
           '    """A call got no reply: reason is "lost", "deadline", "rejected" or "refused"."""\n'
           "    reason: str\n    operation: str\n\n\n"]
    for e in m.enums:
        out.append(f"class {e.name}(enum.IntEnum):\n{_doc(e.comment, 4)}")
        out.extend(f"    {n} = {v}\n" for v, n in enumerate(e.enumerators))
        out.append("\n\n")
    for r in m.records:
        out.append(f"class {r.name}:\n{_doc(r.comment, 4)}")
        out.append("    def __init__(\n        self,\n        *,\n")
        out.extend(f"        {f.name}: {_py_argument(f.type)} | None = ...,\n" for f in r.fields)
        out.append("    ) -> None: ...\n")
        for f in r.fields:
            out.append(f"    {f.name}: {_py(f.type)}{' | None' if f.optional else ''}\n")
        out.append(f"    def __eq__(self, other: object) -> bool: ...\n"
                   f"    def __lt__(self, other: {r.name}) -> bool: ...\n"
                   f"    def __le__(self, other: {r.name}) -> bool: ...\n"
                   f"    def __gt__(self, other: {r.name}) -> bool: ...\n"
                   f"    def __ge__(self, other: {r.name}) -> bool: ...\n"
                   "    def to_dict(self) -> dict[str, Any]: ...\n"
                   "    @staticmethod\n"
                   f"    def from_dict(value: dict[str, Any]) -> {r.name}: ...\n"
                   "    def to_json(self) -> str: ...\n"
                   "    @staticmethod\n"
                   f"    def from_json(text: str) -> {r.name}: ...\n\n\n")
    for i in m.interfaces:
        out.append(f"class {i.name}:\n{_doc(i.comment, 4)}"
                   f"    def __enter__(self) -> {i.name}: ...\n"
                   "    def __exit__(self, *exc: object) -> None: ...\n"
                   "    def release(self) -> None: ...\n"
                   "    released: bool\n")
        for op in i.operations:
            params = "".join(f", {snake(p.name)}: {_py_argument(p.type)}" for p in op.params)
            for name in dict.fromkeys((snake(op.name), op.name)):
                out.append(f"    def {name}(self{params}) -> {_py(op.result)}:\n"
                           f'        """{_signature(op)}"""\n')
        out.append("\n\n")
    out.append("def connect(server: str = \"SPECDBI\", *, deadline_ms: int = 10000,\n"
               "            tls: str | None = None, cert: str | None = None,\n"
               "            key: str | None = None, ca: str | None = None) -> Specdbi:\n"
               '    """The root object of the server; ConnectFailed when it cannot be reached."""\n')
    return "".join(out)


def emit(m):
    return {"python/specdbi_module_gen.cpp": _source(m), "python/specdbi.pyi": _stubs(m)}
