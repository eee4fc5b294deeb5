"""The full-size test kernel (build/ovrin-large.img, test-kernel/tk_large_layout.h):
about 17 MiB inflated from 4.3 MiB, four segments at the payload offsets and
physical addresses of a kernel of real size (the third linked at virtual 0),
116,500 relocations over all of them, 7 MiB of .bss and a .brk past the file.
Every road the small image takes, with the randomiser on; the kernel checks
each listed field, the references into and out of its per-processor
segment, and that its zero-initialised memory is there and its own."""
from bootcase import Case, e820_matches_memory, initrd_matches, tk_cmdline
from cases.loaders_common import (INITRD, INITRD_FILE, KASLR_NO_SLOT, KASLR_OFF, RELOCATING, SERIAL, TEST_LOADER,
                                  boot_messages, every_listed_field_checked, kaslr_using, load_between, more_boots)
from cases.loaders_peers import SEEN_CMDLINE

MiB, GiB = 1 << 20, 1 << 30
IMAGE = "ovrin-large.img"
PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0"}
# The 64-bit entry leaves no target in the page; above 4 GiB the kernel stays
# there unrelocated, which the row knows is right.
AS_LINKED = {"reloc": "unrelocated", "target": "0x0"}
RANDOMISED = boot_messages(kaslr_using("RDTSC"))
# The smallest machine QEMU's -kernel loader boots it on: its target 16 MiB
# plus init_size (about 17.2 MiB) must lie in RAM. With 33M the entry builds
# its page tables beyond the memory and the machine resets.
SMALLEST_MEMORY = "34M"


def checks(*more):
    return [initrd_matches(), every_listed_field_checked(), *more]


def kernel_row(name, cmdline, **kw):
    """QEMU's -kernel loader over SeaBIOS: setup program, 32-bit entry."""
    return Case(name, image=IMAGE, cmdline=cmdline, initrd=INITRD, **kw)


def peer_row(name, iso, serial=(), cmdline=SEEN_CMDLINE, **kw):
    """A real boot loader from a CD image that carries ovrin-large.img."""
    path = f"boot-loaders/{iso}"
    return Case(name, image=IMAGE, loader="cdrom", loader_file=path, initrd=INITRD_FILE,
                skip_unless=[path, INITRD_FILE], serial=list(serial) + RANDOMISED, tk=dict(PASS),
                checks=checks(tk_cmdline(cmdline), e820_matches_memory()), **kw)


def loader_row(name, loader_args, tk=None, serial=RANDOMISED, **kw):
    """The Multiboot test loader entering boot32_entry or boot64_entry."""
    return Case(name, image=IMAGE, loader="multiboot", loader_file=TEST_LOADER, loader_args=loader_args,
                cmdline=SERIAL, initrd=INITRD, serial=serial, tk={**PASS, "loader": "0xff", **(tk or {})},
                checks=checks(e820_matches_memory()), skip_unless=[TEST_LOADER], **kw)


CASES = [
    kernel_row("qemu-kernel-fixed", SERIAL + " nokaslr", serial=boot_messages(KASLR_OFF),
               absent=[RELOCATING, "No relocation needed"],
               tk={**PASS, "load": "0x1000000", "virt": "0xffffffff81000000", "target": "0x1000000"},
               checks=checks(e820_matches_memory()),
               note="SeaBIOS -kernel, nokaslr: the kernel runs at 16 MiB as linked"),
    kernel_row("qemu-kernel-randomised", SERIAL, memory="512M", serial=RANDOMISED,
               tk={**PASS, "load": load_between(16 * MiB, 1 * GiB)},
               checks=checks(more_boots([
                   {"memory": "1G"},
                   {"memory": "256M", "cmdline": SERIAL + " seed=2"},
                   {"memory": "768M", "extra_args": ["-rtc", "base=2001-02-03T04:05:06"]},
               ])),
               timeout=120, note="SeaBIOS -kernel, randomised: four boots, at least two places, every field checked"),
    peer_row("grub-linux", "grub-linux-large.iso", serial=["grub: linux /ovrin.img"],
             note="GRUB 2 linux + initrd: the 32-bit entry"),
    peer_row("grub-linux16", "grub-linux16-large.iso", serial=["grub: linux16 /ovrin.img"],
             note="GRUB 2 linux16 + initrd16: the setup program"),
    peer_row("isolinux", "isolinux-large.iso", cmdline=SEEN_CMDLINE + " initrd=/initrd.bin",
             note="ISOLINUX LINUX with initrd=: the setup program"),
    loader_row("tl-entry32", "entry=32", tk={"load": load_between(16 * MiB, 256 * MiB)},
               note="boot32_entry at 16 MiB, randomised"),
    loader_row("tl-entry32-low", "entry=32 load=0x100000", tk={"load": load_between(16 * MiB, 256 * MiB)},
               note="boot32_entry loaded at 1 MiB: target 16 MiB, randomised"),
    loader_row("tl-entry32-unaligned", "entry=32 load=0x1234567",
               tk={"load": load_between(0x1400000, 256 * MiB), "target": "0x1400000"},
               note="boot32_entry loaded at 16 MiB + 0x234567: target 20 MiB, randomised"),
    loader_row("tl-entry64", "entry=64", tk={"load": load_between(16 * MiB, 256 * MiB)},
               note="boot64_entry at 16 MiB, randomised"),
    loader_row("tl-entry64-low", "entry=64 load=0x100000", tk={"load": load_between(16 * MiB, 256 * MiB)},
               note="boot64_entry loaded at 1 MiB: target 16 MiB, randomised"),
    loader_row("tl-entry64-unaligned", "entry=64 load=0x1234567", tk={"load": load_between(0x1400000, 256 * MiB)},
               note="boot64_entry loaded at 16 MiB + 0x234567: target 20 MiB, randomised"),
    loader_row("tl-entry64-above-4g", "entry=64 load=0x140000001", memory="6G",
               serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING],
               tk={"load": "0x140200000", **AS_LINKED},
               note="boot64_entry loaded at 5 GiB + 1: target 5 GiB + 2 MiB, no slot below 1 GiB, as linked"),
    loader_row("tl-entry64-below-gigabyte", "entry=64 load=0x17fe00000", memory="8G",
               serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING],
               tk={"load": "0x17fe00000", **AS_LINKED},
               note="boot64_entry at 6 GiB - 2 MiB: the kernel runs on across a gigabyte boundary above 4 GiB"),
    kernel_row("smallest-memory", SERIAL, memory=SMALLEST_MEMORY, serial=RANDOMISED, tk=dict(PASS),
               checks=checks(e820_matches_memory()),
               note=f"-m {SMALLEST_MEMORY}, the least on which it boots (16 MiB + init_size), randomised"),
]
