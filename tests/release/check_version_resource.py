#!/usr/bin/env python3
"""Checks a DLL's version resource (what Windows shows in the file's
Properties): the fixed file and product versions and the strings.

    check_version_resource.py DLL VERSION NAME
"""
import struct
import sys


def rsrc_section(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    nsec = struct.unpack_from("<H", data, pe + 6)[0]
    opt = struct.unpack_from("<H", data, pe + 20)[0]
    sec = pe + 24 + opt
    for i in range(nsec):
        s = sec + 40 * i
        name = data[s:s + 8].rstrip(b"\0")
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        if name == b".rsrc":
            return data[raw:raw + rawsize], va
    raise SystemExit("no .rsrc section: the DLL has no resources")


def find_version(rsrc, va):
    """The data of resource type 16 (RT_VERSION), first name, first language."""
    def entries(off):
        named, ids = struct.unpack_from("<HH", rsrc, off + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", rsrc, off + 16 + 8 * i)
    for ident, target in entries(0):
        if ident == 16:
            sub = target & 0x7FFFFFFF
            _, t2 = next(entries(sub))
            _, leaf = next(entries(t2 & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", rsrc, leaf)
            return rsrc[rva - va:rva - va + size]
    raise SystemExit("no version resource (RT_VERSION)")


def blocks(data, off, end):
    """(key, value bytes, children offset, children end) of each block."""
    while off < end:
        length, vlen, vtype = struct.unpack_from("<HHH", data, off)
        if length == 0:
            break
        k = off + 6
        key_end = data.index(b"\0\0", k)
        while (key_end - k) % 2:
            key_end = data.index(b"\0\0", key_end + 1)
        key = data[k:key_end].decode("utf-16-le")
        v = (key_end + 2 + 3) & ~3
        vbytes = vlen * 2 if vtype == 1 else vlen
        yield key, data[v:v + vbytes], vtype, (v + vbytes + 3) & ~3, off + length
        off = (off + length + 3) & ~3


def main():
    dll, version, name = sys.argv[1:4]
    data = open(dll, "rb").read()
    rsrc, va = rsrc_section(data)
    vi = find_version(rsrc, va)
    problems = []
    (key, value, _, child, end), = list(blocks(vi, 0, len(vi)))[:1]
    if key != "VS_VERSION_INFO":
        raise SystemExit(f"version resource starts with {key!r}")
    sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", value, 0)
    if sig != 0xFEEF04BD:
        problems.append("no VS_FIXEDFILEINFO")
    parts = [int(x) for x in version.split(".")] + [0] * 4
    want_ms = parts[0] << 16 | parts[1]
    want_ls = parts[2] << 16 | parts[3]
    for what, ms, ls in (("file", fms, fls), ("product", pms, pls)):
        got = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        if (ms, ls) != (want_ms, want_ls):
            problems.append(f"fixed {what} version {got}, expected {version}")
    strings = {}
    for k, _, _, c, e in blocks(vi, child, end):
        if k == "StringFileInfo":
            for _, _, _, c2, e2 in blocks(vi, c, e):
                for sk, sv, _, _, _ in blocks(vi, c2, e2):
                    strings[sk] = sv.decode("utf-16-le").rstrip("\0")
    want = {"FileVersion": version, "ProductVersion": version,
            "OriginalFilename": name, "InternalName": name.rsplit(".", 1)[0],
            "ProductName": None, "CompanyName": None, "FileDescription": None}
    for k, v in want.items():
        got = strings.get(k)
        if not got:
            problems.append(f"{k} missing")
        elif v is not None and got != v:
            problems.append(f"{k} is {got!r}, expected {v!r}")
    for k, v in sorted(strings.items()):
        print(f"{k}: {v}")
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
