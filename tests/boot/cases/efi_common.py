"""What the UEFI rows (efi_*.py) share (no CASES here): the row shape, the
messages, and checks of the test kernel's report in an EFI boot, among them
an independent conversion of the firmware's memory map into the e820 map
that the EFI stub must have made."""
from __future__ import annotations

import zlib
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

from bootcase import RUNNING, BootResult, Case, Check
from cases.loaders_common import BOOTING, EARLY, UNPACK, kaslr_using
from loaders import efi as uefi

SERIAL = "earlyprintk=serial,ttyS0,115200"
EL64 = 0x34364C45
INITRD = "@0x12345"

# The decompressor's messages on an EFI boot with the serial console and the
# randomiser on (the CPU model has a time-stamp counter, no RDRAND).
RANDOMISED = [EARLY, kaslr_using("RDTSC")] + UNPACK + [BOOTING]

# The EFI stub's messages (on the firmware console, which OVMF copies to COM1).
STUB_FAILURES = ["EFI stub: ERROR", "Failed to", "failed!"]
OPEN_FAILED = "Failed to open file: "
READ_FAILED = "EFI stub: ERROR: Failed to read file\n"
TRYING_HIGHER = "Trying to load files to higher address\n"

PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0"}

# OVMF's shell counts down five seconds before it runs startup.nsh; any key
# but ESC runs it at once.
SHELL_KEYS = [("startup.nsh", ["ret"])]


def stub_row(name: str, needs: Sequence[str] = ("ovmf",), tk: Optional[dict] = None,
             checks: Sequence[Check] = (), absent: Sequence[str] = (), files: Sequence[str] = (), **kw) -> Case:
    """A boot through the EFI stub that ends in the test kernel's PASS: the
    stub printed no failure, the report is an EFI boot whose e820 map is the
    stub's conversion of the memory map it carries, and the kernel lies clear
    of that map, the initrd and the page tables it was entered on. needs: kinds of peers
    (loaders/efi.py NEEDS); files: build files the row boots besides the image."""
    if kw.get("serial") is not None and RANDOMISED[1] in kw["serial"]:
        kw.setdefault("must_move", True)  # a randomised boot must be seen to move the kernel
    return Case(name, firmware=kw.pop("firmware", "ovmf"), tk={**PASS, **(tk or {})},
                checks=[efi_report(), e820_from_efi_map(), kept_clear()] + list(checks),
                absent=list(absent) + [a for a in STUB_FAILURES if a not in absent],
                requires=uefi.peers(*needs), skip_unless=list(files), **kw)


# The EFI entries' one halt loop lies in efi_stub_enter, image offsets
# 0x260-0x2a0; the firmware places the image on a page boundary (the
# protected-mode part lies 0x4000 into it), so that is the offset within the
# page where the processor waits.
STUB_HALT = (0x260, 0x2a0)


def in_stub_halt(result) -> tuple:
    page = (result.halt_pc or 0) & ~0xfff
    return (page + STUB_HALT[0], page + STUB_HALT[1])


def stub_failure_row(name: str, serial: Sequence[str], needs: Sequence[str] = ("ovmf",), **kw) -> Case:
    """The stub gives up: its messages in order, then the processor halts in
    the EFI entries' halt loop and nothing of the decompressor or the kernel
    runs."""
    return Case(name, firmware=kw.pop("firmware", "ovmf"), serial=list(serial),
                absent=["early console in decompress_kernel", "tk:"], exit=RUNNING, stops_in=in_stub_halt,
                timeout=kw.pop("timeout", 60), requires=uefi.peers(*needs), **kw)


# ---------------------------------------------------------------------------
# The firmware memory map and the e820 map

PAGE = 4096
E820_IN_PAGE = 128
E820_RECORD = 1     # setup_data type of the e820 extension
# UEFI memory types 0-14 -> e820 types; 15 and above have no entry.
EFI_TO_E820 = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7}


def efi_descriptors(result: BootResult) -> List[Tuple[int, int, int, int]]:
    """(type, start, pages, attribute) of every tk: efi_md line."""
    return [tuple(int(x, 16) for x in v.split(",")) for v in result.tk.all("efi_md")]


