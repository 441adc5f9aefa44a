#!/usr/bin/env python3
"""Writes each C++ block of a Markdown file as a source file of its own, for
the CMake project beside this script, which compiles and links every one of
them against the installed package.

How a block is marked (the info string after the opening ```):

  cpp                    a whole program with its own main(), built as it
                         stands.
  cpp fragment           statements, as in a function body. Its leading
  cpp fragment(PARAMS)   #include lines, namespace aliases, using lines,
                         comments and blank lines stay at file scope; the
                         rest becomes the body of `void Snippet(PARAMS)`,
                         which nothing calls, and a main() returning 0 is
                         added. A fragment is so compiled and linked, never
                         run. PARAMS declares what it takes from the text
                         around it, e.g. `cpp fragment(const specdbi::EiItem& item)`.

Blocks of any other info string (cmake, none) are not C++ and are left out;
one that starts with "cpp" but is neither marking above is an error.
A #line directive in each file makes a compiler's message name the Markdown
file and the block's own line.

Usage: readme_snippets.py MARKDOWN OUTDIR
Writes OUTDIR/snippet_<n>.cpp for the n-th C++ block and OUTDIR/snippets.txt
with their names, one a line; a file of a block that is gone is removed.
Exit status 1 when the file has no C++ block or one is never closed.
"""

import os
import re
import sys

FENCE = re.compile(r"^```(.*)$")
FRAGMENT = re.compile(r"^cpp\s+fragment(?:\((.*)\))?\s*$")
FILE_SCOPE = re.compile(r"^\s*(#include\b|namespace\s+\w+\s*=|using\b|//|$)")


def blocks(lines):
    """(info string, line number of the first line, lines) of every block."""
    info = None
    start = 0
    body = []
    for number, line in enumerate(lines, start=1):
        fence = FENCE.match(line)
        if info is None:
            if fence:
                info, start, body = fence.group(1).strip(), number + 1, []
        elif fence and not fence.group(1).strip():
            yield info, start, body
            info = None
        else:
            body.append(line)
    if info is not None:
        raise ValueError(f"the block opened on line {start - 1} is never closed")


def line_directive(number, markdown):
    return f'#line {number} "{markdown}"\n'


def source(info, start, body, markdown):
    """The C++ file of one block, or None when the block is not C++."""
    if info == "cpp":
        return line_directive(start, markdown) + "".join(l + "\n" for l in body)
    fragment = FRAGMENT.match(info)
    if not fragment:
        if info.split()[:1] == ["cpp"]:  # a misspelt marking must not skip its block
            raise ValueError(f"line {start - 1}: a C++ block marked neither cpp nor "
                             f"cpp fragment: {info}")
        return None
    split = 0
    while split < len(body) and FILE_SCOPE.match(body[split]):
        split += 1
    params = fragment.group(1) or ""
    return (line_directive(start, markdown) + "".join(l + "\n" for l in body[:split]) +
            f"void Snippet({params});\nvoid Snippet({params}) {{\n" +
            line_directive(start + split, markdown) +
            "".join(l + "\n" for l in body[split:]) +
            "}\n\nint main() {\n    return 0;\n}\n")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    markdown, outdir = argv[1], argv[2]
    with open(markdown, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        found = [source(info, start, body, os.path.abspath(markdown))
                 for info, start, body in blocks(lines)]
    except ValueError as e:
        sys.stderr.write(f"{markdown}: {e}\n")
        return 1
    found = [text for text in found if text is not None]
    if not found:
        sys.stderr.write(f"{markdown}: no C++ block\n")
        return 1
    os.makedirs(outdir, exist_ok=True)
    names = [f"snippet_{n}.cpp" for n in range(1, len(found) + 1)]
    for stale in os.listdir(outdir):
        if stale.startswith("snippet_") and stale.endswith(".cpp") and stale not in names:
            os.remove(os.path.join(outdir, stale))
    for name, text in zip(names, found):
        path = os.path.join(outdir, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:  # an unchanged file keeps its time and is not rebuilt
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    with open(os.path.join(outdir, "snippets.txt"), "w", encoding="utf-8") as f:
        f.write("".join(name + "\n" for name in names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
