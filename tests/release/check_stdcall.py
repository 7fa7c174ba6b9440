#!/usr/bin/env python3
"""Checks the calling convention of a 32-bit DLL from its disassembly.

For every export of the header, the function at the export's address must
return only with `ret N`, N being 4 bytes per parameter of its declaration
(stdcall: the callee removes its arguments). A body that ends in a jump to
another function (a tail call) is followed there. A wrong parameter count, a
cdecl export (plain `ret`) or a missing export fails.

    check_stdcall.py OBJDUMP DLL HEADER
"""
import re
import subprocess
import sys


def declarations(header):
    """name -> argument bytes, from the header's prototypes."""
    text = open(header, encoding="ascii").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    decls = {}
    for m in re.finditer(r"_API\s+[\w\s\*]+?_CALL\s+(\w+)\s*\(([^)]*)\)", text):
        params = m.group(2).strip()
        n = 0 if params in ("", "void") else len(params.split(","))
        decls[m.group(1)] = 4 * n
    return decls


def exports(objdump, dll):
    """name -> address, from the export table."""
    out = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                         text=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", out, re.M).group(1), 16)
    rvas = {}  # index in the export address table -> RVA
    names = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-fA-F]+) Export RVA", line)
        if m:
            rvas[int(m.group(1))] = int(m.group(2), 16)
            continue
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\w+)\s*$", line)
        if m:
            names[m.group(2)] = int(m.group(1))
    names = {n: base + rvas[i] for n, i in names.items() if i in rvas}
    return names


def disassembly(objdump, dll):
    """(instructions: sorted list of (addr, text), starts: set of symbol
    addresses, cold: the addresses among them of a function's cold part, the
    `name.cold` that GCC moves an unlikely path to, such as the unwinding
    that runs a local object's destructor)."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", dll], check=True,
                         capture_output=True, text=True).stdout
    insns, starts, cold = [], set(), set()
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            starts.add(int(m.group(1), 16))
            if re.search(r"\.cold(\.\d+)?$", m.group(2)):
                cold.add(int(m.group(1), 16))
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            insns.append((int(m.group(1), 16), m.group(2).strip()))
    return insns, starts, cold


def check(name, addr, want, insns, index, starts, seen, cold=frozenset()):
    """Problems of the function at addr, or [] when it pops `want` bytes."""
    if addr in seen:
        return []
    seen.add(addr)
    if addr not in index:
        return [f"{name}: no code at {addr:#x}"]
    i = index[addr]
    problems, rets = [], 0
    while i < len(insns):
        a, text = insns[i]
        if a != addr and a in starts:
            break  # the next function
        op = text.split()[0] if text else ""
        if op in ("ret", "retl", "retw"):
            rets += 1
            m = re.match(r"ret[lw]?\s+\$0x([0-9a-f]+)", text)
            got = int(m.group(1), 16) if m else 0
            if got != want:
                problems.append(f"{name}: {text!r} at {a:#x} pops {got} bytes, "
                                f"the declaration has {want // 4} parameters ({want} bytes)")
        elif op == "jmp":
            m = re.match(r"jmp\s+([0-9a-f]+)", text)
            if m:
                target = int(m.group(1), 16)
                if target in cold:
                    pass  # the function's own unwinding path: it never returns
                elif target in starts and target != addr:
                    # A tail call: the callee returns for this function.
                    rets += 1
                    problems += check(name, target, want, insns, index, starts, seen, cold)
        i += 1
    if rets == 0:
        problems.append(f"{name}: no return found in its body at {addr:#x}")
    return problems


def main():
    objdump, dll, header = sys.argv[1:4]
    decls = declarations(header)
    exps = exports(objdump, dll)
    insns, starts, cold = disassembly(objdump, dll)
    index = {a: i for i, (a, _) in enumerate(insns)}
    problems = []
    for name, want in sorted(decls.items()):
        if name not in exps:
            problems.append(f"{name}: declared but not exported")
            continue
        starts.add(exps[name])
    for name, want in sorted(decls.items()):
        if name in exps:
            p = check(name, exps[name], want, insns, index, starts, set(), cold)
            problems += p
            if not p:
                print(f"ok   {name}: ret {want}")
    for p in problems:
        print("FAIL " + p)
    print(f"{len(decls)} exports, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