def e820_from_efi(descriptors: Sequence[Tuple[int, int, int, int]]) -> List[Tuple[int, int, int]]:
    """The e820 map a memory map converts to: in map order, types through the
    table, types 15 and above dropped (without ending a run), a descriptor
    that continues the previous entry's range with the same e820 type merged
    into it."""
    out: List[List[int]] = []
    for kind, start, pages, _ in descriptors:
        if kind not in EFI_TO_E820:
            continue
        e820 = EFI_TO_E820[kind]
        if out and out[-1][2] == e820 and out[-1][0] + out[-1][1] == start:
            out[-1][1] += pages * PAGE
            continue
        out.append([start, pages * PAGE, e820])
    return [tuple(e) for e in out]


def efi_report() -> Check:
    """tk: efi= marks an EFI boot on 64-bit firmware and describes a map the
    kernel could read: whole descriptors of at least the UEFI record's size,
    each of them reported."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        e = result.tk.efi()
        if not e:
            return "efi: no tk: efi= line"
        if e["signature"] != EL64:
            return f"efi: signature {e['signature']:#x}, expected EL64 ({EL64:#x})"
        if not e["systab"] or not e["memmap"]:
            return f"efi: system table {e['systab']:#x}, memory map {e['memmap']:#x}"
        if e["desc_size"] < 40 or e["memmap_size"] % e["desc_size"] or e["desc_version"] != 1:
            return (f"efi: map of {e['memmap_size']:#x} bytes in descriptors of {e['desc_size']:#x}, "
                    f"version {e['desc_version']}")
        n = len(result.tk.all("efi_md"))
        if n != e["memmap_size"] // e["desc_size"]:
            return f"efi: {n} descriptors reported, the map holds {e['memmap_size'] // e['desc_size']}"
        return None
    return check


def e820_from_efi_map() -> Check:
    """The e820 map the kernel got (the page's entries, then the type-1
    extension record's) is the memory map's conversion, entry by entry; the
    page holds at most 128, and an extension exists exactly when more are
    needed, as the last record of the setup_data chain."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        want = e820_from_efi(efi_descriptors(result))
        if not want:
            return "e820: no EFI memory map to compare with"
        page = result.tk.e820()
        ext = [tuple(int(x, 16) for x in v.split(",")) for v in result.tk.all("e820_ext")]
        count = result.tk.num("e820_entries")
        if count != min(len(want), E820_IN_PAGE):
            return f"e820_entries: {count}, the memory map converts to {len(want)} entries"
        got = page + ext
        for i, (g, w) in enumerate(zip(got, want)):
            if tuple(g) != w:
                return (f"e820 entry {i}: got {g[0]:#x},{g[1]:#x},{g[2]} expected {w[0]:#x},{w[1]:#x},{w[2]} "
                        "(from the EFI memory map)")
        if len(got) != len(want):
            return f"e820: {len(got)} entries in page and extension, the memory map converts to {len(want)}"
        records = [tuple(int(x, 16) for x in v.split(",")) for v in result.tk.all("setup_data")]
        ext_records = [i for i, (t, _) in enumerate(records) if t == E820_RECORD]
        if len(want) > E820_IN_PAGE:
            if ext_records != [len(records) - 1]:
                return f"setup_data: the e820 extension must be the one last record, got {records}"
            if records[-1][1] != 20 * (len(want) - E820_IN_PAGE):
                return f"setup_data: extension length {records[-1][1]:#x} for {len(want) - E820_IN_PAGE} entries"
        elif ext_records:
            return f"setup_data: an e820 extension although the page holds the map ({records})"
        return None
    return check


def kept_clear(min_tables: int = 1) -> Check:
    """tk: overlap: the kernel's memory holds none of the EFI memory map, the
    initrd and the page tables reachable from the CR3 it was entered with
    (the firmware's, on the EFI paths), and the walk found tables."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        v = result.tk.get("overlap")
        if v is None:
            return "overlap: no tk: overlap= line"
        what, tables = v.split(",")
        if what != "none":
            return f"overlap: the kernel at {result.tk.get('load')} covers the {what}"
        if int(tables, 16) < min_tables:
            return f"overlap: only {int(tables, 16)} page-table pages reachable from CR3"
        return None
    return check


def initrd_is(data: Callable[[BootResult], bytes], what: str) -> Check:
    """tk: initrd= holds exactly these bytes (size and CRC-32)."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        want = data(result)
        f = result.tk.nums("initrd")
        if len(f) != 3:
            return f"initrd: no tk: initrd= line (got {result.tk.get('initrd')!r})"
        if f[0] == 0 or f[1] != len(want) or f[2] != zlib.crc32(want):
            return (f"initrd: expected {what}: size {len(want):#x} crc {zlib.crc32(want):#x}, "
                    f"got addr {f[0]:#x} size {f[1]:#x} crc {f[2]:#x}")
        return None
    return check


def cmdline_ends_with(text: str) -> Check:
    def check(result: BootResult, case: Case) -> Optional[str]:
        got = result.tk.cmdline()
        return None if got is not None and got.endswith(text) else f"cmdline: {got!r} does not end in {text!r}"
    return check


# ---------------------------------------------------------------------------
# The frame buffer

def gop_frame_buffer() -> Check:
    """screen= describes an EFI frame buffer as OVMF's standard VGA offers it:
    type 0x70, 32-bit pixels in blue-green-red-reserved order, one line of
    whole pixels, the size height x line length, one page, 64-bit base
    capability bit."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        s = result.tk.screen()
        if not s:
            return "screen: no tk: screen= line"
        bad = []
        if s["isvga"] != 0x70:
            bad.append(f"isvga {s['isvga']:#x}")
        if not s["lfb_base"] or not s["lfb_width"] or not s["lfb_height"]:
            bad.append("no base or mode")
        if s["lfb_depth"] != 32 or s["lfb_linelength"] < s["lfb_width"] * 4 or s["lfb_linelength"] % 4:
            bad.append(f"depth {s['lfb_depth']} line {s['lfb_linelength']:#x} for width {s['lfb_width']}")
        if s["lfb_size"] != s["lfb_height"] * s["lfb_linelength"]:
            bad.append(f"size {s['lfb_size']:#x}")
        layout = tuple(s[k] for k in ("red_size", "red_pos", "green_size", "green_pos", "blue_size", "blue_pos",
                                      "rsvd_size", "rsvd_pos"))
        if layout != (8, 16, 8, 8, 8, 0, 8, 24):
            bad.append(f"colour layout {layout}")
        if s["pages"] != 1 or not s["capabilities"] & 1:
            bad.append(f"pages {s['pages']} capabilities {s['capabilities']:#x}")
        return f"screen: not OVMF's frame buffer: {', '.join(bad)} (tk: screen={result.tk.get('screen')})" \
            if bad else None
    return check


def no_screen() -> Check:
    """screen= all zero: no adapter, nothing described."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        v = result.tk.nums("screen")
        if not v:
            return "screen: no tk: screen= line"
        return None if not any(v) else f"screen: expected all zero, got {result.tk.get('screen')}"
    return check


# ---------------------------------------------------------------------------
# PCI option ROMs

def pci_rom_of(vendor: int, device: int, rom_file: str) -> Check:
    """A type-3 setup_data record carries the card's ROM: its vendor and
    device ids, a size between the ROM file's and its power-of-two BAR's,
    and a copy of the file's bytes (the BAR's padding after them)."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        data = Path(rom_file).read_bytes()
        bar = 1 << (len(data) - 1).bit_length()
        roms = [[int(x, 16) for x in v.split(",")] for v in result.tk.all("pci_rom")]
        mine = [r for r in roms if r[0] == vendor and r[1] == device]
        if len(mine) != 1:
            return f"pci_rom: expected one record for {vendor:04x}:{device:04x}, got {result.tk.all('pci_rom')}"
        size, crc = mine[0][2], mine[0][7]
        if not len(data) <= size <= bar:
            return f"pci_rom: ROM size {size:#x}, the card's ROM is {len(data):#x} bytes in a {bar:#x}-byte BAR"
        copies = {zlib.crc32((data + bytes([pad]) * size)[:size]) for pad in (0x00, 0xFF)}
        if crc not in copies:
            return f"pci_rom: CRC-32 {crc:#x} of the copy is not that of {rom_file} ({size:#x} bytes)"
        return None
    return check


def notes_say(key: str, status: int = 0, contains: Sequence[str] = ()) -> Check:
    """What a loader noted while it prepared the boot: a tool's exit status
    and texts in its output (e.g. sbverify on the signed image)."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        note = result.notes.get(key)
        if note is None:
            return f"{key}: not run"
        code, _, out = note.partition("\n")
        if int(code) != status or any(c not in out for c in contains):
            return f"{key}: exit {code}, expected {status} with {list(contains)}: {out.strip()!r}"
        return None
    return check
