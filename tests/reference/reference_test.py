#!/usr/bin/env python3
"""Tests of the API reference's tools: what the header filter makes of each
kind of comment, and which sections the main page keeps, in which order."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "packaging", "docs")


def run(script, *args):
    result = subprocess.run([sys.executable, "-B", os.path.join(DOCS, script), *args],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout


class Filter(unittest.TestCase):
    HEADER = """// The records.
//
// Generated; edit the description.

#pragma once

namespace n {

// How every record behaves, for the whole file.

// ---- Value sets ----------------------------------------------------------

// A point of the plane.
class Point {
  public:
    Point();  // every field at its default

    // x: the distance from the left edge.
    int getX() const;
    void setX(int value);

    // y: the distance from the top edge, broken as the generator breaks a
    // long comment.
    int getOrDefaultY(
        int defaultValue) const;
    void setY(int value);
};

// Only the first declaration: a body follows.
void f();
inline void g() {}

// Only the first: the next has a comment of its own.
int outcome();
int missed();  // its own

}  // namespace n
"""

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "records.h")
            with open(path, "w", encoding="utf-8") as f:
                f.write(cls.HEADER)
            cls.out = run("doxygen_filter.py", path)

    def test_each_kind_of_comment(self):
        cases = {
            "the opening block documents the file": "/// \\file\n/// The records.\n",
            "a block that stands alone documents the file":
                "/// \\file\n/// How every record behaves, for the whole file.\n\n",
            "a section line documents nothing": "\n// ---- Value sets ---",
            "a block before a class documents it": "/// A point of the plane.\nclass Point {",
            "a comment after a member documents it": "Point();  ///< every field at its default",
            "a field's comment documents its getter and setter alike":
                "    /// x: the distance from the left edge.\n    ///@{\n    int getX() const;\n"
                "    void setX(int value);\n    ///@}\n\n",
            "a declaration broken over lines is one member of the group":
                "    /// long comment.\n    ///@{\n    int getOrDefaultY(\n"
                "        int defaultValue) const;\n    void setY(int value);\n    ///@}\n};",
            "no group where a declaration with a body ends the run":
                "/// Only the first declaration: a body follows.\nvoid f();\ninline",
            "no group where a member with a comment of its own ends the run":
                "/// Only the first: the next has a comment of its own.\nint outcome();\n"
                "int missed();  ///< its own\n",
        }
        for name, expected in cases.items():
            with self.subTest(name):
                self.assertIn(expected, self.out)
        self.assertEqual(self.out.count("///@{"), self.out.count("///@}"))

    def test_lines_of_code_pass_unchanged(self):
        code = [l for l in self.HEADER.split("\n") if l.strip() and "//" not in l]
        out = self.out.split("\n")
        for line in code:
            with self.subTest(line):
                self.assertIn(line, out)


class MainPage(unittest.TestCase):
    README = """# specdbi

    the demo command

## Quick start

Connect and call.

## Building

Not on the main page.

## What it is

The library.

## Threads

Threads.
"""

    def test_the_quick_start_opens_the_page_after_its_contents(self):
        with tempfile.TemporaryDirectory() as folder:
            readme = os.path.join(folder, "README.md")
            page = os.path.join(folder, "mainpage.md")
            with open(readme, "w", encoding="utf-8") as f:
                f.write(self.README)
            run("mainpage.py", readme, page)
            with open(page, encoding="utf-8") as f:
                text = f.read()
        headings = [line for line in text.split("\n") if line.startswith("## ")]
        self.assertEqual(headings, ["## Quick start", "## What it is", "## Threads"])
        self.assertLess(text.index("[TOC]"), text.index("## Quick start"))
        self.assertNotIn("Not on the main page", text)
        self.assertNotIn("the demo command", text)


if __name__ == "__main__":
    unittest.main()
