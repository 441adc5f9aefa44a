"""Reads the interface description into a small model.

The description (idl/specdbi.idl) is the one place where enumerations,
records, lists, value sets and the two remote interfaces are written down.
Every emitter works from the Model built here, so a fact stated once in the
description reaches every generated file the same way.
"""

import hashlib
import re
from dataclasses import dataclass, field
from typing import Optional

NAMESPACE = "trevik::iface::specdbi"
# The parameters of the generated marshallers and brokers, as C++ declares them.
STREAM = "std::shared_ptr<ipc2::ByteStream> stream"
CONNECTION = "std::shared_ptr<ipc2::ConnectionHandler> connection"
BROKERS = "std::shared_ptr<InterfaceBrokers> brokers"
PRIMITIVES = ("string", "int32", "bool")


@dataclass(frozen=True)
class Type:
    """A type as the description names it, resolved against the model.

    kind is one of: string, int32, bool, enum, record, list, valueset,
    interface.  For list and valueset, element is the element type.
    """

    kind: str
    name: str
    element: Optional["Type"] = None

    @property
    def cpp(self):
        """The C++ type of a value of this type."""
        if self.kind == "string":
            return "std::string"
        if self.kind == "int32":
            return "std::int32_t"
        if self.kind == "bool":
            return "bool"
        if self.kind == "list":
            return f"std::vector<{self.element.cpp}>"
        if self.kind == "interface":
            return f"std::shared_ptr<I{self.name}>"
        return self.name  # enum, record, valueset

    @property
    def alias(self):
        """The C++ type as the generated code writes it: a list by the name the
        description gives it (its alias of the vector), anything else as cpp."""
        return self.name if self.kind == "list" else self.cpp

    def cpp_from(self, namespace):
        """The C++ type as code outside the library's namespace writes it, with
        `namespace` its alias there ("sdb"): a list by its alias, an interface
        as a shared pointer."""
        if self.kind in ("enum", "record", "list", "valueset"):
            return f"{namespace}::{self.name}"
        if self.kind == "interface":
            return f"std::shared_ptr<{namespace}::I{self.name}>"
        return self.cpp

    @property
    def marshaller(self):
        """The marshaller class that puts a value of this type on the wire."""
        if self.kind == "string":
            return "ipc2::StringMarshaller"
        if self.kind == "int32":
            return "ipc2::IntMarshaller"
        if self.kind == "bool":
            return "ipc2::BoolMarshaller"
        return f"{self.name}Marshaller"

    @property
    def needs_brokers(self):
        """Whether the marshaller takes the interface brokers."""
        return self.kind in ("record", "list", "valueset", "interface")

    @property
    def by_value_param(self):
        """Whether an accessor's default argument is passed by value."""
        return self.kind in ("int32", "bool", "enum")


@dataclass
class Enum:
    name: str
    enumerators: list
    comment: str = ""


@dataclass
class Field:
    name: str
    type: Type
    optional: bool
    comment: str = ""

    @property
    def stem(self):
        """Accessor stem: words capitalised, underscores dropped (oldID -> OldID)."""
        return "".join(w[:1].upper() + w[1:] for w in self.name.split("_"))


@dataclass
class Record:
    name: str
    fields: list
    comment: str = ""

    @property
    def impl(self):
        return self.name + "Impl"

    @property
    def optional_fields(self):
        return [f for f in self.fields if f.optional]


@dataclass
class ListType:
    name: str
    element: Type
    comment: str = ""

    @property
    def type(self):
        return Type("list", self.name, self.element)


@dataclass
class ValueSet:
    name: str
    element: Type
    comment: str = ""

    @property
    def type(self):
        return Type("valueset", self.name, self.element)


@dataclass
class Param:
    name: str
    type: Type


@dataclass
class Operation:
    name: str
    params: list
    result: Type
    method_id: int


@dataclass
class Interface:
    name: str  # without the leading I: "Specdbi", "ServerSession"
    builtins: dict  # "rootquery" / "release" -> method id
    operations: list
    comment: str = ""

    @property
    def cpp(self):
        return "I" + self.name

    @property
    def proxy(self):
        return self.name + "Proxy"

    @property
    def stub(self):
        return self.name + "Stub"

    @property
    def first_id(self):
        return min(list(self.builtins.values()) + [op.method_id for op in self.operations])

    @property
    def last_id(self):
        return max(list(self.builtins.values()) + [op.method_id for op in self.operations])


