#!/usr/bin/env python3
"""Writes the seed requests of the stub fuzz target into fuzz/corpus_stub.

Each seed is: a target byte (0 the root object, 1 the client's session), the
module byte, the method id and well-formed arguments, so that the fuzzer
starts from requests the server answers and mutates from there. The method
ids and argument types come from idl/specdbi.idl, so a new operation gets its
seed by rerunning this script.
"""

import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from specdbigen import model  # noqa: E402

# Texts that the demo database knows, by parameter name; others get "1".
SAMPLE_TEXTS = {
    "technicalMri": "10.2.1",
    "serviceMri": "1.1.1",
    "csn": "CSN-1001",
    "name": "service-tool",
}


def text(s):
    b = s.encode()
    return struct.pack("<i", len(b)) + b


def i32(v):
    return struct.pack("<i", v)


def value(m, t, name):
    """A well-formed argument of type t: records with every optional unset."""
    if t.kind == "string":
        return text(SAMPLE_TEXTS.get(name, "1"))
    if t.kind in ("int32", "enum", "interface"):
        return i32(1)
    if t.kind == "bool":
        return b"\x01"
    if t.kind in ("list", "valueset"):
        return i32(2) + value(m, t.element, name) + value(m, t.element, name)
    record = next(r for r in m.records if r.name == t.name)
    return b"".join(b"\x00" if f.optional else value(m, f.type, f.name) for f in record.fields)


def snake(name):
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


def seeds(m):
    out = {}
    for i in m.interfaces:
        root = "rootquery" in i.builtins
        target = b"\x00" if root else b"\x01"
        prefix = snake(i.name)
        if root:
            # The connector's own root query: module byte 0.
            out["root_query"] = target + b"\x00" + i32(i.builtins["rootquery"])
        out[f"{prefix}_release"] = target + b"\x01" + i32(i.builtins["release"]) + i32(1)
        for op in i.operations:
            args = b"".join(value(m, p.type, p.name) for p in op.params)
            out[snake(op.name)] = target + b"\x01" + i32(op.method_id) + args
    return out


def main():
    m = model.load(os.path.join(ROOT, "idl", "specdbi.idl"))
    out = os.path.join(HERE, "corpus_stub")
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        if old.endswith(".bin"):
            os.remove(os.path.join(out, old))
    for name, data in sorted(seeds(m).items()):
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
