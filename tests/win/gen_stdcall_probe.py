#!/usr/bin/env python3
"""Writes a Windows program that calls every export of a library's header
through a pointer of its declared type, fetched from the DLL by name, and
checks that the stack pointer is the same before and after the call: the
callee removed exactly the arguments its declaration has (stdcall). Checked
at run time, by the CPU, what release_stdcall_* reads from the disassembly.

    gen_stdcall_probe.py HEADER LIB OUT.c

Pointer parameters get a buffer of their own (4 KiB, holding a port name
that does not exist), other parameters 0; the port stays closed, so no call
reaches a line.
"""
import re
import sys


def declarations(header):
    """[(name, parameter count)] in the header's order."""
    text = open(header, encoding="ascii").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    out = []
    for m in re.finditer(r"_API\s+[\w\s\*]+?_CALL\s+(\w+)\s*\(([^)]*)\)", text):
        params = [p.strip() for p in m.group(2).split(",")]
        if params in ([""], ["void"]):
            params = []
        out.append((m.group(1), ["*" in p for p in params]))
    return out


def main():
    header, lib, out = sys.argv[1:4]
    decls = declarations(header)
    if not decls:
        sys.exit(f"{header}: no declarations found")
    lines = [
        f"/* Generated from {lib}.h by gen_stdcall_probe.py. */",
        "#include <windows.h>",
        "",
        '#include "check.h"',
        '#include "stdcall_probe.h"',
        f'#include "{lib}.h"',
        "",
    ]
    for name, pointers in decls:
        decl_args = []
        for i, is_ptr in enumerate(pointers):
            decl_args.append(f"probe_buffer({i})" if is_ptr else "0")
        lines.append(f"PROBE({name}, {len(pointers)}, ({', '.join(decl_args)}))")
    lines += ["", "static const struct probe kProbes[] = {"]
    lines += [f'    {{"{name}", {len(p)}, probe_{name}}},' for name, p in decls]
    lines += [
        "};",
        "",
        "int main(void) {",
        f'    check_start("{lib}.dll stdcall");',
        f'    run_probes("{lib}.dll", kProbes, sizeof kProbes / sizeof kProbes[0]);',
        f'    return check_report("{lib}.dll stdcall");',
        "}",
        "",
    ]
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
