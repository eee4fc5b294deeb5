#!/usr/bin/env python3
"""Checks on the built ovrin.img with tools that know nothing of this project.

    image_checks.py CASE --image IMG --mkimage BIN --setup ELF --pm ELF --kernel ELF

CASE is one of: check, pe_face, payload, reproducible. Exit 0 when the case holds.
"""
import argparse
import gzip
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)


def header(img):
    """The fields these checks need, read straight from the file."""
    with open(img, "rb") as f:
        data = f.read()
    setup_sects = data[0x1F1]
    return {
        "data": data,
        "setup_part": (setup_sects + 1) * 512,
        "payload_offset": struct.unpack_from("<I", data, 0x248)[0],
        "payload_length": struct.unpack_from("<I", data, 0x24C)[0],
        "init_size": struct.unpack_from("<I", data, 0x260)[0],
    }


def case_check(a):
    r = run([a.mkimage, "check", a.image])
    print(r.stdout + r.stderr)
    if r.returncode != 0:
        fail("ovrin-mkimage check failed")
    # The trailing CRC-32, checked with Python's zlib rather than our own
    # code: the stored value is the complement of the ordinary CRC-32 of the
    # bytes before it, so the register (no final complement) run over the
    # whole file ends at 0.
    data = header(a.image)["data"]
    stored = struct.unpack_from("<I", data, len(data) - 4)[0]
    if stored != (~zlib.crc32(data[:-4])) & 0xFFFFFFFF:
        fail("trailing CRC-32 %#010x is not the complement of crc32 %#010x" % (stored, zlib.crc32(data[:-4])))
    if zlib.crc32(data) != 0xFFFFFFFF:
        fail("the CRC-32 register over the whole file does not end at 0")


def case_pe_face(a):
    h = header(a.image)
    want_entry = h["setup_part"] + 0x210
    if want_entry != 0x4210:
        fail("entry point %#x, want 0x4210 (31 setup sectors)" % want_entry)
    r = run(["objdump", "-x", a.image])
    if r.returncode != 0:
        fail("objdump cannot read the image: " + r.stderr)
    out = r.stdout
    if "pei-x86-64" not in out:
        fail("objdump does not see a PE32+ x86-64 image:\n" + out[:800])
    m = re.search(r"AddressOfEntryPoint\s+([0-9a-fA-F]+)", out)
    if not m or int(m.group(1), 16) != want_entry:
        fail("entry point %s, want %#x" % (m.group(1) if m else "missing", want_entry))
    m = re.search(r"SizeOfImage\s+([0-9a-fA-F]+)", out)
    if not m or int(m.group(1), 16) != h["init_size"]:
        fail("SizeOfImage %s, want init_size %#x" % (m.group(1) if m else "missing", h["init_size"]))
    # The section table as objdump lists it: index, name, size, VMA, LMA, file offset.
    sections = re.findall(r"^\s*(\d+)\s+(\.\w+)\s+([0-9a-f]{8})\s+([0-9a-f]{16})\s+[0-9a-f]{16}\s+([0-9a-f]{8})",
                          out, re.M)
    names = [s[1] for s in sections]
    if names != [".setup", ".reloc", ".text", ".bss"]:
        fail("sections %s, want .setup .reloc .text .bss" % names)
    size = len(h["data"])
    text = sections[2]
    if int(text[3], 16) != h["setup_part"] or int(text[2], 16) != size - h["setup_part"]:
        fail(".text at %s size %s, want %#x size %#x" % (text[3], text[2], h["setup_part"], size - h["setup_part"]))
    r = run(["sbverify", "--list", a.image])
    # An unsigned image: sbverify parses the PE face and finds no signature table.
    text = r.stdout + r.stderr
    if "No signature table present" not in text:
        fail("sbverify does not read the PE face:\n" + text)
    print("PE face: entry %#x, sections %s, SizeOfImage %#x" % (want_entry, names, h["init_size"]))


