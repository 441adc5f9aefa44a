"""Writes the API reference's main page from the README's library sections.

  mainpage.py README.md OUT.md

The sections kept are the quick start and those about using the library; the
build, the tool and the packages have pages of their own (README, man
pages). A table of contents of them opens the page, so that the quick start
stands at its top. A section that the README no longer has is left out.
"""

import re
import sys

SECTIONS = (
    "Quick start",
    "What it is",
    "Servers and clients in separate processes",
    "Service tools on other machines: TLS over TCP",
    "Failures that code can see",
    "Threads",
    "Trace control",
    "Using it from another CMake project",
    "JSON forms",
)


def main(readme, out):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    parts = re.split(r"^## (.*)$", text, flags=re.M)
    found = dict(zip(parts[1::2], parts[2::2]))
    page = ["specdbi {#mainpage}", "=======", "", "[TOC]", ""]
    for title in SECTIONS:
        if title in found:
            page.append("## " + title)
            page.append(found[title].rstrip() + "\n")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
