#!/usr/bin/env python3
"""Checks the runtime's includes against the layer table of ipc2/README.md.

The table lists every file of ipc2/src and ipc2/include, one row per unit (a
header and the sources that implement it), lowest layer first. A file may
include the headers of the rows above its own and of its own row, never of a
row below: that is an include of a higher layer, or a break of the order
within a layer. An installed header (include/) includes installed headers
only: it is installed without the sources. A file the table does not list, and a row naming a file that
does not exist, fail too, so that the table stays the whole picture.

Usage: check_layers.py [ROOT]   (ROOT: the source tree, by default this
script's own). Exit status 0 when every include keeps the order, 1 otherwise,
each fault on a line of its own.
"""

import os
import re
import sys

README = os.path.join("ipc2", "README.md")
RUNTIME = "ipc2"
# Where the runtime's sources and headers live, as the table names them.
FOLDERS = ("include", "src")
INCLUDE_ROOTS = ("include", "src")
SOURCE_SUFFIXES = (".h", ".cpp")
TABLE_HEADING = "## Layer table"

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROW = re.compile(r"^\|\s*(\d+)\s*\|(.*)\|\s*$")
NAME = re.compile(r"`([^`]+)`")
LAYER_NAME = re.compile(r"^(\d+)\.\s+\*\*(.+?)\*\*")


class Table:
    def __init__(self):
        self.rows = []  # (layer, [file, ...]) in order
        self.row_of = {}  # file -> row index
        self.layer_names = {}


def read_table(readme_path, faults):
    table = Table()
    try:
        with open(readme_path, encoding="utf-8") as readme:
            lines = readme.read().splitlines()
    except OSError as error:
        faults.append(f"{README}: cannot be read ({error.strerror})")
        return table
    in_table = False
    for number, line in enumerate(lines, 1):
        named = LAYER_NAME.match(line)
        if named:
            table.layer_names.setdefault(int(named.group(1)), named.group(2))
        if line.startswith("## "):
            in_table = line.strip() == TABLE_HEADING
            continue
        row = ROW.match(line) if in_table else None
        if not row:
            continue
        layer = int(row.group(1))
        names = NAME.findall(row.group(2))
        if not names:
            faults.append(f"{README}:{number}: a row of layer {layer} names no file")
            continue
        if table.rows and layer < table.rows[-1][0]:
            faults.append(f"{README}:{number}: a row of layer {layer} after one of layer "
                          f"{table.rows[-1][0]}: the table goes from the lowest layer up")
        for name in names:
            if name in table.row_of:
                faults.append(f"{README}:{number}: {name} is in the table twice")
            else:
                table.row_of[name] = len(table.rows)
        table.rows.append((layer, names))
    if not table.rows:
        faults.append(f"{README}: no layer table found (a '{TABLE_HEADING}' section "
                      "with rows '| LAYER | `FILE` ... |')")
    return table


def runtime_files(root):
    """Every source and header of the runtime, as the table names them."""
    found = []
    for folder in FOLDERS:
        top = os.path.join(root, RUNTIME, folder)
        for directory, _, names in os.walk(top):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    found.append(os.path.relpath(path, os.path.join(root, RUNTIME)))
    return sorted(f.replace(os.sep, "/") for f in found)


def resolve(root, including, target):
    """The table's name of the file `#include "target"` in `including` names, or None."""
    base = os.path.join(root, RUNTIME)
    candidates = [os.path.join(os.path.dirname(including), target)]
    candidates += [os.path.join(folder, target) for folder in INCLUDE_ROOTS]
    for candidate in candidates:
        if os.path.isfile(os.path.join(base, candidate)):
            return os.path.normpath(candidate).replace(os.sep, "/")
    return None


def describe_layer(table, layer):
    name = table.layer_names.get(layer)
    return f"layer {layer} ({name})" if name else f"layer {layer}"


def check(root):
    faults = []
    table = read_table(os.path.join(root, README), faults)
    files = runtime_files(root)
    present = set(files)
    for name in table.row_of:
        if name not in present:
            faults.append(f"{README}: the layer table names {RUNTIME}/{name}, which does not "
                          "exist: rename or remove its row")
    for name in files:
        if name not in table.row_of:
            faults.append(
                f"{RUNTIME}/{name}: not in the layer table of {README}: add it to the row of "
                f"the header it implements, or a row '| LAYER | `{name}` |' of its own below "
                "every file it includes and above every file that includes it")
            continue
        row = table.row_of[name]
        layer = table.rows[row][0]
        with open(os.path.join(root, RUNTIME, name), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                where = f"{RUNTIME}/{name}:{number}"
                target = resolve(root, name, match.group(1))
                if target is None:
                    faults.append(f'{where}: "{match.group(1)}" names no file of {RUNTIME}')
                    continue
                if target not in table.row_of:
                    continue  # reported as missing from the table above
                target_row = table.row_of[target]
                target_layer = table.rows[target_row][0]
                if name.startswith("include/") and not target.startswith("include/"):
                    faults.append(f"{where}: includes {target}, which is not installed, from "
                                  "an installed header")
                elif target_layer > layer:
                    faults.append(f"{where}: includes {target} of "
                                  f"{describe_layer(table, target_layer)} from "
                                  f"{describe_layer(table, layer)}: an include of a higher layer")
                elif target_row > row:
                    faults.append(f"{where}: includes {target}, which comes after it in "
                                  f"{describe_layer(table, layer)} of the table: a break of "
                                  "the order within the layer")
                elif target_row == row and not target.endswith(".h"):
                    faults.append(f"{where}: includes {target}, which is no header")
    return faults, table, files


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults, table, files = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    layers = len({layer for layer, _ in table.rows})
    print(f"every include of the {len(files)} files of {RUNTIME} keeps the order of the "
          f"{len(table.rows)} rows in {layers} layers of {README}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
