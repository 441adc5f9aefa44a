#!/usr/bin/env python3
"""Tests of the code generator: its diagnostics and the protocol checksum.

The golden comparison of the generated tree is a ctest of its own
(specdbigen --check against tests/golden).
"""

import os
import random
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
IDL = os.path.join(ROOT, "idl", "specdbi.idl")
CASES = os.path.join(HERE, "cases")
sys.path.insert(0, TOOLS)

from specdbigen import model, records  # noqa: E402

# The checksum of the interface as deployed peers know it. A change here is a
# change of the protocol: review it as one.
PINNED_CHECKSUM = "2949ED7418168519F85F08849C30A819"


def run_generator(idl_name):
    env = dict(os.environ, PYTHONPATH=TOOLS, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(
        [sys.executable, "-m", "specdbigen", "--idl", idl_name, "--out", "unused", "--list"],
        cwd=CASES, env=env, capture_output=True, text=True, timeout=60)


class Diagnostics(unittest.TestCase):
    """Each case is NAME.idl with its expected diagnostic in NAME.expected."""

    def test_every_case_gives_its_diagnostic_and_status_1(self):
        names = sorted(n[:-4] for n in os.listdir(CASES) if n.endswith(".idl"))
        self.assertTrue(names)
        for name in names:
            with self.subTest(case=name):
                with open(os.path.join(CASES, name + ".expected"), encoding="utf-8") as f:
                    expected = f.read()
                result = run_generator(name + ".idl")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.stderr, expected)
                self.assertEqual(result.stdout, "")

    def test_the_description_itself_is_accepted(self):
        env = dict(os.environ, PYTHONPATH=TOOLS, PYTHONDONTWRITEBYTECODE="1")
        result = subprocess.run(
            [sys.executable, "-m", "specdbigen", "--idl", IDL, "--out", "unused", "--list"],
            env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")


def declarations(text):
    """The description without comments, as a list of top-level declarations."""
    lines = [line.split("#", 1)[0].rstrip() for line in text.splitlines()]
    blocks = []
    for line in lines:
        if not line:
            continue
        if not line.startswith(" ") and line != "}":
            blocks.append([])
        blocks[-1].append(line)
    return ["\n".join(b) + "\n" for b in blocks]


def kind(block):
    return block.split(None, 1)[0]


def checksum(text):
    return model.parse(text, "reordered.idl").checksum


class ProtocolChecksum(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IDL, encoding="utf-8") as f:
            cls.text = f.read()
        cls.blocks = declarations(cls.text)
        # The description without its comments, for edits that name its lines.
        cls.bare = "".join(line.split("#", 1)[0].rstrip() + "\n" for line in cls.text.splitlines())

    def test_is_pinned(self):
        self.assertEqual(model.load(IDL).checksum, PINNED_CHECKSUM)

    def test_declarations_that_do_not_shape_the_wire_may_move(self):
        # Enumerations, records, value sets and interfaces shuffled among all
        # declarations; lists keep their order among themselves.
        for seed in range(5):
            with self.subTest(seed=seed):
                blocks = list(self.blocks)
                random.Random(seed).shuffle(blocks)
                lists = iter(b for b in self.blocks if kind(b) == "list")
                blocks = [next(lists) if kind(b) == "list" else b for b in blocks]
                self.assertEqual(checksum("\n".join(blocks)), PINNED_CHECKSUM)

    def test_operations_parameter_names_and_comments_may_change(self):
        variants = {
            "operations reversed within their interface": "".join(
                "\n".join(b.splitlines()[:1] + sorted(b.splitlines()[1:-1], reverse=True)
                          + b.splitlines()[-1:]) + "\n" if kind(b) == "interface" else b
                for b in self.blocks),
            "parameter names": self.text.replace("string technicalMri", "string mri"),
            "comments and blank lines": "\n".join(self.blocks),
        }
        for name, text in variants.items():
            with self.subTest(name):
                self.assertEqual(checksum(text), PINNED_CHECKSUM)

    def test_changes_of_the_wire_or_the_operations_change_it(self):
        variants = {
            "a field made optional": ("    min: string\n", "    min: optional string\n"),
            "two fields swapped": ("    min: string\n    max: string\n",
                                   "    max: string\n    min: string\n"),
            "a field's type": ("    default_value: int32\n", "    default_value: string\n"),
            "an enumerator added": ("    SCOPE_RD\n", "    SCOPE_RD\n    SCOPE_LAB\n"),
            "enumerators swapped": ("    SCOPE_ML\n    SCOPE_RD\n", "    SCOPE_RD\n    SCOPE_ML\n"),
            "two method ids swapped": (
                "getErrors() -> Errors = 17\n    getErrorsSorted() -> Errors = 18\n",
                "getErrors() -> Errors = 18\n    getErrorsSorted() -> Errors = 17\n"),
            "a parameter type": ("getFilteredEiItems(Scope scope)",
                                 "getFilteredEiItems(int32 scope)"),
            "a result type": ("getServiceMri(string technicalMri) -> string",
                              "getServiceMri(string technicalMri) -> bool"),
            "the version": ('version "1.2.0"', 'version "1.2.1"'),
        }
        for name, (old, new) in variants.items():
            with self.subTest(name):
                self.assertIn(old, self.bare)
                self.assertNotEqual(checksum(self.bare.replace(old, new, 1)), PINNED_CHECKSUM)


class Comments(unittest.TestCase):
    """What the description says of a record, a field, a list or a value set
    reaches the model and the documentation comments of the records header."""

    TEXT = """version "1.0.0"
# A point of the plane.
record Point {
    # the distance from the left edge
    x: int32
    y: optional int32   # the distance from the top edge
    label: string
}
# Points in the order drawn.
list Points of Point
# Names of things.
valueset Names of string
interface Root {
    builtin rootquery 0
    builtin release 1
}
"""

    def test_comments_above_and_after_a_field_are_its_own(self):
        m = model.parse(self.TEXT)
        point = m.records[0]
        self.assertEqual(point.comment, "A point of the plane.")
        self.assertEqual([(f.name, f.comment) for f in point.fields],
                         [("x", "the distance from the left edge"),
                          ("y", "the distance from the top edge"), ("label", "")])
        self.assertEqual(m.lists[0].comment, "Points in the order drawn.")
        self.assertEqual(m.valuesets[0].comment, "Names of things.")

    def test_the_records_header_documents_each_record_and_field(self):
        header = records.emit(model.parse(self.TEXT))["include/specdbi/records.h"]
        for expected in (
            "// A point of the plane.\nclass Point {\n",
            "\n    // x: the distance from the left edge.\n    std::int32_t getX() const;\n",
            "\n    // y (optional): the distance from the top edge.\n    bool hasY() const;\n",
            "\n    // label\n    std::string getLabel() const;\n",
            "// Points in the order drawn.\nusing Points = std::vector<Point>;\n",
            "// Names of things.\nclass Names : public std::vector<std::string> {\n",
        ):
            with self.subTest(expected):
                self.assertIn(expected, header)
        self.assertNotIn("// ---- Point ", header)


if __name__ == "__main__":
    unittest.main()