def boot_part(kernel):
    """What the payload carries of a kernel ELF64 file: its header, program
    headers and segment bytes in place, zeros between them, nothing after the
    last, and no section-header table (e_shoff, e_shnum, e_shstrndx 0)."""
    phoff, = struct.unpack_from("<Q", kernel, 0x20)
    phnum, = struct.unpack_from("<H", kernel, 0x38)
    keep = [(0, 64)] + ([(phoff, phnum * 56)] if phnum else [])
    for i in range(phnum):
        off, filesz = struct.unpack_from("<Q16xQ", kernel, phoff + i * 56 + 8)
        keep.append((off, filesz))
    out = bytearray(max(o + n for o, n in keep))
    for o, n in keep:
        out[o:o + n] = kernel[o:o + n]
    struct.pack_into("<Q", out, 0x28, 0)
    struct.pack_into("<HH", out, 0x3c, 0, 0)
    return bytes(out)


def case_payload(a):
    h = header(a.image)
    start = h["setup_part"] + h["payload_offset"]
    member = h["data"][start:start + h["payload_length"]]
    with tempfile.TemporaryDirectory() as d:
        gz = os.path.join(d, "payload.gz")
        with open(gz, "wb") as f:
            f.write(member)
        r = subprocess.run(["gzip", "-dc", gz], capture_output=True, timeout=120)
        if r.returncode != 0:
            fail("gzip -dc refuses the payload: " + r.stderr.decode(errors="replace"))
        inflated = r.stdout
    with open(a.kernel, "rb") as f:
        kernel = f.read()
    elf = boot_part(kernel)
    if not inflated.startswith(elf):
        fail("the payload does not begin with the kernel's headers and segments (and nothing else)")
    tail = inflated[len(elf):]
    if len(tail) % 4:
        fail("relocation lists are %d bytes, not whole words" % len(tail))
    words = list(struct.unpack("<%dI" % (len(tail) // 4), tail))
    lists = {}
    pos = len(words)
    for name in ("32-bit", "inverse 32-bit", "64-bit"):
        entries = []
        while True:
            pos -= 1
            if pos < 0:
                fail("the %s list has no terminator" % name)
            if words[pos] == 0:
                break
            entries.append(words[pos])
        lists[name] = entries
    if pos != 0:
        fail("%d words lie between the ELF file and the 64-bit list's terminator" % pos)
    for name, entries in lists.items():
        if not entries:
            fail("the %s list is empty" % name)
        if any(e < 0x80000000 for e in entries):
            fail("the %s list names an address outside the top 2 GiB" % name)
    print("payload: ELF %d of the kernel file's %d bytes, lists %s"
          % (len(elf), len(kernel), {k: len(v) for k, v in lists.items()}))


def case_reproducible(a):
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        outs = []
        for n in ("one.img", "two.img"):
            out = os.path.join(d, n)
            r = run([a.mkimage, "image", "--setup", a.setup, "--pm", a.pm, "--kernel", a.kernel, "-o", out], env)
            if r.returncode != 0:
                fail("image step failed: " + r.stderr)
            with open(out, "rb") as f:
                outs.append(f.read())
        if outs[0] != outs[1]:
            fail("two image steps with the same SOURCE_DATE_EPOCH differ")
        if b"Tue Nov 14 22:13:20 UTC 2023" not in outs[0]:
            fail("the version string does not carry SOURCE_DATE_EPOCH's date")
    print("reproducible: %d bytes twice" % len(outs[0]))


CASES = {"check": case_check, "pe_face": case_pe_face, "payload": case_payload, "reproducible": case_reproducible}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    for opt in ("--image", "--mkimage", "--setup", "--pm", "--kernel"):
        p.add_argument(opt, required=True)
    a = p.parse_args()
    CASES[a.case](a)
    print("PASS")


if __name__ == "__main__":
    main()
