#!/usr/bin/env python3
"""Lays out the documentation as a package installs it, with every link
between local files rewritten to where its target is installed.

    docs.py [--listed-only] SRCROOT OUTDIR ROOTDOC... -- MAP...

ROOTDOC: a file of SRCROOT to ship (README.md, docs/x.md...). MAP: SRC=DEST
(a file; SRC=@DEST: links to SRC go to DEST, a file that another source
provides) or SRC/=DEST/ (a folder): where a path of the source tree lies,
relative to OUTDIR, once installed ("docs/=./" flattens docs/, and a DEST
leaving OUTDIR points at another installed folder). Any other Markdown file
of the source tree that a shipped file links to is shipped too, at its own
path under OUTDIR; the links of shipped files are followed in turn. A link
to another file of the source tree that MAP does not place, or to a file
missing from the source, keeps its text and loses the link. With --listed-only, only the ROOTDOCs are shipped: a
link to any other Markdown file is treated as one to an unplaced file.
"""
import os
import re
import sys

LINK = re.compile(r"(?<!!)\[([^\]\n]*)\]\(([^)\s]+)\)")


def local(target):
    return not (target.startswith("#") or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target))


def main(argv):
    listed_only = argv[0] == "--listed-only"
    if listed_only:
        argv = argv[1:]
    src_root, out = argv[0], argv[1]
    sep = argv.index("--")
    roots, maps = argv[2:sep], [m.split("=", 1) for m in argv[sep + 1:]]
    files = {m[0]: m[1].lstrip("@") for m in maps if not m[0].endswith("/")}
    # SRC=@DEST: links to SRC go to DEST, which another file provides.
    aliases = {m[0] for m in maps if m[1].startswith("@")}
    folders = sorted(((s, d) for s, d in maps if s.endswith("/")), key=lambda m: -len(m[0]))

    def mapped(path):
        return path in files or any(path.startswith(s) for s, _ in folders)

    def dest(path):
        """Where the source file `path` is installed, relative to OUTDIR."""
        if path in files:
            return files[path]
        for s, d in folders:
            if path.startswith(s):
                return os.path.normpath(d + path[len(s):])
        return path

    todo, shipped, written = list(roots), set(), {}
    while todo:
        path = todo.pop()
        if path in shipped:
            continue
        shipped.add(path)
        with open(os.path.join(src_root, path), encoding="utf-8") as f:
            text = f.read()
        here = os.path.dirname(dest(path))

        def rewrite(m):
            target = m.group(2)
            if not local(target):
                return m.group(0)
            name, _, anchor = target.partition("#")
            repo = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if not os.path.exists(os.path.join(src_root, repo)):
                # Not in the source (yet): the source tree's own link test
                # reports it; the package shows the text.
                return m.group(1)
            if repo in aliases:
                pass
            elif repo in roots:
                todo.append(repo)
            elif repo.endswith(".md") and not repo.startswith("..") and not listed_only:
                todo.append(repo)
            elif not mapped(repo):
                # A file of the source tree that no package holds (a test,
                # a source file): the link's text stays, without the link.
                return m.group(1)
            new = os.path.relpath(dest(repo), here or ".")
            return "[" + m.group(1) + "](" + new + ("#" + anchor if anchor else "") + ")"

        text = LINK.sub(rewrite, text)
        target = os.path.join(out, dest(path))
        if os.path.relpath(target, out).startswith(".."):
            continue  # installed elsewhere (a binding's own README)
        if written.setdefault(target, path) != path:
            sys.exit("docs.py: {} and {} would both be installed as {}".format(
                written[target], path, dest(path)))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
