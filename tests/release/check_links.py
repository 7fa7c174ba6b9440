#!/usr/bin/env python3
"""Every link of an installed Markdown file to a local file resolves to a
file of the installed tree.

    check_links.py ROOT FILE...

ROOT is the top of the installed tree (a prefix, an unpacked package, an
unpacked zip); a link may leave the file's folder but not ROOT. Lists each
broken link and fails if there is one.
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def broken_links(root, path):
    root = os.path.realpath(root)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Code blocks and spans hold examples, not links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    for target in LINK.findall(text):
        if target.startswith("#") or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
            continue
        name = target.partition("#")[0]
        where = os.path.realpath(os.path.join(os.path.dirname(path), name))
        if not (where == root or where.startswith(root + os.sep)):
            yield target, "outside the installed tree"
        elif not os.path.exists(where):
            yield target, "not installed"


def main(argv):
    root, files = argv[0], argv[1:]
    bad = 0
    for path in files:
        for target, why in broken_links(root, path):
            print("{}: link to {}: {}".format(os.path.relpath(path, root), target, why))
            bad += 1
    print("{} files, {} broken links".format(len(files), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