@dataclass
class Model:
    version: str = ""
    enums: list = field(default_factory=list)
    records: list = field(default_factory=list)  # dependencies first
    lists: list = field(default_factory=list)
    valuesets: list = field(default_factory=list)
    interfaces: list = field(default_factory=list)

    def enum(self, name):
        return next(e for e in self.enums if e.name == name)

    def canonical(self):
        """Everything that shapes the protocol, one fact per line.

        Comments, layout and parameter names are left out: they do not
        change a single byte on the wire. Enumerations, records and value
        sets stand sorted by name and operations by method id, so that
        reordering their declarations changes nothing either. Lists keep their
        declaration order: sorting them would change the checksum that
        deployed peers of this revision already compare.
        """
        lines = [f"version {self.version}"]
        for e in sorted(self.enums, key=lambda e: e.name):
            lines.append(f"enum {e.name} " + " ".join(e.enumerators))
        for r in sorted(self.records, key=lambda r: r.name):
            fields = " ".join(
                f"{f.name}:{'?' if f.optional else ''}{_canon(f.type)}" for f in r.fields
            )
            lines.append(f"record {r.name} {fields}")
        for l in self.lists:
            lines.append(f"list {l.name} {_canon(l.element)}")
        for v in sorted(self.valuesets, key=lambda v: v.name):
            lines.append(f"valueset {v.name} {_canon(v.element)}")
        for i in sorted(self.interfaces, key=lambda i: i.first_id):
            builtins = " ".join(f"{k}={v}" for k, v in sorted(i.builtins.items()))
            lines.append(f"interface {i.name} {builtins}")
            for op in sorted(i.operations, key=lambda op: op.method_id):
                params = ",".join(_canon(p.type) for p in op.params)
                lines.append(f"  {op.method_id} {op.name}({params})->{_canon(op.result)}")
        return "\n".join(lines) + "\n"

    @property
    def checksum(self):
        """32 capital hexadecimal digits naming this revision of the interface."""
        return hashlib.md5(self.canonical().encode("utf-8")).hexdigest().upper()


def _canon(t):
    if t.kind in ("list", "valueset"):
        return f"{t.name}<{_canon(t.element)}>"
    return t.name



class DescriptionError(Exception):
    """A fault of the description, its text "file:line: message"."""


BUILTINS = ("rootquery", "release")

_TOKEN = re.compile(r'"[^"]*"|->|[A-Za-z_][A-Za-z0-9_]*|-?\d+|[{}():,=]')
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def parse(text, source="<description>"):
    """Parses and checks the description text; raises DescriptionError."""
    tokens = []
    comments = {}  # line number -> text of a whole-line comment
    trailing = {}  # line number -> text of a comment after a declaration
    last_line = 1
    for lineno, line in enumerate(text.splitlines(), 1):
        last_line = lineno
        if line.strip().startswith("#"):
            comments[lineno] = line.strip()[1:].strip()
        elif "#" in line:
            trailing[lineno] = line.split("#", 1)[1].strip()
        line = line.split("#", 1)[0]
        pos = 0
        for m in _TOKEN.finditer(line):
            if line[pos : m.start()].strip():
                raise DescriptionError(f"{source}:{lineno}: unexpected {line[pos:m.start()].strip()!r}")
            tokens.append((m.group(0), lineno))
            pos = m.end()
        if line[pos:].strip():
            raise DescriptionError(f"{source}:{lineno}: unexpected {line[pos:].strip()!r}")
    return _Parser(tokens, source, comments, trailing, last_line).model()


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise DescriptionError(f"{path}:1: cannot read the description: {e}") from None
    return parse(text, path)


@dataclass
class _Raw:
    """A declaration as written, before its type names are resolved."""

    kind: str
    name: str
    line: int
    comment: str = ""
    body: list = field(default_factory=list)
    element: str = ""
    builtins: dict = field(default_factory=dict)


