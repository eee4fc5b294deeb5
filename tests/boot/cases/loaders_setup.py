"""The setup road with our own loader: the Multiboot test loader places the
setup sectors in a real-mode segment and the protected-mode part at
code32_start, drops back to real mode and enters the setup program at
offset 0x200, the way a BIOS boot loader does. The rows exercise what only
such a loader can set up: A20 left closed, the old command-line protocol,
a loader without the heap flag, a moved code32_start, a high segment."""
from bootcase import RUNNING, Case, alt_mem_k_matches_e820, e820_exact, e820_matches_memory, initrd_matches, tk_cmdline
from cases.loaders_common import (CAN_USE_HEAP, INITRD, KASLR_FLAG, NEEDS_RAM, SERIAL, TEST_LOADER, TOO_LITTLE_MEMORY,
                                  boot_messages, flags, kaslr_using, needs_ram_named)

SETUP_DEBUG = "early console in setup code\n"
ANCIENT = "WARNING: Ancient bootloader, some functionality may be limited!\n"
DEBUG_LINE = SERIAL + " debug"
PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0", "loader": "0xff"}


def row(name, loader_args, cmdline=DEBUG_LINE, serial=(), tk=None, checks=(), **kw):
    """A real-mode boot through the test loader: the loader's lines, then the
    setup's notice, then the decompressor's messages; randomised, so the
    kernel must be seen moved, with the BIOS's memory map entry by entry."""
    return Case(name, loader="multiboot", loader_file=TEST_LOADER, loader_args=loader_args, cmdline=cmdline,
                serial=list(serial) + boot_messages(kaslr_using("RDTSC")), tk={**PASS, **(tk or {})},
                checks=[tk_cmdline(cmdline), e820_exact()] + list(checks), skip_unless=[TEST_LOADER],
                must_move=True, **kw)


CASES = [
    row("setup-default", "entry=16", initrd=INITRD,
        serial=["ldr: entering the setup program at 0x1000:0x200\n", SETUP_DEBUG],
        absent=[ANCIENT], tk={"loadflags": flags(CAN_USE_HEAP | KASLR_FLAG), "cmdline_ptr": "0x1e000"},
        checks=[initrd_matches(), e820_matches_memory(), alt_mem_k_matches_e820()],
        note="setup at 0x1000:0, heap flag, new command-line protocol, initrd"),
    row("setup-a20-closed", "entry=16 a20=closed", initrd=INITRD,
        serial=["ldr: A20 closed\n", SETUP_DEBUG], checks=[initrd_matches()],
        note="A20 closed when the setup starts: the setup opens it before protected mode"),
    row("setup-old-cmdline-high", "entry=16 oldcl=0x9800 noheap",
        serial=["ldr: old command-line protocol, offset 0x9800 text at 0x99800\n", SETUP_DEBUG, ANCIENT],
        tk={"cmdline_ptr": "0x99800", "loadflags": flags(clear_bits=CAN_USE_HEAP)},
        note="old protocol, offset at or above setup_move_size: command line in segment 0x9000"),
    row("setup-old-cmdline-low", "entry=16 oldcl=0x7000 noheap",
        serial=["ldr: old command-line protocol, offset 0x7000 text at 0x17000\n", SETUP_DEBUG, ANCIENT],
        tk={"cmdline_ptr": "0x17000"},
        note="old protocol, offset below setup_move_size: command line in the setup segment"),
    row("setup-old-cmdline-a20-closed", "entry=16 oldcl=0x9800 noheap a20=closed",
        serial=["ldr: A20 closed\n", SETUP_DEBUG, ANCIENT], tk={"cmdline_ptr": "0x99800"},
        note="the oldest kind of loader: old protocol, no heap, A20 closed"),
    row("setup-old-magic-ignored", "entry=16 decoy=0x9800",
        serial=["ldr: old-protocol magic with a decoy at 0x99800\n", SETUP_DEBUG],
        absent=["decoy-old-protocol-line"], tk={"cmdline_ptr": "0x1e000"},
        note="old-protocol magic while cmd_line_ptr is set: the pointer wins"),
    row("setup-other-stack", "entry=16 otherstack",
        serial=["ldr: setup stack at 0x700:0xf00\n", SETUP_DEBUG],
        note="entered with SS != DS: the setup makes its own stack in its segment"),
    row("setup-other-stack-no-heap", "entry=16 otherstack noheap",
        serial=["ldr: setup stack at 0x700:0xf00\n", SETUP_DEBUG, ANCIENT],
        note="SS != DS and no heap flag: a stack just above the setup program"),
    row("setup-code32-start-moved", "entry=16 load=0x200000",
        serial=["ldr: protected-mode part at 0x200000\n", SETUP_DEBUG],
        note="code32_start changed by the loader: the setup jumps there"),
    row("setup-segment-9000", "entry=16 seg=0x9000",
        serial=["ldr: entering the setup program at 0x9000:0x200\n", SETUP_DEBUG],
        tk={"cmdline_ptr": "0x9e000"},
        note="setup segment at 0x9000, the traditional place"),
    # code32_start 2.75 GiB with kernel_alignment 2 GiB rounds up to a target
    # of 4 GiB, which the 32-bit entry cannot hold: the setup program says
    # how much RAM that target needs (4 GiB + init_size) instead of checking
    # 16 MiB, where the rounding would wrap.
    Case("setup-target-4g", loader="multiboot", loader_file=TEST_LOADER, skip_unless=[TEST_LOADER],
         loader_args="entry=16 load=0xb0000000 align=0x80000000", cmdline=DEBUG_LINE, memory="6G",
         serial=["ldr: protected-mode part at 0xb0000000\n", SETUP_DEBUG, NEEDS_RAM, TOO_LITTLE_MEMORY],
         absent=["early console in decompress_kernel", "tk:"], checks=[needs_ram_named(1 << 32)], exit=RUNNING,
         stops_in=(0x10000, 0x20000), timeout=30,
         note="code32_start rounding up to 4 GiB: refused with the amount, no wrap to 16 MiB"),
]
