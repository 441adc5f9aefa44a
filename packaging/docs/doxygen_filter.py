"""Doxygen input filter for the installed headers: their plain // comments
become documentation comments, so that the reference shows what the headers
already say without a second comment style in the sources.

  - a comment block directly before a declaration documents it (///);
  - a comment block directly before a run of declarations that ends at a
    blank line or at the end of the class documents each of them (a member
    group: a record field's comment is that of its getter and its setter);
  - a comment after code on the same line documents that member (///<);
  - the block that opens a file, a block that stands alone (a blank line
    after it) and one that opens a namespace document the file (\\file);
  - a section line (// ---- Title ----) documents nothing;
  - inside comments, <, >, &, \\ and @ are shown as they are written.
"""

import re
import sys

TRAILING = re.compile(r"^(\s*\S.*?;)(\s{2,})//\s?(.*)$")
SECTION = re.compile(r"^\s*// ---- .* -+$")
ACCESS = re.compile(r"^\s*(public|protected|private)\s*:")
LONGEST_DECLARATION = 4  # lines of one declaration, as the generator breaks them


def text(comment):
    return (comment.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\\", "\\\\").replace("@", "\\@"))


def is_comment(line):
    return line.lstrip().startswith("//")


def declaration_end(lines, start):
    """The line after the declaration that starts at start, or None when none
    starts there: a declaration ends with ';', opens no body and has no
    comment of its own after it."""
    for end in range(start, min(start + LONGEST_DECLARATION, len(lines))):
        code, own_comment = lines[end], "//" in lines[end]
        stripped = code.strip()
        if (not stripped or own_comment or stripped.startswith("#")
                or "{" in code or "}" in code or ACCESS.match(code)):
            return None
        if code.endswith(";"):
            return end + 1
    return None


def group_end(lines, start):
    """The line after a run of two or more declarations from start, when the
    run ends at a blank line, an access label or a closing brace; else None."""
    pos, count = start, 0
    while True:
        end = declaration_end(lines, pos)
        if end is None:
            break
        pos, count = end, count + 1
    if count < 2:
        return None
    after = lines[pos].strip() if pos < len(lines) else ""
    if not after or after.startswith("}") or ACCESS.match(after):
        return pos
    return None


def code_line(line):
    match = TRAILING.match(line)
    if match and not match.group(1).lstrip().startswith("}"):
        return match.group(1) + match.group(2) + "///< " + text(match.group(3))
    return line


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    close_group_at = None
    pos = 0
    while pos < len(lines):
        if pos == close_group_at:
            out.append(lines[pos - 1][: len(lines[pos - 1]) - len(lines[pos - 1].lstrip())]
                       + "///@}")
            close_group_at = None
        line = lines[pos]
        if SECTION.match(line):
            out.append(line)
            pos += 1
            continue
        if not is_comment(line):
            out.append(code_line(line))
            pos += 1
            continue
        end = pos
        while end < len(lines) and is_comment(lines[end]) and not SECTION.match(lines[end]):
            end += 1
        indent = line[: len(line) - len(line.lstrip())]
        alone = (end >= len(lines) or not lines[end].strip()
                 or lines[end].lstrip().startswith("namespace "))
        group = None if alone else group_end(lines, end)
        if pos == 0 or alone:
            out.append(indent + "/// \\file")
        for comment in lines[pos:end]:
            body = comment.lstrip()[2:]
            body = body[1:] if body.startswith(" ") else body
            out.append(indent + "/// " + text(body))
        if group is not None:
            # Before the group's opening, the comment is its first member's,
            # and DISTRIBUTE_GROUP_DOC gives it to the others.
            out.append(indent + "///@{")
            close_group_at = group
        pos = end
    if close_group_at is not None:
        out.append("///@}")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