class _Parser:
    def __init__(self, tokens, source, comments, trailing, last_line):
        self.tokens = tokens
        self.comments = comments
        self.trailing = trailing
        self.pos = 0
        self.source = source
        self.last_line = last_line
        self.version = None
        self.declarations = []  # _Raw, in declaration order
        self.parsers = {
            "version": self.parse_version,
            "enum": self.parse_enum,
            "record": self.parse_record,
            "list": self.parse_collection,
            "valueset": self.parse_collection,
            "interface": self.parse_interface,
        }

    # ---- tokens -------------------------------------------------------------

    def error(self, line, message):
        return DescriptionError(f"{self.source}:{line}: {message}")

    def line(self):
        """The line of the next token, or of the last line at the end."""
        return self.tokens[self.pos][1] if self.pos < len(self.tokens) else self.last_line

    def peek(self):
        return self.tokens[self.pos][0] if self.pos < len(self.tokens) else None

    def take(self, expected=None, what=None):
        if self.pos >= len(self.tokens):
            raise self.error(self.last_line, f"unexpected end, expected {what or repr(expected)}")
        tok, line = self.tokens[self.pos]
        if expected is not None and tok != expected:
            raise self.error(line, f"expected {expected!r}, got {tok!r}")
        self.pos += 1
        return tok

    def name(self, what):
        line = self.line()
        tok = self.take(what=what)
        if not _NAME.match(tok):
            raise self.error(line, f"expected {what}, got {tok!r}")
        return tok

    def number(self, what):
        line = self.line()
        tok = self.take(what=what)
        if not re.match(r"\d+\Z", tok):
            raise self.error(line, f"expected {what}, got {tok!r}")
        return int(tok)

    def comment_above(self, lineno):
        """The whole-line comments directly above a declaration, joined."""
        lines = []
        while lineno - 1 in self.comments:
            lineno -= 1
            lines.insert(0, self.comments[lineno])
        return " ".join(lines)

    def field_comment(self, lineno):
        """A field's comment: the whole-line comments directly above it, then
        the comment after it on its own line."""
        parts = [self.comment_above(lineno), self.trailing.get(lineno, "")]
        return " ".join(p for p in parts if p)

    # ---- declarations, one function each ------------------------------------

    def model(self):
        while self.peek() is not None:
            line = self.line()
            comment = self.comment_above(line)
            keyword = self.take()
            parse = self.parsers.get(keyword)
            if parse is None:
                raise self.error(line, f"unknown declaration {keyword!r}")
            parse(keyword, line, comment)
        if self.version is None:
            raise self.error(1, "the description declares no version")
        return _Resolver(self).model()

    def parse_version(self, keyword, line, comment):
        if self.version is not None:
            raise self.error(line, "a second version")
        tok = self.take(what="a version text")
        if not (len(tok) >= 2 and tok.startswith('"') and tok.endswith('"')):
            raise self.error(line, f"expected a version text in quotes, got {tok!r}")
        self.version = tok[1:-1]

    def parse_enum(self, keyword, line, comment):
        raw = _Raw("enum", self.name("an enumeration name"), line, comment)
        self.take("{")
        while self.peek() != "}":
            raw.body.append((self.name("an enumerator or '}'"), self.line_of_last()))
        self.take("}")
        self.declarations.append(raw)

    def parse_record(self, keyword, line, comment):
        raw = _Raw("record", self.name("a record name"), line, comment)
        self.take("{")
        while self.peek() != "}":
            fline = self.line()
            fname = self.name("a field name or '}'")
            self.take(":")
            optional = self.peek() == "optional"
            if optional:
                self.take()
            raw.body.append((fname, optional, self.name("a type"), fline,
                             self.field_comment(fline)))
        self.take("}")
        self.declarations.append(raw)

    def parse_collection(self, keyword, line, comment):
        raw = _Raw(keyword, self.name(f"a {keyword} name"), line, comment)
        self.take("of")
        raw.element = self.name("an element type")
        self.declarations.append(raw)

    def parse_interface(self, keyword, line, comment):
        raw = _Raw("interface", self.name("an interface name"), line, comment)
        self.take("{")
        while self.peek() != "}":
            if self.peek() == "builtin":
                self.parse_builtin(raw)
            else:
                self.parse_operation(raw)
        self.take("}")
        self.declarations.append(raw)

    def parse_builtin(self, raw):
        line = self.line()
        self.take("builtin")
        kind = self.name("a builtin")
        if kind not in BUILTINS:
            raise self.error(line, f"unknown builtin {kind!r} (known: {', '.join(BUILTINS)})")
        if kind in raw.builtins:
            raise self.error(line, f"a second builtin {kind} in interface {raw.name}")
        raw.builtins[kind] = (self.number("a method id"), line)

    def parse_operation(self, raw):
        line = self.line()
        opname = self.name("an operation name, 'builtin' or '}'")
        self.take("(")
        params = []
        while self.peek() != ")":
            pline = self.line()
            ptype = self.name("a parameter type or ')'")
            params.append((ptype, self.name("a parameter name"), pline))
            if self.peek() != ")":
                self.take(",")
        self.take(")")
        self.take("->")
        result = self.name("a result type")
        self.take("=", what="'=' and the method id")
        raw.body.append((opname, params, result, self.number("a method id"), line))

    def line_of_last(self):
        return self.tokens[self.pos - 1][1]


