"""Doxygen input filter for the installed headers: their plain // comments
become documentation comments, so that the reference shows what the headers
already say without a second comment style in the sources.

  - a comment block before a declaration documents it (///);
  - a comment after code on the same line documents that member (///<);
  - the block that opens a file documents the file (\\file);
  - inside comments, <, >, &, \\ and @ are shown as they are written.
"""

import re
import sys

TRAILING = re.compile(r"^(\s*\S.*?;)(\s{2,})//\s?(.*)$")


def text(comment):
    return (comment.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\\", "\\\\").replace("@", "\\@"))


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, opening = [], True
    for line in lines:
        stripped = line.lstrip()
        if stripped.startswith("//"):
            body = stripped[2:]
            body = body[1:] if body.startswith(" ") else body
            indent = line[: len(line) - len(stripped)]
            if opening and not out:
                out.append("/// \\file")
            out.append(indent + "/// " + text(body))
            continue
        if opening and out and not stripped:
            out.append("")
            opening = False
            continue
        opening = False
        match = TRAILING.match(line)
        if match and not match.group(1).lstrip().startswith("}"):
            line = match.group(1) + match.group(2) + "///< " + text(match.group(3))
        out.append(line)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
