#!/usr/bin/env python3
"""Stack budget of the real-mode setup program.

Reads the call graphs with per-function stack use that g++ writes with
-fcallgraph-info=su (one .ci file per source, in the folders --objects
names: the program's and each component library's), finds the deepest
call path from the root (setup_main), adds the frames of the assembly
routines (the BIOS call gets its own frame plus the room left for the
BIOS's pushes), and fails when the total exceeds SETUP_STACK_SIZE, the
stack setup_entry keeps.

Every call must be accounted for: a call to a function with no stack figure
that is not one of the known assembly routines fails the check, and so does
recursion other than setup_putchar's one call to itself (for "\\r").
Indirect calls count as the deepest function whose address the program
keeps in its data (tables of operations): every 32-bit word of the linked
program's data that equals a function's address makes that function a
candidate. An indirect call with no candidate fails the check.
"""
import argparse
import os
import re
import struct
import sys

RETURN_ADDRESS = 4  # calll pushes a 32-bit return address

# Loaders may put the setup segment just below 0x9xxxx: program, zero-
# initialised data and our own stack must fit in this much of it.
SETUP_SEGMENT_LIMIT = 0x8000

# Functions that call themselves a bounded number of times: name -> extra levels.
BOUNDED_RECURSION = {"_Z13setup_putchari": 1}


def read_layout(path):
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\b", line)
            if m:
                values[m.group(1)] = int(m.group(2), 0)
    return values


NODE = re.compile(r'node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"(.*)\}')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
SIZE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def read_graphs(directories):
    frames, names, edges = {}, {}, {}
    files = []
    for directory in directories:
        found = []
        for root, _, entries in os.walk(directory):
            found += [os.path.join(root, e) for e in entries if e.endswith(".ci")]
        if not found:
            sys.exit(f"stack budget: no call-graph files (.ci) under {directory}")
        files += found
    for path in files:
        with open(path) as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    names.setdefault(title, label.split("\\n")[0])
                    s = SIZE.search(label)
                    if s:
                        if s.group(2) == "dynamic":
                            sys.exit(f"stack budget: {names[title]} has an unbounded stack frame")
                        frames[title] = int(s.group(1))
                    continue
                m = EDGE.match(line)
                if m:
                    edges.setdefault(m.group(1), []).append(m.group(2))
    return frames, names, edges


def read_elf(elf_path):
    """(functions by address, symbol values by name, data sections' bytes)."""
    with open(elf_path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit(f"stack budget: {elf_path} is not an ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    shstr = sections[shstrndx]

    def name_at(table, off):
        start = table[4] + off
        return data[start:data.index(b"\0", start)].decode()

    functions, symbols = {}, {}
    for sec in sections:
        if sec[1] == 2:  # SHT_SYMTAB
            strtab = sections[sec[6]]
            for i in range(sec[5] // 16):
                st_name, st_value, st_size, st_info, _, st_shndx = struct.unpack_from("<IIIBBH", data, sec[4] + i * 16)
                name = name_at(strtab, st_name)
                symbols[name] = st_value
                if st_info & 0xf == 2:  # STT_FUNC
                    functions.setdefault(st_value, set()).add(name)
    data_bytes = []
    for sec in sections:
        name = name_at(shstr, sec[0])
        if sec[1] == 1 and not sec[2] & 0x4 and name not in (".header",) and sec[2] & 0x2:
            # SHT_PROGBITS, allocated, not executable: data
            data_bytes.append(data[sec[4]:sec[4] + sec[5]])
    return functions, symbols, data_bytes


def address_taken(functions, data_bytes):
    """Functions whose address appears as a 32-bit word in the program's data."""
    taken = set()
    for body in data_bytes:
        for off in range(0, len(body) - 3):
            value, = struct.unpack_from("<I", body, off)
            if value in functions:
                taken |= functions[value]
    return taken


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--layout", required=True)
    ap.add_argument("--objects", required=True, action="append",
                    help="a folder with .ci files; once per folder")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--root", default="setup_main")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    layout = read_layout(args.layout)
    budget = layout["SETUP_STACK_SIZE"]
    asm_frames = {
        "bios_interrupt": layout["BIOS_INTERRUPT_FRAME"] + layout["SETUP_BIOS_STACK_ALLOWANCE"],
        "pm_jump": 8,
        "setup_halt": 0,
    }

    frames, names, edges = read_graphs(args.objects)
    roots = [t for t in frames if t == args.root or names.get(t, "").split("(")[0].split()[-1] == args.root]
    if not roots:
        sys.exit(f"stack budget: root {args.root} not found in the call graphs")
    root = roots[0]

    functions, symbols, data_bytes = read_elf(args.elf)
    indirect_targets = [f for f in address_taken(functions, data_bytes) if f in frames]
    segment_use = symbols["_setup_end"] + budget
    if segment_use > SETUP_SEGMENT_LIMIT:
        print(f"stack budget: the program ({symbols['_setup_end']:#x} bytes) and its stack "
              f"({budget:#x}) exceed {SETUP_SEGMENT_LIMIT:#x} bytes of the setup segment", file=sys.stderr)
        return 1
    memo = {}
    problems = []

    def depth(fn, path):
        if fn in asm_frames:
            return asm_frames[fn], [fn]
        if fn == "__indirect_call":
            if not indirect_targets:
                problems.append(f"an indirect call on {' > '.join(names.get(p, p) for p in path)} has no known target")
            best = (0, [fn])
            for cand in indirect_targets:
                if cand in path:
                    problems.append(f"recursion through {names.get(cand, cand)}")
                    continue
                d, p = depth(cand, path)
                if d > best[0]:
                    best = (d, ["(indirect)"] + p)
            return best
        if fn not in frames:
            problems.append(f"no stack figure for {names.get(fn, fn)} (called on {' > '.join(names.get(p, p) for p in path)})")
            return 0, [fn]
        if fn in memo:
            return memo[fn]
        own = frames[fn] + RETURN_ADDRESS
        best, best_path = 0, []
        for callee in edges.get(fn, []):
            if callee == fn:
                if fn in BOUNDED_RECURSION:
                    continue
                problems.append(f"unbounded recursion in {names.get(fn, fn)}")
                continue
            if callee in path:
                problems.append(f"recursion through {names.get(callee, callee)}")
                continue
            d, p = depth(callee, path | {fn})
            if d > best:
                best, best_path = d, p
        total = own * (1 + BOUNDED_RECURSION.get(fn, 0)) + best
        memo[fn] = (total, [fn] + best_path)
        return memo[fn]

    total, worst = depth(root, frozenset())
    total += RETURN_ADDRESS  # setup_entry's call of setup_main
    path_text = " > ".join(names.get(f, f) for f in worst)
    for p in sorted(set(problems)):
        print(f"stack budget: {p}", file=sys.stderr)
    print(f"stack budget: deepest path {total} of {budget} bytes: {path_text}")
    if problems:
        return 1
    if total > budget:
        print(f"stack budget: the deepest path needs {total} bytes, more than the "
              f"{budget} bytes (SETUP_STACK_SIZE) setup_entry keeps", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
