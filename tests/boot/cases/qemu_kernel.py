"""QEMU's own boot-protocol loader (-kernel, -append, -initrd) over SeaBIOS:
the setup program, the 32-bit entry, the decompressor and the test kernel."""
from bootcase import (Case, RUNNING, alt_mem_k_matches_e820, e820_exact, e820_matches_memory, initrd_matches,
                      screen_is, tk_cmdline)
from cases.loaders_common import (FULL_SIZE, INITRD_INSIDE, KASLR_NO_SLOT, SETUP_DEBUG, TOO_LITTLE_MEMORY_SERIAL,
                                   every_listed_field_checked, initrd_inside_named, more_boots, needs_ram_named)

DECOMPRESSOR = ["early console in decompress_kernel", "Decompressing Ovrin... ", "Parsing ELF... ",
                "done.", "Booting the kernel."]
TEXT_80x25 = screen_is(mode=3, cols=80, lines=25, isvga=1)
KERNEL_VIRT, KERNEL_PHYS = 0xffffffff81000000, 0x1000000


def relocated_with_placement(result, case):
    """The kernel's virtual address moved exactly as far as its physical one,
    and the decompressor said it relocated exactly when it moved."""
    load, virt = result.tk.num("load"), result.tk.num("virt")
    if load is None or virt is None:
        return "tk load/virt: not reported"
    if virt - KERNEL_VIRT != load - KERNEL_PHYS:
        return f"virt {virt:#x} moved {virt - KERNEL_VIRT:#x}, load {load:#x} moved {load - KERNEL_PHYS:#x}"
    if (load != KERNEL_PHYS) != ("Performing relocations... " in result.serial):
        return f"kernel at {load:#x}, but the relocation message is {'missing' if load != KERNEL_PHYS else 'there'}"
    return None


# The least memory QEMU's -kernel loader boots the full-size image on: its
# target 16 MiB plus init_size (about 16.8 MiB) must lie below the top of
# SeaBIOS's low RAM; one MiB less the setup program refuses.
FULL_SIZE_SMALLEST_MEMORY = "33M"
FULL_SIZE_TOO_LITTLE_MEMORY = "32M"

# QEMU's loader puts the initrd at the top of low RAM, below the 128 KiB it
# keeps for ACPI. With an 8 MiB initrd it lands inside the memory the kernel
# needs from 16 MiB (init_size: 0x4a000 small, 0x10d9000 full-size) on up to
# 24 MiB and 40 MiB (found by booting one MiB after another; at 24 MiB it
# lies at 0xfe0000-0x17e0000, at 40 MiB at 0x1fe0000-0x27e0000): there the
# setup program refuses, naming both; one MiB more and it lies above them.
INITRD_8M = 0x800000
INITRD_INSIDE_ROWS = [("small", "ovrin.img", "24M", "25M"), ("full-size", FULL_SIZE, "40M", "41M")]

CPU_REFUSAL = ["This kernel requires an x86-64 CPU, but only detected an i686 CPU.",
               "Unable to boot - please use a kernel appropriate for your CPU."]
# QEMU's -kernel puts the setup segment at 0x1000: the setup program's halt
# lies in its 16 KiB from linear 0x10000.
IN_SETUP = (0x10000, 0x14000)

