#!/usr/bin/env python3
"""Writes the structured seed files of the fuzz targets (tests/fuzz/corpus/).

    make_corpus.py [--image build/ovrin.img]

Each seed is laid out as its target reads its input (see the comment at the
top of tests/fuzz/<target>_fuzz.cpp). Files named finding-* are inputs that
once showed a fault; this script leaves them alone. --image adds a built
image as the seed of mkimage_check (it is kept in the tree: the image of
the test kernel, 64 KiB).
"""
import argparse
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

u8 = lambda v: struct.pack("<B", v & 0xff)
u16 = lambda v: struct.pack("<H", v & 0xffff)
u32 = lambda v: struct.pack("<I", v & 0xffffffff)
u64 = lambda v: struct.pack("<Q", v & 0xffffffffffffffff)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- command line and serial options ----------------------------------------
def cmdline():
    # name index (debug, nokaslr, console, earlyprintk, a, ab, ""), buffer
    # size, address mod 16, fill (>= 0xf0: text to the window's end), line
    write("cmdline", "flags", bytes([0, 32, 0, 0]) + b"quiet debug=1 xdebug de debug\tloglevel=3")
    write("cmdline", "last-value", bytes([3, 32, 15, 0]) + b"earlyprintk=serial,ttyS1 earlyprintk=ttyS0")
    write("cmdline", "cut-value", bytes([2, 32, 5, 0]) + b"console=" + b"v" * 40 + b" console=\"a b\"")
    write("cmdline", "window-end", bytes([1, 8, 3, 0xf1]) + b"nokaslr=1 a nokaslr")
    write("cmdline", "tiny-buffer", bytes([4, 0, 9, 0]) + b"a=xyz ba=q a =w a=x=y\x01a=\xff\x80")


def serial_options():
    # the bytes unwritten even and odd ports read, then the line
    write("serial_options", "earlyprintk-port", b"\0\0earlyprintk=serial,0x2f8,57600")
    write("serial_options", "both", b"\0\0earlyprintk=ttyS1,115200 console=uart,io,0x3f8,38400")
    write("serial_options", "console-readback", b"\x01\x00console=uart8250,io,0x3f8")
    write("serial_options", "console-decimal", b"\x0c\x00quiet console=uart,io,1016,9600n8")
    write("serial_options", "capital-x", b"\0\0earlyprintk=serial,0X2F8 console=tty0")
    # Ports near the ends of the int range the parse keeps (its low 32 bits).
    write("serial_options", "high-ports", b"\0\0earlyprintk=serial,0x7ffffff0 console=uart8250,io,2147483640,115200")
    write("serial_options", "wrapped-port", b"\0\0console=uart,io,0x1fffffff0")


# ---- the setup's formatter --------------------------------------------------
def fmt(format, *args):
    out = u8(len(format)) + format
    for a in args:
        out += a
    return out


def s(text):
    return u8(len(text)) + text


def formatter():
    write("format", "numbers", fmt(b"%5.3d|%-5d|%08.3d|%.0d|%+ d|%u", u32(7), u32(42), u32(5), u32(0), u32(5),
                                   u32(0xffffffff)))
    write("format", "bases", fmt(b"%#o %#x %#X %x %03X %4d", u32(0), u32(0), u32(0xabc), u32(0xabc), u32(5), u32(12)))
    write("format", "pointers-strings", fmt(b"%p %10p| %3c %-3c| %.2s %-4s| %-7s%-6s|", u64(0x1234), u64(0x1234),
                                            u32(0x41), u32(0x42), s(b"abc"), s(b"ab"), s(b"VGA"), s(b"BIOS")))
    write("format", "stars-qualifiers", fmt(b"%*d %.*d %hd %hu %lx %ld %n!", u32(-4), u32(7), u32(3), u32(7),
                                            u32(0x12348000), u32(0x12348000), u64(0xdeadbeef), u64(-5)))
    write("format", "unknown", fmt(b"%q %-5q %% 50% ab%-08"))