class _Resolver:
    """Checks the declarations as a whole and builds the Model."""

    def __init__(self, parser):
        self.p = parser
        self.types = {}  # name -> _Raw

    def error(self, line, message):
        return self.p.error(line, message)

    def model(self):
        m = Model(version=self.p.version)
        for d in self.p.declarations:
            if d.name in self.types:
                earlier = self.types[d.name]
                raise self.error(d.line, f"{d.name} is declared twice (first as {earlier.kind} "
                                         f"on line {earlier.line})")
            if d.name in PRIMITIVES or d.name == "optional":
                raise self.error(d.line, f"{d.name!r} is a builtin type name")
            self.types[d.name] = d

        enumerators = {}
        for d in self.decls("enum"):
            if not d.body:
                raise self.error(d.line, f"enum {d.name} has no enumerators")
            for name, line in d.body:
                if name in enumerators:
                    raise self.error(line, f"duplicate enumerator {name} "
                                           f"(first on line {enumerators[name]})")
                enumerators[name] = line
            m.enums.append(Enum(d.name, [name for name, _ in d.body], d.comment))

        for d in self.decls("list", "valueset"):
            element = self.scalar(d.element, d.line)
            if d.kind == "list" and element.kind != "record":
                raise self.error(d.line, f"list {d.name}: the elements must be records, "
                                         f"not {d.element}")
            if d.kind == "valueset" and element.kind not in ("enum",) + PRIMITIVES:
                raise self.error(d.line, f"valueset {d.name}: the elements must be texts, "
                                         f"integers, booleans or enumerations, not {d.element}")
            (m.lists if d.kind == "list" else m.valuesets).append(
                (ListType if d.kind == "list" else ValueSet)(d.name, element, d.comment))
        self.collections = {l.name: l.type for l in m.lists}
        self.collections.update({v.name: v.type for v in m.valuesets})

        records = {}
        for d in self.decls("record"):
            if not d.body:
                raise self.error(d.line, f"record {d.name} has no fields")
            fields, seen = [], {}
            for fname, optional, tname, line, fcomment in d.body:
                if fname in seen:
                    raise self.error(line, f"duplicate field {fname} in record {d.name} "
                                           f"(first on line {seen[fname]})")
                seen[fname] = line
                t = self.resolve_type(tname, line)
                if t.kind == "interface":
                    raise self.error(line, f"field {fname}: a record cannot hold an "
                                           f"interface reference")
                fields.append(Field(fname, t, optional, fcomment))
            records[d.name] = Record(d.name, fields, d.comment)
        m.records = self.dependency_order(records)

        ids = {}
        roots = []
        for d in self.decls("interface"):
            if "release" not in d.builtins:
                raise self.error(d.line, f"interface {d.name} has no builtin release")
            if "rootquery" in d.builtins:
                roots.append(d)
            builtins = {}
            for kind, (method_id, line) in d.builtins.items():
                self.claim_id(ids, method_id, line, f"{d.name} builtin {kind}")
                builtins[kind] = method_id
            operations, seen = [], {}
            for opname, params, result, method_id, line in d.body:
                if opname in seen:
                    raise self.error(line, f"duplicate operation {opname} in interface {d.name} "
                                           f"(first on line {seen[opname]})")
                seen[opname] = line
                self.claim_id(ids, method_id, line, f"{d.name}.{opname}")
                pnames = {}
                resolved = []
                for ptype, pname, pline in params:
                    if pname in pnames:
                        raise self.error(pline, f"duplicate parameter {pname} of {opname}")
                    pnames[pname] = pline
                    resolved.append(Param(pname, self.resolve_type(ptype, pline)))
                operations.append(
                    Operation(opname, resolved, self.resolve_type(result, line), method_id))
            m.interfaces.append(Interface(d.name, builtins, operations, d.comment))
        if len(roots) > 1:
            raise self.error(roots[1].line, f"interface {roots[1].name} has a second builtin "
                                            f"rootquery (the first is {roots[0].name}'s)")
        for expected, method_id in enumerate(sorted(ids)):
            if method_id != expected:
                raise self.error(ids[method_id][0], f"method id {expected} is missing: the ids "
                                                    f"run from 0 without a gap")
        return m

    def decls(self, *kinds):
        return [d for d in self.p.declarations if d.kind in kinds]

    def claim_id(self, ids, method_id, line, what):
        if method_id in ids:
            earlier_line, earlier = ids[method_id]
            raise self.error(line, f"method id {method_id} of {what} is taken by {earlier} "
                                   f"(line {earlier_line})")
        ids[method_id] = (line, what)

    def scalar(self, name, line):
        if name in PRIMITIVES:
            return Type(name, name)
        d = self.types.get(name)
        if d is not None and d.kind in ("enum", "record", "interface"):
            return Type(d.kind, name)
        raise self.error(line, f"unknown type {name!r}")

    def resolve_type(self, name, line):
        return self.collections.get(name) or self.scalar(name, line)

    def dependency_order(self, records):
        """Records ordered so that every record comes after those it contains."""
        ordered, seen = [], set()

        def visit(r, path):
            if r.name in seen:
                return
            if r.name in path:
                raise self.error(self.types[r.name].line, f"record {r.name} contains itself")
            for f in r.fields:
                t = f.type.element if f.type.kind in ("list", "valueset") else f.type
                if t.kind == "record":
                    visit(records[t.name], path | {r.name})
            seen.add(r.name)
            ordered.append(r)

        for r in records.values():
            visit(r, set())
        return ordered