CASES = [
    Case("fixed-address", cmdline="console=ttyS0 earlyprintk=serial nokaslr",
         serial=DECOMPRESSOR + ["tk: load=0x1000000", "tk: PASS"],
         absent=["Performing relocations", "No relocation needed"],
         tk={"virt": "0xffffffff81000000", "loadflags": lambda v: None if v and int(v[-1], 16) & 1 else
             "bit 0 (loaded high) clear", "sentinel": "0x0", "reloc": "ok"},
         checks=[TEXT_80x25, e820_exact()], note="nokaslr: the kernel runs at 16 MiB unrelocated"),
    Case("randomised", cmdline="console=ttyS0 earlyprintk=serial",
         serial=["early console in decompress_kernel", "Decompressing Ovrin... ", "Booting the kernel.", "tk: PASS"],
         tk={"reloc": "ok"}, checks=[relocated_with_placement, e820_exact()], must_move=True,
         note="KASLR on: a moved kernel is relocated, its references checked"),
    Case("initrd-and-memory-map", cmdline="console=ttyS0 nokaslr", initrd="@0x12345", memory="256M",
         checks=[initrd_matches(), e820_matches_memory(), e820_exact(), alt_mem_k_matches_e820(),
                 tk_cmdline("console=ttyS0 nokaslr")],
         note="initrd CRC, e820 against -m, E801h size"),
    Case("four-gigabytes", cmdline="console=ttyS0 nokaslr", initrd="@0x40000", memory="4G",
         checks=[initrd_matches(), e820_matches_memory(slack=8 << 20), e820_exact(), alt_mem_k_matches_e820()],
         note="RAM above 4 GiB in the e820 map"),
    Case("cpu-without-long-mode", cpu="qemu32", cmdline="console=ttyS0",
         screen=CPU_REFUSAL, exit=RUNNING, stops_in=IN_SETUP, timeout=30,
         note="-cpu qemu32: the setup program refuses and halts"),
    # The memory ends below 16 MiB + init_size: where the 32-bit entry would
    # build its page tables there is nothing. The setup program says so,
    # with the amount, and halts; nothing after it runs.
    *[Case(f"memory-{size.lower()}", memory=size, cmdline="console=ttyS0 earlyprintk=serial debug",
           serial=[SETUP_DEBUG] + TOO_LITTLE_MEMORY_SERIAL, screen=[s.strip() for s in TOO_LITTLE_MEMORY_SERIAL],
           absent=["early console in decompress_kernel", "tk:"], checks=[needs_ram_named()],
           exit=RUNNING, stops_in=IN_SETUP, timeout=30,
           note=f"-m {size}: too little memory for the kernel, said with the amount, then a halt")
      for size in ("16M", "12M", "8M")],
    # The full-size image (about 14 MiB inflated, 116,500 relocations, 7 MiB
    # of .bss), fixed and randomised, and on the least memory it boots on.
    Case("full-size-fixed", image=FULL_SIZE, cmdline="console=ttyS0 earlyprintk=serial nokaslr", initrd="@0x12345",
         serial=DECOMPRESSOR + ["tk: load=0x1000000", "tk: PASS"],
         absent=["Performing relocations", "No relocation needed"],
         tk={"virt": "0xffffffff81000000", "target": "0x1000000", "sentinel": "0x0", "reloc": "ok"},
         checks=[initrd_matches(), e820_matches_memory(), every_listed_field_checked()],
         note="full-size image, nokaslr: the kernel runs at 16 MiB as linked, every listed field as linked"),
    Case("full-size-randomised", image=FULL_SIZE, cmdline="console=ttyS0 earlyprintk=serial", initrd="@0x12345",
         memory="512M",
         serial=["early console in decompress_kernel", "Decompressing Ovrin... ", "Booting the kernel.", "tk: PASS"],
         tk={"reloc": "ok"},
         checks=[relocated_with_placement, initrd_matches(), every_listed_field_checked(), more_boots([
             {"memory": "1G"},
             {"memory": "256M", "cmdline": "console=ttyS0 earlyprintk=serial seed=2"},
             {"memory": "768M", "extra_args": ["-rtc", "base=2001-02-03T04:05:06"]},
         ])],
         timeout=120, note="full-size image, KASLR on: four boots, at least two places, every field checked"),
    # No initrd: QEMU's loader puts it at the top of RAM, which on this little
    # memory lies inside the image's init_size.
    Case("full-size-smallest-memory", image=FULL_SIZE, memory=FULL_SIZE_SMALLEST_MEMORY,
         cmdline="console=ttyS0 earlyprintk=serial",
         serial=[KASLR_NO_SLOT, "Booting the kernel.", "tk: PASS"],
         tk={"load": "0x1000000", "reloc": "ok"},
         checks=[e820_matches_memory(), every_listed_field_checked()],
         note=f"full-size image on -m {FULL_SIZE_SMALLEST_MEMORY}, the least it boots on (16 MiB + init_size): "
              "no room to move it"),
    Case("full-size-too-little-memory", image=FULL_SIZE, memory=FULL_SIZE_TOO_LITTLE_MEMORY,
         cmdline="console=ttyS0 earlyprintk=serial debug",
         serial=[SETUP_DEBUG] + TOO_LITTLE_MEMORY_SERIAL, screen=[s.strip() for s in TOO_LITTLE_MEMORY_SERIAL],
         absent=["early console in decompress_kernel", "tk:"], checks=[needs_ram_named()],
         exit=RUNNING, stops_in=IN_SETUP, timeout=30,
         note=f"full-size image on -m {FULL_SIZE_TOO_LITTLE_MEMORY}, one step below the least: refused with "
              "the amount, then a halt"),
    *[row for kind, image, inside, above in INITRD_INSIDE_ROWS for row in (
        Case(f"{kind}-initrd-inside-{inside.lower()}", image=image, memory=inside, initrd=f"@{INITRD_8M:#x}",
             cmdline="console=ttyS0 earlyprintk=serial", serial=INITRD_INSIDE, screen=[s.strip() for s in INITRD_INSIDE],
             absent=["early console in decompress_kernel", "tk:"], checks=[initrd_inside_named(INITRD_8M)],
             exit=RUNNING, stops_in=IN_SETUP, timeout=30,
             note=f"{kind} image on -m {inside}, 8 MiB initrd at the top of RAM inside the kernel's memory: "
                  "refused, naming both, then a halt"),
        Case(f"{kind}-initrd-above-{above.lower()}", image=image, memory=above, initrd=f"@{INITRD_8M:#x}",
             cmdline="console=ttyS0 earlyprintk=serial", serial=["Booting the kernel.", "tk: PASS"],
             checks=[initrd_matches()], timeout=60,
             note=f"{kind} image on -m {above}, one MiB more: the initrd lies above the kernel's memory, intact"))],
    Case("vga-ask-menu", cmdline="console=ttyS0 nokaslr vga=ask",
         screen=["Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"],
         keys=[("Press <ENTER> to see video modes available", ["spc"])],
         checks=[TEXT_80x25, e820_exact()], note="vga=ask: the menu prompt, then <SPACE> goes on in the current mode"),
]
