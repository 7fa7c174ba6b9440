#!/usr/bin/env python3
"""Each folder builds its own source files: no CMakeLists.txt or .cmake file
names a .c or .cpp file outside the folder it sits in. What several folders
share is a target (ecfcommon, fakeport, ecftestkit, win32_posix_host) or a
list of sources that the owning folder writes down itself
(lib/sources.cmake, service/sources.cmake).

    check_cmake_sources.py ROOT        exit 1 and name each breach
    check_cmake_sources.py --selftest  the check finds the breaches it is for

A path is resolved through ${CMAKE_SOURCE_DIR}, ${ECF_ROOT}, ${CMAKE_CURRENT_SOURCE_DIR},
${CMAKE_CURRENT_LIST_DIR}, `..` and variables set() in the same file to one
of those. Python standard library only.
"""
import os
import re
import sys

SKIP = {".git", "build", "node_modules"}
SOURCE = re.compile(r"[^\s()\"';]+\.(?:c|cpp)\b")
SETVAR = re.compile(r"set\(\s*(\w+)\s+([^\s)]+)\s*\)")


def cmake_files(root):
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if x not in SKIP and not x.startswith("build")]
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                yield os.path.join(d, f)


def breaches(root, path):
    here = os.path.dirname(path)
    text = open(path, encoding="utf-8").read()
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    known = {"CMAKE_SOURCE_DIR": root, "ECF_ROOT": root, "CMAKE_CURRENT_SOURCE_DIR": here,
             "CMAKE_CURRENT_LIST_DIR": here}
    for name, value in SETVAR.findall(text):
        for k, v in list(known.items()):
            value = value.replace("${" + k + "}", v)
        if "${" not in value and os.path.isabs(value):
            known[name] = value
    out = []
    for m in SOURCE.finditer(text):
        ref = m.group(0)
        p = ref
        for k, v in known.items():
            p = p.replace("${" + k + "}", v)
        if "${" in p or "$<" in p:
            continue  # a generated file in the build tree, or a list of the folder's own
        full = os.path.normpath(p if os.path.isabs(p) else os.path.join(here, p))
        if not (full + os.sep).startswith(here + os.sep) and full.startswith(root):
            out.append("{}: names {} (of {})".format(os.path.relpath(path, root), ref,
                                                    os.path.relpath(os.path.dirname(full), root)))
    return out


def selftest():
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        os.makedirs(os.path.join(root, "a", "sub"))
        os.makedirs(os.path.join(root, "b"))
        cases = [  # (file under root, text, breaches expected)
            ("a/CMakeLists.txt", "add_library(x STATIC own.cpp sub/deep.cpp)", 0),
            ("a/CMakeLists.txt", "add_library(x STATIC ${CMAKE_SOURCE_DIR}/b/other.cpp)", 1),
            ("a/CMakeLists.txt", "add_library(x STATIC ../b/other.cpp)", 1),
            ("a/sub/CMakeLists.txt", "set(up ${ECF_ROOT}/a)\nadd_executable(y ${up}/main.cpp)", 1),
            ("a/CMakeLists.txt", "# ${CMAKE_SOURCE_DIR}/b/other.cpp in a comment", 0),
            ("a/CMakeLists.txt", "add_executable(z ${CMAKE_CURRENT_BINARY_DIR}/gen.cpp)", 0),
        ]
        bad = 0
        for rel, text, want in cases:
            path = os.path.join(root, rel)
            with open(path, "w") as f:
                f.write(text + "\n")
            got = len(breaches(root, path))
            if got != want:
                print("selftest: {!r} gave {} breach(es), not {}".format(text, got, want))
                bad += 1
            os.remove(path)
        print("selftest: {} of {} cases as expected".format(len(cases) - bad, len(cases)))
        return 1 if bad else 0


def main(argv):
    if "--selftest" in argv:
        return selftest()
    root = os.path.abspath(argv[1] if len(argv) > 1 else ".")
    found = []
    for f in sorted(cmake_files(root)):
        found += breaches(root, f)
    for b in found:
        print(b)
    if found:
        print("{} source file(s) named from another folder: link that folder's target, or "
              "take the list its own sources.cmake writes".format(len(found)))
        return 1
    print("every CMake file builds only its own folder's sources")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
