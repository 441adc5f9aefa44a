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
    def is_primitive(self):
        return self.kind in PRIMITIVES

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

    @property
    def type(self):
        return Type("list", self.name, self.element)


@dataclass
class ValueSet:
    name: str
    element: Type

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

    def record(self, name):
        return next(r for r in self.records if r.name == name)

    def list_of(self, element_name):
        """The list type whose elements are the named record."""
        return next(l for l in self.lists if l.element.name == element_name)

    def interface(self, name):
        return next(i for i in self.interfaces if i.name == name)

    def canonical(self):
        """Everything that shapes the protocol, one fact per line.

        Comments, layout and parameter names are left out: they do not
        change a single byte on the wire.
        """
        lines = [f"version {self.version}"]
        for e in self.enums:
            lines.append(f"enum {e.name} " + " ".join(e.enumerators))
        for r in sorted(self.records, key=lambda r: r.name):
            fields = " ".join(
                f"{f.name}:{'?' if f.optional else ''}{_canon(f.type)}" for f in r.fields
            )
            lines.append(f"record {r.name} {fields}")
        for l in self.lists:
            lines.append(f"list {l.name} {_canon(l.element)}")
        for v in self.valuesets:
            lines.append(f"valueset {v.name} {_canon(v.element)}")
        for i in self.interfaces:
            builtins = " ".join(f"{k}={v}" for k, v in sorted(i.builtins.items()))
            lines.append(f"interface {i.name} {builtins}")
            for op in i.operations:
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
    pass


_TOKEN = re.compile(r'"[^"]*"|->|[A-Za-z_][A-Za-z0-9_]*|-?\d+|[{}():,]')


def parse(text, source="<description>"):
    """Parses the description text into a Model."""
    tokens = []
    comments = {}  # line number -> text of a whole-line comment
    for lineno, line in enumerate(text.splitlines(), 1):
        if line.strip().startswith("#"):
            comments[lineno] = line.strip()[1:].strip()
        line = line.split("#", 1)[0]
        pos = 0
        for m in _TOKEN.finditer(line):
            if line[pos : m.start()].strip():
                raise DescriptionError(f"{source}:{lineno}: unexpected {line[pos:m.start()].strip()!r}")
            tokens.append((m.group(0), lineno))
            pos = m.end()
        if line[pos:].strip():
            raise DescriptionError(f"{source}:{lineno}: unexpected {line[pos:].strip()!r}")
    return _Parser(tokens, source, comments).model()


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


class _Parser:
    def __init__(self, tokens, source, comments):
        self.tokens = tokens
        self.comments = comments
        self.pos = 0
        self.source = source
        self.raw_records = []  # (name, [(field, optional, typename)])
        self.raw_interfaces = []

    def peek(self):
        return self.tokens[self.pos][0] if self.pos < len(self.tokens) else None

    def take(self, expected=None):
        if self.pos >= len(self.tokens):
            raise DescriptionError(f"{self.source}: unexpected end, expected {expected}")
        tok, line = self.tokens[self.pos]
        if expected is not None and tok != expected:
            raise DescriptionError(f"{self.source}:{line}: expected {expected!r}, got {tok!r}")
        self.pos += 1
        return tok

    def comment_above(self, lineno):
        """The whole-line comments directly above a declaration, joined."""
        lines = []
        while lineno - 1 in self.comments:
            lineno -= 1
            lines.insert(0, self.comments[lineno])
        return " ".join(lines)

    def fail(self, message):
        line = self.tokens[min(self.pos, len(self.tokens) - 1)][1]
        raise DescriptionError(f"{self.source}:{line}: {message}")

    def model(self):
        m = Model()
        while self.peek() is not None:
            comment = self.comment_above(self.tokens[self.pos][1])
            keyword = self.take()
            if keyword == "version":
                m.version = self.take().strip('"')
            elif keyword == "enum":
                name = self.take()
                self.take("{")
                enumerators = []
                while self.peek() != "}":
                    enumerators.append(self.take())
                self.take("}")
                m.enums.append(Enum(name, enumerators, comment))
            elif keyword == "record":
                name = self.take()
                self.take("{")
                fields = []
                while self.peek() != "}":
                    fname = self.take()
                    self.take(":")
                    optional = self.peek() == "optional"
                    if optional:
                        self.take()
                    fields.append((fname, optional, self.take()))
                self.take("}")
                self.raw_records.append((name, fields, comment))
            elif keyword in ("list", "valueset"):
                name = self.take()
                self.take("of")
                element = self.take()
                (m.lists if keyword == "list" else m.valuesets).append((name, element))
            elif keyword == "interface":
                name = self.take()
                self.take("{")
                builtins, ops = {}, []
                while self.peek() != "}":
                    if self.peek() == "builtin":
                        self.take()
                        kind = self.take()
                        builtins[kind] = int(self.take())
                        continue
                    opname = self.take()
                    self.take("(")
                    params = []
                    while self.peek() != ")":
                        ptype = self.take()
                        pname = self.take()
                        params.append((ptype, pname))
                        if self.peek() == ",":
                            self.take()
                    self.take(")")
                    self.take("->")
                    ops.append((opname, params, self.take()))
                self.take("}")
                self.raw_interfaces.append((name, builtins, ops, comment))
            else:
                self.fail(f"unknown declaration {keyword!r}")
        return self.resolve(m)

    def resolve(self, m):
        enum_names = {e.name for e in m.enums}
        record_names = {name for name, _, _ in self.raw_records}
        interface_names = {name for name, _, _, _ in self.raw_interfaces}

        def scalar(name):
            if name in PRIMITIVES:
                return Type(name, name)
            if name in enum_names:
                return Type("enum", name)
            if name in record_names:
                return Type("record", name)
            if name in interface_names:
                return Type("interface", name)
            raise DescriptionError(f"{self.source}: unknown type {name!r}")

        m.lists = [ListType(n, scalar(e)) for n, e in m.lists]
        m.valuesets = [ValueSet(n, scalar(e)) for n, e in m.valuesets]
        collections = {l.name: l.type for l in m.lists}
        collections.update({v.name: v.type for v in m.valuesets})

        def resolve_type(name):
            return collections.get(name) or scalar(name)

        records = {
            name: Record(name, [Field(f, resolve_type(t), opt) for f, opt, t in fields], comment)
            for name, fields, comment in self.raw_records
        }
        m.records = _dependency_order(records)

        next_id = 0
        for name, builtins, ops, comment in self.raw_interfaces:
            if builtins:
                next_id = max(builtins.values()) + 1
            operations = []
            for opname, params, result in ops:
                operations.append(
                    Operation(opname, [Param(p, resolve_type(t)) for t, p in params],
                              resolve_type(result), next_id))
                next_id += 1
            m.interfaces.append(Interface(name, builtins, operations, comment))
        return m


def _dependency_order(records):
    """Records ordered so that every record comes after those it contains."""
    ordered, seen = [], set()

    def visit(r, path):
        if r.name in seen:
            return
        if r.name in path:
            raise DescriptionError(f"record {r.name} contains itself")
        for f in r.fields:
            t = f.type.element if f.type.kind in ("list", "valueset") else f.type
            if t.kind == "record":
                visit(records[t.name], path | {r.name})
        seen.add(r.name)
        ordered.append(r)

    for r in records.values():
        visit(r, set())
    return ordered
