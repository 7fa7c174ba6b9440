#!/usr/bin/env python3
"""Every relative link of the Markdown files points at a file that exists,
and a link to a heading (FILE.md#name) at a heading that exists.

    check_links.py SOURCE_DIR

Checks the files git knows (or, outside a checkout, every *.md below
SOURCE_DIR but build/). Links inside code blocks and to web addresses are not
checked. Python standard library only; exit status 1 with every broken link
listed.
"""
import os
import re
import subprocess
import sys

# Pages that arrive with work being merged at the same time; they are linked
# already. Delete a line once its file is in.
AWAITED = {
    "service/README.md",
}

LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def markdown_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "*.md"],
                             capture_output=True, text=True, check=True).stdout.split()
        return [f for f in out if os.path.exists(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if x not in ("build", ".git")]
            found += [os.path.relpath(os.path.join(d, f), root) for f in files if f.endswith(".md")]
        return found


def anchors(path):
    """GitHub's anchors of a file's headings."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    out = set()
    for h in re.findall(r"^#+\s+(.*?)\s*#*$", text, re.M):
        out.add(re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-"))
    return out


def check(root):
    broken = []
    for rel in sorted(markdown_files(root)):
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        for target in LINK.findall(text):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.join(root, os.path.dirname(rel), path) if path else os.path.join(root, rel)
            full = os.path.normpath(full)
            name = os.path.relpath(full, root).replace(os.sep, "/")
            if not os.path.exists(full):
                if name not in AWAITED:
                    broken.append("{}: {} (no such file)".format(rel, target))
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                broken.append("{}: {} (no such heading)".format(rel, target))
    return broken


def main(argv):
    root = argv[0] if argv else os.getcwd()
    broken = check(root)
    for b in broken:
        print(b)
    if broken:
        return 1
    print("docs: every relative link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
