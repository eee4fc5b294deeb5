"""The 64-bit EFI hand-over entry, called by our EFI test loader under OVMF
with a boot-parameters page of its own (setup_data records chained already,
type 0x7e57 and on): the stub completes the page, appends its records behind
the loader's, leaves the firmware and boots the test kernel."""
from __future__ import annotations

import re
import struct
from typing import List, Optional

from bootcase import BootResult, Case, Check, tk_cmdline
from cases.loaders_common import BOOTING, EARLY, KASLR_OFF, SERIAL, UNPACK

EFI_TEST_LOADER = "boot-loaders/efiloader.efi"

NOKASLR = SERIAL + " nokaslr"
EL64 = 0x34364C45                           # efi_loader_signature "EL64"
LOADER_RECORDS = ["0x7e57,0x30", "0x7e58,0x30"]  # the loader's own, in its order
SETUP_DATA_E820, SETUP_DATA_PCI_ROM = 1, 3
E820_ENTRY = 20
PAGE_ENTRIES = 128
FRAGMENT_PAGES = 100                         # the loader's default for "fragment"
PREF_ADDRESS = 0x1000000
MIB = 1 << 20

STARTED = "efiloader: started, options "
CALLING = "efiloader: calling the 64-bit hand-over entry at "
PLACED = re.compile(r"efiloader: placed the protected-mode part at (0x[0-9a-f]+)")
PASS = {"status": "PASS", "sentinel": "0x0", "loader": "0xff"}


def as_placed(result: BootResult, case: Case) -> Optional[str]:
    """With the randomiser off the kernel runs where the entry code's target
    put it, as linked: the kernel cannot tell that target after the 64-bit
    entry, so it reports "ok" at 16 MiB and "unrelocated" elsewhere."""
    load = result.tk.num("load")
    want = "ok" if load == PREF_ADDRESS else "unrelocated"
    got = result.tk.get("reloc")
    return None if got == want else f"tk reloc: {got!r} at {load:#x}, expected {want!r}" if load is not None \
        else "tk: no load reported"


def efi_info_from_the_stub(values: List[str]) -> Optional[str]:
    """tk: efi= carries "EL64", the system table and a memory map whose size
    is a whole number of descriptors."""
    if not values:
        return "not reported"
    sig, systab, memmap, size, desc, _ = (int(x, 16) for x in values[-1].split(","))
    if sig != EL64:
        return f"signature {sig:#x}, want {EL64:#x} (EL64)"
    if not systab or not memmap or desc < 40 or size == 0 or size % desc:
        return "want a system table and a memory map of whole descriptors"
    return None


def chain(extension: bool, min_extension_len: int = 0) -> Check:
    """tk: setup_data: the loader's records first, in order, then only the
    stub's: option-ROM records (type 3) and, with extension, one e820
    extension record (type 1) at the very end, whose length is a whole
    number of entries and at least min_extension_len; e820_entries is then
    128."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        got = result.tk.all("setup_data")
        if got[:len(LOADER_RECORDS)] != LOADER_RECORDS:
            return f"setup_data: want the loader's records {LOADER_RECORDS} first, got {got}"
        rest = [tuple(int(x, 16) for x in v.split(",")) for v in got[len(LOADER_RECORDS):]]
        ext = [i for i, (t, _) in enumerate(rest) if t == SETUP_DATA_E820]
        if any(t not in (SETUP_DATA_E820, SETUP_DATA_PCI_ROM) for t, _ in rest):
            return f"setup_data: records of unknown types after the loader's: {got}"
        if not extension:
            return f"setup_data: no e820 extension expected, got {got}" if ext else None
        if ext != [len(rest) - 1]:
            return f"setup_data: want one e820 extension (type 1) at the end, got {got}"
        length = rest[-1][1]
        if length % E820_ENTRY or length < max(E820_ENTRY, min_extension_len):
            return f"setup_data: extension of {length:#x} bytes, want whole entries, at least {min_extension_len:#x}"
        if result.tk.get("e820_entries") != hex(PAGE_ENTRIES):
            return f"e820_entries: want {PAGE_ENTRIES:#x} with an extension, got {result.tk.get('e820_entries')}"
        return None
    return check


def moved_off_pref_address() -> Check:
    """The stub moved the image: with nokaslr the kernel runs at the moved
    image's target, which is neither where the loader put the image nor
    inside the taken block pref_address .. + init_size, and not below the
    entry code's 16 MiB floor."""
    def check(result: BootResult, case: Case) -> Optional[str]:
        m = PLACED.search(result.serial)
        load = result.tk.num("load")
        if not m or load is None:
            return "load: the loader's placement or tk: load is missing"
        placed = int(m.group(1), 16)
        with open(result.build_dir / case.image, "rb") as f:
            init_size = struct.unpack_from("<I", f.read(0x268), 0x260)[0]
        if load in (placed, (placed + 0x1FFFFF) & ~0x1FFFFF):
            return f"load: {load:#x}, the image was not moved from the loader's {placed:#x}"
        if PREF_ADDRESS <= load < PREF_ADDRESS + init_size or load < 16 * MIB:
            return f"load: {load:#x} lies in the taken block {PREF_ADDRESS:#x}+{init_size:#x} or below 16 MiB"
        return None
    return check


def row(name: str, loader_args: str, cmdline: str = NOKASLR, serial=(), checks=(), **kw) -> Case:
    return Case(name, loader="efiloader", firmware="ovmf", loader_file=EFI_TEST_LOADER, loader_args=loader_args,
                cmdline=cmdline, serial=[STARTED, *serial, CALLING, EARLY, KASLR_OFF, *UNPACK, BOOTING],
                tk={**PASS, "efi": efi_info_from_the_stub}, checks=[tk_cmdline(cmdline), as_placed, *checks],
                skip_unless=[EFI_TEST_LOADER], timeout=120, **kw)


CASES = [
    row("efil-handover", "setupdata=2",
        serial=["efiloader: boot parameters at "],
        checks=[chain(extension=False)],
        note="64-bit hand-over with the loader's page and records"),
    row("efil-fragmented", "fragment",
        serial=["efiloader: fragmented the memory map: "],
        # 100 single ACPI-reclaim pages between free pages: at least 200 e820
        # entries that cannot merge, so at least 72 beyond the page's 128.
        checks=[chain(extension=True, min_extension_len=(2 * FRAGMENT_PAGES - PAGE_ENTRIES) * E820_ENTRY)],
        note="memory map of more than 128 entries after merging: the extension record last"),
    row("efil-pref-taken", "pref_taken",
        serial=["efiloader: pref_address 0x1000000 to "],
        checks=[chain(extension=False), moved_off_pref_address()],
        note="pref_address taken: the stub moves the image elsewhere"),
]
