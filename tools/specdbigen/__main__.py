"""Command line: python3 -m specdbigen --idl FILE --out DIR [--list | --check]

Each emitter module offers emit(model) -> {relative path: text}; EMITTERS
names them, and a new one is registered by adding its name there. The build
asks for the list of outputs at configure time (--list) and regenerates them
whenever the description or the generator changes. --check compares DIR
with a fresh generation instead of writing it, for the golden-output test.

A fault in the description is printed as "file:line: message" and the exit
status is 1.
"""

import argparse
import difflib
import importlib
import os
import sys

from . import model as model_module

# Emitter modules, in the order their files are written.
EMITTERS = (
    "version",
    "records",
    "marshallers",
    "remote",
    "brokers",
    "wire_types",
    "jsonforms",
    "catalogue",
    "python",
)


def emit_all(m):
    files = {}
    for name in EMITTERS:
        module = importlib.import_module(f".{name}", __package__)
        for rel, text in module.emit(m).items():
            if rel in files:
                raise RuntimeError(f"emitter {name} writes {rel} a second time")
            files[rel] = text
    return files


def check(files, out):
    """Differences between the generation and the tree under out, as a diff."""
    problems = []
    # Only the folders that the generation writes to: out may keep other files.
    on_disk = set()
    for top in sorted({rel.split("/", 1)[0] for rel in files}):
        for root, _, names in os.walk(os.path.join(out, top)):
            for n in names:
                on_disk.add(os.path.relpath(os.path.join(root, n), out))
    for rel in sorted(on_disk - set(files)):
        problems.append(f"{os.path.join(out, rel)}: no longer generated\n")
    for rel, text in sorted(files.items()):
        path = os.path.join(out, rel)
        if rel not in on_disk:
            problems.append(f"{path}: missing\n")
            continue
        with open(path, encoding="utf-8") as f:
            kept = f.read()
        if kept != text:
            problems.extend(difflib.unified_diff(kept.splitlines(True), text.splitlines(True),
                                                 path, f"{rel} (generated)"))
    return "".join(problems)


def write(files, out):
    for rel, text in sorted(files.items()):
        path = os.path.join(out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Leave unchanged files alone so that the build does not recompile them.
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="specdbigen")
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out", required=True)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--list", action="store_true", help="print the output paths only")
    mode.add_argument("--check", action="store_true",
                      help="compare --out with a fresh generation; write nothing")
    args = parser.parse_args(argv)

    try:
        m = model_module.load(args.idl)
    except model_module.DescriptionError as e:
        print(e, file=sys.stderr)
        return 1
    files = emit_all(m)
    if args.list:
        print(";".join(os.path.join(args.out, p) for p in sorted(files)))
        return 0
    if args.check:
        diff = check(files, args.out)
        if diff:
            sys.stdout.write(diff)
            print(f"specdbigen: {args.out} differs from the generation; "
                  "tests/golden/regenerate.sh rewrites it", file=sys.stderr)
            return 1
        return 0
    write(files, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
