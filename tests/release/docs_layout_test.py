#!/usr/bin/env python3
"""packaging/docs.py on a small source tree: where each file goes and what
becomes of each kind of link, and tests/release/check_links.py on the result.

    docs_layout_test.py DOCS_PY CHECK_LINKS_PY
"""
import os
import subprocess
import sys
import tempfile

docs_py, check_links_py = sys.argv[1:3]

SOURCE = {
    "README.md": "[a](docs/a.md) [tools](tools/README.md#ecf) [unit](tests/x.cpp) "
                 "[gone](docs/missing.md) [web](https://example.org/x.md) [top](#top) "
                 "[pas](bindings/pascal/README.md) [h](include/f.h) ![img](docs/pic.png)",
    "docs/a.md": "[back](../README.md) [index](README.md) [src](../src/y.c)",
    "docs/README.md": "[a](a.md)",
    "tools/README.md": "[a](../docs/a.md)",
    "tests/x.cpp": "",
    "src/y.c": "",
    "include/f.h": "",
    "bindings/pascal/README.md": "[main](../../README.md)",
    "docs/pic.png": "",
}

# (installed file, text it must hold) for the Linux layout of install.cmake.
EXPECT = [
    ("README.md", "[a](a.md)"),                     # docs/ flattened
    ("README.md", "[tools](tools/README.md#ecf)"),  # a linked Markdown file goes along
    ("README.md", " unit "),                        # unshipped source: text only
    ("README.md", " gone "),                        # not in the source (yet): text only
    ("README.md", "[web](https://example.org/x.md)"),
    ("README.md", "[top](#top)"),
    ("README.md", "[pas](../../ecf-drivers/pascal/README.md)"),
    ("README.md", "[h](../../../include/f.h)"),
    ("README.md", "![img](docs/pic.png)"),          # images are not rewritten
    ("a.md", "[back](README.md)"),
    ("a.md", "[index](index.md)"),                  # docs/README.md does not clash with README.md
    ("a.md", " src"),
    ("index.md", "[a](a.md)"),
    ("tools/README.md", "[a](../a.md)"),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "src")
    for path, text in SOURCE.items():
        os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
        with open(os.path.join(src, path), "w") as f:
            f.write(text)
    prefix = os.path.join(tmp, "prefix")
    out = os.path.join(prefix, "share", "doc", "ecf-drivers")
    subprocess.run([sys.executable, docs_py, src, out, "README.md", "docs/a.md", "--",
                    "docs/=./", "docs/README.md=index.md", "bindings/=../../ecf-drivers/",
                    "include/=../../../include/"], check=True)
    for path, text in EXPECT:
        try:
            with open(os.path.join(out, path)) as f:
                got = f.read()
        except OSError as e:
            failures.append("{}: {}".format(path, e))
            continue
        if text not in got:
            failures.append("{}: no {!r} in {!r}".format(path, text, got))
    if os.path.exists(os.path.join(out, "tests")) or os.path.exists(os.path.join(out, "bindings")):
        failures.append("unshipped files copied: {}".format(sorted(os.listdir(out))))

    # The check: the bindings and the header (not installed here) are
    # reported; with them in place, nothing is.
    files = [os.path.join(dp, n) for dp, _, ns in os.walk(out) for n in ns]
    r = subprocess.run([sys.executable, check_links_py, prefix] + files, capture_output=True, text=True)
    for target in ("../../ecf-drivers/pascal/README.md", "../../../include/f.h"):
        if r.returncode == 0 or target not in r.stdout:
            failures.append("check_links did not report {}: {}".format(target, r.stdout))
    for path in ("docs/pic.png",):
        os.makedirs(os.path.join(out, os.path.dirname(path)), exist_ok=True)
        open(os.path.join(out, path), "w").close()
    for path in ("share/ecf-drivers/pascal/README.md", "include/f.h"):
        os.makedirs(os.path.dirname(os.path.join(prefix, path)), exist_ok=True)
        open(os.path.join(prefix, path), "w").close()
    r = subprocess.run([sys.executable, check_links_py, prefix] + files, capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("check_links with every target in place: {}".format(r.stdout))
    # A link out of the installed tree is reported even when the file exists.
    with open(os.path.join(out, "out.md"), "w") as f:
        f.write("[x](../../../../src/README.md)")
    r = subprocess.run([sys.executable, check_links_py, prefix, os.path.join(out, "out.md")],
                       capture_output=True, text=True)
    if r.returncode == 0 or "outside the installed tree" not in r.stdout:
        failures.append("check_links let a link leave the tree: {}".format(r.stdout))

# The SDK's layout: another README stands for the project's.
with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "src")
    for path, text in {"README.md": "project", "win/README.md": "[x](../docs/a.md)",
                       "docs/a.md": "[front](../README.md) [build](../BUILD.md)",
                       "BUILD.md": ""}.items():
        os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
        with open(os.path.join(src, path), "w") as f:
            f.write(text)
    out = os.path.join(tmp, "zip")
    subprocess.run([sys.executable, docs_py, "--listed-only", src, out, "win/README.md", "docs/a.md", "--",
                    "win/README.md=README.md", "README.md=@README.md", "docs/=docs/"], check=True)
    if os.path.exists(os.path.join(out, "BUILD.md")):
        failures.append("SDK layout: an unlisted page shipped")
    for path, text in (("README.md", "[x](docs/a.md)"), ("docs/a.md", "[front](../README.md) build")):
        with open(os.path.join(out, path)) as f:
            got = f.read()
        if got != text:
            failures.append("SDK layout: {} holds {!r}, not {!r}".format(path, got, text))

for f in failures:
    print("FAIL:", f)
print("{} expectations, {} failures".format(len(EXPECT), len(failures)))
sys.exit(1 if failures else 0)
