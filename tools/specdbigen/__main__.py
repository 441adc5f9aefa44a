"""Command line: python3 -m specdbigen --idl FILE --out DIR [--list]

Each emitter module offers emit(model) -> {relative path: text}.  The build
asks for the list of outputs at configure time (--list) and regenerates
them whenever the description or the generator changes.
"""

import argparse
import importlib
import os
import sys

from . import model as model_module

# Emitter modules, in the order their files are written.
EMITTERS = ("version", "records", "marshallers", "remote", "jsonforms", "catalogue")


def emit_all(m):
    files = {}
    for name in EMITTERS:
        try:
            module = importlib.import_module(f".{name}", __package__)
        except ModuleNotFoundError as e:
            if e.name != f"{__package__}.{name}":
                raise
            continue
        files.update(module.emit(m))
    return files


def main(argv=None):
    parser = argparse.ArgumentParser(prog="specdbigen")
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--list", action="store_true", help="print the output paths only")
    args = parser.parse_args(argv)

    m = model_module.load(args.idl)
    files = emit_all(m)
    if args.list:
        print(";".join(os.path.join(args.out, p) for p in sorted(files)))
        return 0
    for rel, text in sorted(files.items()):
        path = os.path.join(args.out, rel)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
