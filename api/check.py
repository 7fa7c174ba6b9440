#!/usr/bin/env python3
"""Holds api/*.json against the other tables of the exports.

    api/check.py [SOURCE_DIR]

- the .def files: names, ordinals and, from the stdcall decoration @N,
  the number of parameters (4 bytes each on 32-bit x86);
- the C headers: parameter names, C types (an input may be const) and the
  return type; and each export's comment: an @param for every parameter,
  whose text starts with the field's width ("[13]", "[>7]" for a
  right-aligned field) exactly when the parameter is a field on the line,
  that width the description's, and an output buffer's size in bytes;
- the Pascal units: names, parameter names and types (PAnsiChar, AnsiChar,
  LongInt), return type;
- the VB6/VBA modules: a declaration of every export in both branches
  (PtrSafe for VBA7, plain for VB6), the library name, each parameter's name
  and VB type.

- the status bytes (`status`): each a byte, once, under a name of its own,
  `carriedOut` true or false, a known condition; the model's success among
  them, carried out; none the same number as a result code of the library
  (a caller could not tell the two apart).

The field widths are held against the emulator's decoding by the Python
binding's tests (bindings/python/tests/test_fields.py). Exit status 1 on a mismatch,
with every mismatch listed. Python standard library only.
"""
import json
import os
import re
import sys

LIBS = ("fiskal32", "ecfif32")


def load(root, lib):
    with open(os.path.join(root, "api", lib + ".json"), encoding="utf-8") as f:
        return json.load(f)


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", newline="") as f:
        return f.read()


