#!/usr/bin/env python3
"""Tests of scripts/check_layers.py over small trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "check_layers.py")

README = """# ipc2

1. **Leaf types**: the lowest.
2. **Shared parts**: above them.

## Layer table

| layer | files |
|---|---|
| 1 | `include/ipc2/a.h` `src/a.cpp` |
| 1 | `src/b.h` |
| 2 | `src/c.h` `src/c.cpp` |

## Afterwards

| 9 | `src/not_a_row.h` |
"""

# A tree that keeps the order: each file includes only rows above or its own.
TREE = {
    "README.md": README,
    "include/ipc2/a.h": "#pragma once\n#include <vector>\n",
    "src/a.cpp": '#include "ipc2/a.h"\n',
    "src/b.h": '#pragma once\n#include "ipc2/a.h"\n',
    "src/c.h": '#pragma once\n#include "b.h"\n',
    "src/c.cpp": '#include "c.h"\n  #  include "ipc2/a.h"\n',
}

# (what the case is, files changed from TREE (None: removed), a text of the
# fault it must report; None: the tree passes).
CASES = [
    ("the tree as made keeps the order", {}, None),
    ("an include of a higher layer", {"src/b.h": '#include "c.h"\n'},
     "ipc2/src/b.h:1: includes src/c.h of layer 2 (Shared parts) from layer 1 (Leaf types): "
     "an include of a higher layer"),
    ("an installed header including one that is not installed",
     {"README.md": README.replace("| 1 | `include/ipc2/a.h` `src/a.cpp` |\n| 1 | `src/b.h` |",
                                  "| 1 | `src/b.h` |\n| 1 | `include/ipc2/a.h` `src/a.cpp` |"),
      "include/ipc2/a.h": '#include "../../src/b.h"\n', "src/b.h": "#pragma once\n"},
     "ipc2/include/ipc2/a.h:1: includes src/b.h, which is not installed, from an installed header"),
    ("a source including a later row of its layer", {"src/a.cpp": '#include "ipc2/a.h"\n#include "b.h"\n'},
     "ipc2/src/a.cpp:2: includes src/b.h, which comes after it in layer 1 (Leaf types) of the "
     "table: a break of the order within the layer"),
    ("a file the table does not list", {"src/d.h": "#pragma once\n"},
     "ipc2/src/d.h: not in the layer table of ipc2/README.md: add it"),
    ("a row naming a file that is gone", {"src/b.h": None, "src/c.h": "#pragma once\n"},
     "the layer table names ipc2/src/b.h, which does not exist"),
    ("an include naming no file", {"src/c.cpp": '#include "gone.h"\n'},
     'ipc2/src/c.cpp:1: "gone.h" names no file of ipc2'),
    ("a layer below the one before it", {"README.md": README.replace("| 1 | `src/b.h` |", "| 3 | `src/b.h` |")},
     "a row of layer 2 after one of layer 3"),
    ("a README without the table", {"README.md": "# ipc2\n"}, "no layer table found"),
]


class LayerCheck(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                if text is None:
                    continue
                path = os.path.join(root, "ipc2", name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
            return subprocess.run([sys.executable, "-B", SCRIPT, root], capture_output=True,
                                  text=True, timeout=30)

    def test_each_case_passes_or_reports_its_fault(self):
        for what, changes, fault in CASES:
            with self.subTest(what):
                result = self.run_on({**TREE, **changes})
                if fault is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(fault, result.stderr)


if __name__ == "__main__":
    unittest.main()