# ---- the decompressor -------------------------------------------------------
def code_like(n, seed):
    snippets = [bytes.fromhex(h) for h in ("4889e54157415653", "488b45f8 4801c290".replace(" ", ""),
                                           "e80000000085c075", "5b415e415f5dc3cc")]
    out = bytearray()
    x = seed | 1
    while len(out) < n:
        x ^= (x << 13) & 0xffffffff
        x ^= x >> 17
        x ^= (x << 5) & 0xffffffff
        out += snippets[x % 4]
        if (x >> 8) % 4 == 0:
            out += u32(x)
    return bytes(out[:n])


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def member(data, flags=0, extra=b"", name=b"", comment=b"", hcrc=False, crc_xor=0):
    head = bytearray(b"\x1f\x8b\x08" + u8(flags) + u32(0) + b"\x02\x03")
    if flags & 0x04:
        head += u16(len(extra)) + extra
    if flags & 0x08:
        head += name + b"\0"
    if flags & 0x10:
        head += comment + b"\0"
    if flags & 0x02:
        head += u16(zlib.crc32(bytes(head)))
    return bytes(head) + deflate(data) + u32(zlib.crc32(data) ^ crc_xor) + u32(len(data))


def gzip_unpack():
    # region length (16 bits), mode (bit 0: smaller heap, bit 1: no input),
    # heap size when smaller, member
    data = code_like(3000, 7)
    m = member(data)
    write("gzip_unpack", "plain", u16(len(data)) + u8(0) + m)
    write("gzip_unpack", "optional-fields",
          u16(len(data)) + u8(0) + member(data, 0x1e, extra=b"\1\2\3", name=b"vmovrin", comment=b"c", hcrc=True))
    write("gzip_unpack", "room-short", u16(len(data) - 1) + u8(0) + m)
    write("gzip_unpack", "cut-short", u16(len(data)) + u8(0) + m[:len(m) // 2])
    write("gzip_unpack", "small-heap", u16(len(data)) + u8(1) + u16(0x2000) + m)
    write("gzip_unpack", "name-to-the-end", u16(16) + u8(0) + b"\x1f\x8b\x08\x08" + b"\0" * 6 + b"kernel")


def elf64(phdrs, body_size, extra=b""):
    """ELF header, program headers at 64, then zeros up to body_size."""
    hdr = b"\x7fELF" + bytes([2, 1, 1, 0]) + b"\0" * 8
    hdr += u16(2) + u16(62) + u32(1) + u64(0xffffffff81000000) + u64(64) + u64(0)
    hdr += u32(0) + u16(64) + u16(56) + u16(len(phdrs)) + u16(64) + u16(0) + u16(0)
    out = bytearray(hdr)
    for (ptype, off, vaddr, paddr, filesz, memsz) in phdrs:
        out += u32(ptype) + u32(5) + u64(off) + u64(vaddr) + u64(paddr) + u64(filesz) + u64(memsz) + u64(0x200000)
    out += b"\0" * (body_size - len(out))
    return out


def elf_place():
    # run size beyond the payload (16 bits), payload
    out = elf64([(1, 0x200, 0xffffffff81000000, 0x1000000, 0x100, 0x100),
                 (4, 0x280, 0xffffffff81000080, 0x1000080, 0x18, 0x18),
                 (1, 0x300, 0xffffffff81000100, 0x1000100, 0x40, 0x200)], 0x340)
    out[0x200:0x300] = code_like(0x100, 3)
    out[0x300:0x340] = code_like(0x40, 4)
    write("elf_place", "two-segments", u16(0x200) + bytes(out))
    write("elf_place", "no-program-headers", u16(0) + bytes(elf64([], 0x80)))
    upward = elf64([(1, 0x100, 0, 0x1000200, 0x40, 0x40)], 0x300)
    write("elf_place", "upward-move", u16(0x100) + bytes(upward))


def relocate():
    # output index (0x1000000, 0x1200000, 0x3000000, 0x40000000, 0x7f000000), payload
    def payload(size, fields, r64, inv, r32):
        b = bytearray(size)
        for off, val, width in fields:
            b[off:off + width] = val.to_bytes(width, "little")
        words = [0] + r64 + [0] + inv + [0] + r32
        tail = b"".join(u32(w) for w in words)
        b[size - len(tail):] = tail
        return bytes(b)
    e = lambda off: (0x81000000 + off) & 0xffffffff
    p = payload(0x400, [(0x100, 0x81000500, 4), (0x104, 0xfffffff0, 4), (0x200, 0x10000, 4),
                        (0x300, 0xffffffff81000040, 8)], [e(0x300)], [e(0x200)], [e(0x104), e(0x100)])
    write("relocate", "three-lists", u8(2) + p)
    write("relocate", "empty-lists", u8(1) + bytes(0x40))
    write("relocate", "near-2g", u8(4) + payload(0x100, [], [e(0x10)], [], [e(0x20)]))
    write("relocate", "outside", u8(2) + payload(0x100, [], [e(0xfc)], [], []))
    write("relocate", "no-move", u8(0) + p)


# ---- the randomiser ---------------------------------------------------------
def load_address_input(output=0x1000000, image=0xe00000, input_=0x1200000, input_size=0x400000, ramdisk=(0, 0),
                       heap=0x1800000, image_end=0x2000000, efi=None, sources=3, cmdline=None, records=(),
                       head=0, e820=()):
    b = u32(output) + u32(image) + u8(0) + u32(input_) + u32(input_size)
    b += u32(ramdisk[0]) + u32(ramdisk[1]) + u8(0) + u32(heap) + u32(image_end)
    if efi:
        b += u8(1) + u8(1) + u32(efi[0]) + u8(0) + u32(efi[1])
    else:
        b += u8(0)
    b += u8(sources) + u64(0x123456789abcdef) + u64(0x1000) + u16(0x1234) + u8(0)
    if cmdline is None:
        b += u8(0)
    else:
        b += u8(len(cmdline) + 1) + cmdline
    b += u8(len(records))
    for (slot, _next, _type, _len) in records:
        b += u16(slot)
    for (_slot, nxt, typ, ln) in records:
        b += u8(nxt) + u8(typ) + u8(0) + u16(ln)
    if records:
        b += u8(head)
    b += u8(len(e820))
    for (addr, size, typ) in e820:
        b += u8(typ << 1) + u32(addr) + u32(size >> 4)
    return b


def load_address():
    MiB = 0x100000
    pc = [(0, 0x9f000, 1), (0x100000, 0x3ff00000, 1), (0xfec00000, 0x1000, 2)]
    write("load_address", "plain-pc", load_address_input(e820=pc, cmdline=b"quiet"))
    write("load_address", "nokaslr", load_address_input(e820=pc, cmdline=b"console=ttyS0 nokaslr"))
    write("load_address", "records-loop",
          load_address_input(e820=pc, records=[(0, 1, 1, 0x100), (5, 0, 3, 0), (9, 2, 1, 0x40)], head=0))
    write("load_address", "initrd-and-efi",
          load_address_input(e820=pc + [(0x20000000, 0x10000000, 1)], ramdisk=(0x8000000, 0x1000001),
                             efi=(0x9000000, 0x3000), sources=0))
    many = [(i * 8 * MiB, 6 * MiB, 1 + (i % 3 == 2)) for i in range(130)]
    write("load_address", "many-entries", load_address_input(image=2 * MiB, e820=many))


# ---- the video menu ---------------------------------------------------------
def video_menu():
    # display (kind, 0x10: VESA with modes), then keys
    write("video_menu", "id", b"\x00" + b"0f01\r")
    write("video_menu", "scan", b"\x00" + b"scan\rSCAN\r0\r")
    write("video_menu", "edit", b"\x01" + b"12345\x08\x08z\x1b\r")
    write("video_menu", "vesa", b"\x12\x02" + u8(0x08) + u8(0x0f) + u8(80) + u8(60) + u8(0x09) + u8(0x07) + u8(132)
          + u8(43) + b"8f01\r")
    write("video_menu", "cga-size-code", b"\x02" + b"1950\r")


# ---- the builder ------------------------------------------------------------
def kernel_elf():
    """A small kernel as the builder wants it: two loadable segments, a
    symbol table, and .rela.text with each kind of relocation the builder
    sorts into the lists."""
    base = 0xffffffff81000000
    phdrs = [(1, 0x200, base, 0x1000000, 0x100, 0x100),
             (4, 0x280, base + 0x80, 0x1000080, 0x18, 0x18),
             (1, 0x300, base + 0x100, 0x1000100, 0x40, 0x200)]
    out = elf64(phdrs, 0x340)
    out[0x200:0x300] = code_like(0x100, 5)
    out[0x300:0x340] = code_like(0x40, 6)
    strtab = b"\0startup_64\0data_sym\0abs_sym\0weak_sym\0"
    shstrtab = b"\0.text\0.data\0.rela.text\0.symtab\0.strtab\0.shstrtab\0"
    sym = lambda name, shndx, value, info=0x10: u32(name) + u8(info) + u8(0) + u16(shndx) + u64(value) + u64(0)
    symtab = sym(0, 0, 0, 0) + sym(1, 1, base) + sym(12, 2, base + 0x100) + sym(21, 0xfff1, 0x1234) + sym(29, 0, 0, 0x20)
    rela = lambda off, typ, symi, add=0: u64(base + off) + u64(symi << 32 | typ) + u64(add)
    relatext = (rela(0x10, 1, 1) + rela(0x20, 11, 2) + rela(0x30, 2, 3, -4) + rela(0x40, 4, 1, -4) +
                rela(0x50, 10, 4) + rela(0x60, 0, 0))
    tables = [relatext, symtab, strtab, shstrtab]
    offsets = []
    for t in tables:
        while len(out) % 8:
            out += b"\0"
        offsets.append(len(out))
        out += t
    while len(out) % 8:
        out += b"\0"
    shoff = len(out)
    sh = lambda name, typ, flags, addr, off, size, link=0, info=0, entsize=0: (
        u32(name) + u32(typ) + u64(flags) + u64(addr) + u64(off) + u64(size) + u32(link) + u32(info) + u64(8) +
        u64(entsize))
    out += sh(0, 0, 0, 0, 0, 0)
    out += sh(1, 1, 6, base, 0x200, 0x100)
    out += sh(7, 1, 3, base + 0x100, 0x300, 0x40)
    out += sh(13, 4, 0x40, 0, offsets[0], len(relatext), 4, 1, 24)
    out += sh(24, 2, 0, 0, offsets[1], len(symtab), 5, 1, 24)
    out += sh(32, 3, 0, 0, offsets[2], len(strtab))
    out += sh(40, 3, 0, 0, offsets[3], len(shstrtab))
    out[0x28:0x30] = u64(shoff)
    out[0x3c:0x3e] = u16(7)
    out[0x3e:0x40] = u16(6)
    return bytes(out)


def mkimage(image):
    k = kernel_elf()
    write("mkimage_elf", "kernel", u8(1) + k)
    write("mkimage_elf", "kernel-as-elf32", u8(0) + k)
    e32 = bytearray(b"\x7fELF" + bytes([1, 1, 1, 0]) + b"\0" * 8 + u16(2) + u16(3) + u32(1) + u32(0x100000) +
                    u32(52) + u32(0) + u32(0) + u16(52) + u16(32) + u16(1) + u16(40) + u16(0) + u16(0))
    e32 += u32(1) + u32(0) + u32(0x100000) + u32(0x100000) + u32(0x54) + u32(0x54) + u32(5) + u32(0x1000)
    write("mkimage_elf", "elf32", u8(0) + bytes(e32))
    write("mkimage_elf", "not-elf", u8(1) + b"\x7fELG" + bytes(60))
    if image:
        data = open(image, "rb").read()
        write("mkimage_check", "image", u8(1) + data)
    write("mkimage_check", "short", u8(0) + b"MZ" + bytes(0x200))


# ---- the EFI stub -----------------------------------------------------------
def efi_initrd():
    # chunk choice (< 0x80: small chunks), ceiling choice (< 0x40: a fuzzed
    # one, < 0x80: none, else 0x7fffffff), file count, per file: behaviour,
    # length (16 bits) and bytes, [size], [delivery], [fault]; then the line
    def file(data, how=0, *more):
        return u8(how) + u16(len(data)) + data + b"".join(more)
    write("efi_initrd", "two-files", u8(0xff) + u8(0xff) + u8(2) + file(code_like(2500, 1)) + file(code_like(700, 2)) +
          b"quiet initrd=/boot//initrd.img initrd=\\second")
    write("efi_initrd", "chunks-and-short-reads", u8(3) + u8(0xff) + u8(1) + file(code_like(900, 3), 0x10, u8(17)) +
          b"efi=old quiet,nochunk initrd=a")
    write("efi_initrd", "read-fails", u8(0) + u8(0xff) + u8(2) + file(code_like(300, 4)) +
          file(code_like(300, 5), 0x20, u8(0)) + b"initrd=x initrd=y")
    write("efi_initrd", "missing-and-empty", u8(0xff) + u8(0x50) + u8(2) + file(b"") + file(b"", 7) +
          b"xinitrd=e initrd= initrd=gone")
    write("efi_initrd", "low-ceiling", u8(0xff) + u8(0x10) + u32(0x1000) + u8(1) + file(code_like(5000, 6)) +
          b"initrd=big")
    write("efi_initrd", "utf8-names", u8(0xff) + u8(0xff) + u8(3) + file(code_like(200, 7)) + file(code_like(300, 8)) +
          file(code_like(400, 9)) + "initrd=caf\u00e9/\U0001f600 ".encode() +
          b"initrd=\xe0\x80\xaf\xf0\x8f\xbf\xbf initrd=\xed\xa0\x80\xc0\xaf\xe2\x82")


def efi_cmdline_utf8():
    units = lambda *us: b"".join(u16(u) for u in us)
    write("efi_cmdline_utf8", "mixed", u8(0) + units(0x41, 0xe9, 0xd83d, 0xde00, 0xd800, 0x41, 0))
    write("efi_cmdline_utf8", "line-feed", u8(0) + units(0x61, 0x62, 0x0a, 0x63, 0))
    write("efi_cmdline_utf8", "odd-size", u8(0) + units(0x61, 0x62) + b"\x63")
    write("efi_cmdline_utf8", "last-high-surrogate", u8(0) + units(0x7ff, 0x800, 0xdbff))
    write("efi_cmdline_utf8", "absent", u8(1) + units(0x41))


def efi_e820():
    # descriptor size index (40, 48, 64), how (bit 0 pools in the map, bits
    # 1-2 refusals, bits 3-4 loader records), count (16 bits), descriptors:
    # form (1 adjacent, 2 64-bit start, 4 64-bit pages), type, start, pages,
    # attribute
    def d(typ, start=None, pages=16, form=0):
        b = u8(form) + u8(typ)
        if not form & 1:
            b += u64(start) if form & 2 else u32(start >> 12)
        b += u64(pages) if form & 4 else u16(pages)
        return b + u8(0)
    pc = d(7, 0x1000, 0x9f) + d(0, 0xa0000, 0x60) + d(7, 0x100000, 0x700) + d(4, form=1, pages=0x800) + \
        d(7, form=1, pages=0x3f000) + d(11, 0xffc00000, 0x400)
    write("efi_e820", "small-pc", u8(1) + u8(0) + u16(6) + pc)
    many = b"".join(d(7 if i % 2 else 9, 0x100000 * (i + 1), 16) for i in range(140))
    write("efi_e820", "beyond-128", u8(0) + u8(0x08) + u16(140) + many)
    merges = b"".join(d([3, 4, 7, 15, 2][i % 5], form=1, pages=1 + i) for i in range(135))
    write("efi_e820", "merges-across-128", u8(2) + u8(0x1b) + u16(136) + d(7, 0x100000, 1) + merges)
    write("efi_e820", "empty", u8(1) + u8(0) + u16(0))
    # ends at 2^64, a range at 0 a wrapped end would meet, 2^64 bytes, far past 2^64
    top = d(7, 0xffffffffffff0000, 0x10, form=2) + d(7, 0, 0x10, form=2) + d(2, 0x100000, 1 << 52, form=6) + \
        d(9, 0xfffffffffff00000, 0x1000, form=2)
    write("efi_e820", "past-the-top", u8(1) + u8(0) + u16(4) + top)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", help="a built ovrin.img for the mkimage_check seeds")
    a = ap.parse_args()
    cmdline()
    serial_options()
    formatter()
    gzip_unpack()
    elf_place()
    relocate()
    load_address()
    video_menu()
    mkimage(a.image)
    efi_initrd()
    efi_cmdline_utf8()
    efi_e820()


if __name__ == "__main__":
    main()