def check_def(root, lib, api, err):
    text = read(root, "{0}/{0}.def".format(lib))
    rows = re.findall(r"^\s+(\w+)\s*=\s*(\w+)@(\d+)\s+@(\d+)\s*$", text, re.M)
    got = {n: (int(o), int(b) // 4, d) for n, d, b, o in rows}
    want = {e["name"]: (e["ordinal"], len(e["params"])) for e in api["exports"]}
    for n in sorted(set(got) | set(want)):
        if n not in got:
            err("{}.def: {} missing".format(lib, n))
        elif n not in want:
            err("api/{}.json: {} of the .def is not described".format(lib, n))
        else:
            o, count, d = got[n]
            if d != n:
                err("{}.def: {} decorated as {}".format(lib, n, d))
            if (o, count) != want[n]:
                err("{}: {} is ordinal {} with {} parameters in the .def, {} with {} in the "
                    "description".format(lib, n, o, count, *want[n]))


def c_type(t):
    return re.sub(r"\s+", "", t.replace("const", ""))


def check_header(root, lib, api, err):
    text = read(root, "include/{}.h".format(lib))
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    macro = lib.upper()
    protos = re.findall(r"{}_API\s+([\w\s\*]+?)\s*{}_CALL\s+(\w+)\s*\(([^)]*)\)".format(macro, macro),
                        text)
    got = {}
    for ret, name, params in protos:
        ps = []
        for p in params.split(","):
            p = p.strip()
            if not p or p == "void":
                continue
            m = re.match(r"(.*?)(\w+)$", p)
            ps.append((m.group(2), m.group(1).strip()))
        got[name] = (c_type(ret), ps)
    for e in api["exports"]:
        if e["name"] not in got:
            err("include/{}.h: no prototype of {}".format(lib, e["name"]))
            continue
        ret, ps = got[e["name"]]
        if ret != e["returns"]:
            err("{}.h: {} returns {}, described as {}".format(lib, e["name"], ret, e["returns"]))
        want = [(p["name"], p["type"]) for p in e["params"]]
        have = [(n, c_type(t)) for n, t in ps]
        if have != want:
            err("{}.h: {} takes {}, described as {}".format(lib, e["name"], have, want))
        for (n, t), p in zip(ps, e["params"]):
            if p["dir"] == "out" and "const" in t:
                err("{}.h: {} output {} is const".format(lib, e["name"], n))
    for n in got:
        if n not in {e["name"] for e in api["exports"]}:
            err("include/{}.h: {} is not described".format(lib, n))


PARAM_DOC = re.compile(r"@param\s+(\w+)\s+(.*?)(?=@\w|\Z)", re.S)
WIDTH_DOC = re.compile(r"\[>?(\d+)\]")


def header_docs(text, macro):
    """Each export's name and the @param texts of the comment right above it."""
    docs = {}
    pattern = r"/\*\*((?:(?!\*/).)*)\*/\s*{0}_API[\w\s\*]+?{0}_CALL\s+(\w+)\s*\(".format(macro)
    for body, name in re.findall(pattern, text, re.S):
        body = re.sub(r"^\s*\*", " ", body, flags=re.M)
        docs[name] = {n: " ".join(t.split()) for n, t in PARAM_DOC.findall(body)}
    return docs


def check_header_docs(root, lib, api, err):
    docs = header_docs(read(root, "include/{}.h".format(lib)), lib.upper())
    for e in api["exports"]:
        name = e["name"]
        if name not in docs:
            err("include/{}.h: {} has no comment of its own (/** ... */)".format(lib, name))
            continue
        for p in e["params"]:
            text = docs[name].get(p["name"])
            where = "include/{}.h: {} {}".format(lib, name, p["name"])
            if text is None:
                err("{}: no @param".format(where))
                continue
            m = WIDTH_DOC.match(text)
            if "width" in p:
                if not m:
                    err("{}: the comment gives no width, described as [{}]".format(where, p["width"]))
                elif int(m.group(1)) != p["width"]:
                    err("{}: width [{}] in the comment, [{}] in the description".format(
                        where, m.group(1), p["width"]))
            elif m:
                err("{}: the comment gives a width [{}] to a parameter that is not sent".format(
                    where, m.group(1)))
            if p["dir"] == "out" and "{} bytes".format(p["size"]) not in text:
                err("{}: the comment does not give the buffer's size, {} bytes".format(where, p["size"]))
        for n in docs[name]:
            if n not in {p["name"] for p in e["params"]}:
                err("include/{}.h: {}: @param {} names no parameter".format(lib, name, n))


PAS_TYPES = {"char*": "PAnsiChar", "char": "AnsiChar", "int": "LongInt"}


def check_pascal(root, lib, api, err):
    text = read(root, "bindings/pascal/{}.pas".format(lib))
    text = re.sub(r"\{[^$][^}]*\}", "", text)
    got = {}
    for name, params, ret in re.findall(r"function\s+(\w+)\s*(?:\(([^)]*)\))?\s*:\s*(\w+)\s*;", text):
        ps = []
        for group in filter(None, (g.strip() for g in params.split(";"))):
            names, typ = group.rsplit(":", 1)
            ps += [(n.strip(), typ.strip()) for n in names.split(",")]
        got[name] = (ret, ps)
    for e in api["exports"]:
        if e["name"] not in got:
            err("pascal/{}.pas: {} missing".format(lib, e["name"]))
            continue
        ret, ps = got[e["name"]]
        want_ret = "PAnsiChar" if e["returns"] == "char*" else "LongInt"
        want = [(p["name"], PAS_TYPES[p["type"]]) for p in e["params"]]
        if ret != want_ret or [(n.lower(), t) for n, t in ps] != [(n.lower(), t) for n, t in want]:
            err("pascal/{}.pas: {}({}): {} does not match the description ({}): {}".format(
                lib, e["name"], ps, ret, want, want_ret))
    for n in got:
        if n not in {e["name"] for e in api["exports"]}:
            err("pascal/{}.pas: {} is not described".format(lib, n))


VB_TYPES = {"char*": "String", "char": "Byte", "int": "Long"}


def check_vb(root, lib, api, err):
    text = read(root, "bindings/vb/{}.bas".format(lib))
    m = re.search(r"^#If VBA7 Then\r?\n(.*?)^#Else\r?\n(.*?)^#End If", text, re.M | re.S)
    if not m:
        err("vb/{}.bas: no #If VBA7 / #Else / #End If block".format(lib))
        return
    decl = re.compile(r'^Public Declare (PtrSafe )?Function (\w+) Lib "([^"]+)" \(([^)]*)\) As (\w+)\s*$',
                      re.M)
    for branch, ptrsafe in ((m.group(1), True), (m.group(2), False)):
        got = {}
        for safe, name, dll, params, ret in decl.findall(branch):
            ps = []
            for p in filter(None, (x.strip() for x in params.split(","))):
                pm = re.match(r"ByVal (\w+) As (\w+)$", p)
                # A name that is a VB keyword (byte) carries a trailing underscore.
                ps.append((pm.group(1).rstrip("_"), pm.group(2)) if pm else (p, "?"))
            got[name] = (bool(safe), dll, ps, ret)
        which = "VBA7" if ptrsafe else "VB6"
        for e in api["exports"]:
            if e["name"] not in got:
                err("vb/{}.bas ({}): {} missing".format(lib, which, e["name"]))
                continue
            safe, dll, ps, ret = got[e["name"]]
            want_ret = "Long"
            if e["returns"] == "char*":
                want_ret = "LongPtr" if ptrsafe else "Long"
            want = [(p["name"], VB_TYPES[p["type"]]) for p in e["params"]]
            if safe != ptrsafe or dll != lib + ".dll" or ps != want or ret != want_ret:
                err("vb/{}.bas ({}): {} declared as {} {} {} {}".format(
                    lib, which, e["name"], "PtrSafe" if safe else "", dll, ps, ret))
        extra = set(got) - {e["name"] for e in api["exports"]}
        for n in sorted(extra):
            err("vb/{}.bas ({}): {} is not described".format(lib, which, n))


def check_description(lib, api, err):
    kinds = {"text", "code", "amount", "quantity", "percentage", "char", "digit", "count",
             "number", "unused", "port", "path", "section", "register", "version"}
    ordinals = [e["ordinal"] for e in api["exports"]]
    if ordinals != list(range(1, len(ordinals) + 1)):
        err("api/{}.json: ordinals not 1..{} in order".format(lib, len(ordinals)))
    for e in api["exports"]:
        for p in e["params"]:
            if p["kind"] not in kinds:
                err("api/{}.json: {} {}: unknown kind {}".format(lib, e["name"], p["name"], p["kind"]))
            if p["dir"] == "out" and not p.get("size"):
                err("api/{}.json: {} {}: output without a size".format(lib, e["name"], p["name"]))
            on_line = p["kind"] not in ("port", "path", "section", "unused", "register", "version")
            if on_line and "width" not in p:
                err("api/{}.json: {} {}: a field without a width".format(lib, e["name"], p["name"]))


# The printer's states that a status byte can report.
CONDITIONS = ("paper-out", "paper-low", "day-closed", "memory-full", "memory-nearly-full", "cover-open")
STATUS_KEYS = {"value", "name", "carriedOut", "condition", "meaning", "action"}


def check_status(lib, api, err):
    where = "api/{}.json: status".format(lib)
    table = api.get("status")
    if not isinstance(table, list) or not table:
        err("{}: no table of the printer's status bytes".format(where))
        return
    codes = {c["value"] for c in api["codes"]}
    values, names = set(), set()
    for s in table:
        v = s.get("value")
        what = "{} {!r}".format(where, v)
        for k in sorted(set(s) - STATUS_KEYS):
            err("{}: unknown key {}".format(what, k))
        # bool is an int to Python: true is no byte.
        if not isinstance(v, int) or isinstance(v, bool) or not 0 <= v <= 255:
            err("{}: the value is not a byte (0 to 255)".format(what))
        elif v in values:
            err("{}: the byte is in the table twice".format(what))
        else:
            values.add(v)
            if v in codes and v != api["success"]:
                err("{}: also the library's result code {}; a caller cannot tell them apart".format(what, v))
        name = s.get("name")
        if not isinstance(name, str) or re.fullmatch(r"[A-Z][A-Z0-9_]*", name) is None:
            err("{}: name {!r} is no upper-case identifier".format(what, name))
        elif name in names:
            err("{}: the name {} is in the table twice".format(what, name))
        else:
            names.add(name)
        if not isinstance(s.get("carriedOut"), bool):
            err("{}: carriedOut {!r} is not true or false".format(what, s.get("carriedOut")))
        if "condition" in s and s["condition"] not in CONDITIONS:
            err("{}: unknown condition {!r} (known: {})".format(what, s["condition"], ", ".join(CONDITIONS)))
        if not isinstance(s.get("meaning"), str) or not s["meaning"].strip():
            err("{}: no meaning".format(what))
    success = [s for s in table if s.get("value") == api["success"]]
    if not success:
        err("{}: the success value {} is not in the table".format(where, api["success"]))
    elif success[0].get("carriedOut") is not True:
        err("{}: the success value {} is not carried out".format(where, api["success"]))


def main(argv):
    root = argv[0] if argv else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    errors = []
    for lib in LIBS:
        api = load(root, lib)
        for check in (check_description, check_status):
            check(lib, api, errors.append)
        for check in (check_def, check_header, check_header_docs, check_pascal, check_vb):
            check(root, lib, api, errors.append)
    for e in errors:
        print(e)
    if errors:
        return 1
    print("api: {} descriptions agree with the .def files, headers (and their field widths), "
          "Pascal units and VB modules; their status tables are well formed".format(len(LIBS)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
