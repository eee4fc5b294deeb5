"""Real boot loaders from Debian in front of ovrin.img, on CD images that
tests/boot/loaders/images/make-boot-iso.sh builds into BUILD/boot-loaders (CMake
target ovrin_loader_images): GRUB 2 `linux` (the 32-bit entry with GRUB's own
boot-parameters page), GRUB 2 `linux16` and ISOLINUX (the setup program)."""
from bootcase import RUNNING, Case, Peer, e820_exact, e820_matches_memory, initrd_matches, tk_cmdline
from cases.loaders_common import (FULL_SIZE, INITRD_FILE, INITRD_INSIDE, IN_CONVENTIONAL_MEMORY,
                                  TOO_LITTLE_MEMORY_SERIAL, boot_messages, every_listed_field_checked,
                                  initrd_inside_named, kaslr_using, needs_ram_named, KASLR_NO_SLOT)

# Baked into the images: OVRIN_LOADER_ISO_CMDLINE in tests/boot/loaders/CMakeLists.txt.
ISO_CMDLINE = "earlyprintk=serial,ttyS0,115200 ovrin.peer=1"
# Both loaders put the kernel's path in front of the command line.
SEEN_CMDLINE = "BOOT_IMAGE=/ovrin.img " + ISO_CMDLINE
PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0"}

# What tests/boot/loaders/images/make-boot-iso.sh builds each CD image from.
XORRISO = Peer("xorriso", "xorriso")
GRUB = (Peer("grub-mkrescue", "grub-common"), Peer("/usr/lib/grub/i386-pc/linux16.mod", "grub-pc-bin"), XORRISO)
ISOLINUX = (Peer("/usr/lib/ISOLINUX/isolinux.bin", "isolinux"),
            Peer("/usr/lib/syslinux/modules/bios/ldlinux.c32", "syslinux-common"), XORRISO)
PEERS = {"grub-linux.iso": GRUB, "grub-linux16.iso": GRUB, "isolinux.iso": ISOLINUX,
         "grub-linux-large.iso": GRUB, "grub-linux16-large.iso": GRUB, "isolinux-large.iso": ISOLINUX}


def row(name, iso, serial=(), cmdline=SEEN_CMDLINE, checks=(), **kw):
    """A randomised boot through a peer: the kernel must be seen moved, and
    the map it gets is the BIOS's, entry by entry."""
    path = f"boot-loaders/{iso}"
    return Case(name, loader="cdrom", loader_file=path, initrd=INITRD_FILE, skip_unless=[path, INITRD_FILE],
                requires=PEERS[iso], serial=list(serial) + boot_messages(kaslr_using("RDTSC")), tk=dict(PASS),
                checks=[tk_cmdline(cmdline), initrd_matches(), e820_matches_memory(), e820_exact(), *checks],
                must_move=True, **kw)


def small_memory_row(name, iso, size, serial=()):
    """The setup program, started by a peer on a machine with too little
    memory: its refusal with the amount, then a halt."""
    path = f"boot-loaders/{iso}"
    return Case(name, loader="cdrom", loader_file=path, memory=size, skip_unless=[path], requires=PEERS[iso],
                serial=list(serial) + TOO_LITTLE_MEMORY_SERIAL, absent=["early console in decompress_kernel", "tk:"],
                checks=[needs_ram_named()], exit=RUNNING, stops_in=IN_CONVENTIONAL_MEMORY, timeout=30,
                note=f"{iso} on -m {size}: too little memory, said with the amount, then a halt")


# ISOLINUX with an 8 MiB initrd (isolinux-initrd-8m.iso, -large.iso: the
# full-size image). It loads the initrd before it starts the setup program
# ("Loading /initrd.bin...ok"; at the setup program's halt on 24 MiB the 8 MiB
# at 0xfe0000 are the file's bytes) and puts it at the top of RAM, below
# SeaBIOS's 128 KiB, as QEMU's -kernel does. It lands inside the memory the
# kernel needs from 16 MiB (init_size: 0x4a000 small, 0x10d9000 full-size)
# on machines up to 24 MiB and 40 MiB (found by booting one MiB after another
# from 16 MiB and 33 MiB; at 24 MiB it lies at 0xfe0000-0x17e0000, at 40 MiB
# at 0x1fe0000-0x27e0000): there the setup program refuses, naming both. One
# MiB more and it lies above them (0x10e0000, 0x20e0000), intact; the
# randomiser then finds no slot but the target.
INITRD_8M, INITRD_8M_FILE = 0x800000, "boot-loaders/initrd-8m.bin"
ISOLINUX_LOADS_INITRD = "Loading /initrd.bin...ok"


def initrd_8m_rows(kind, iso, image, inside, above, checks=()):
    path = f"boot-loaders/{iso}"
    common = dict(loader="cdrom", loader_file=path, image=image, initrd=INITRD_8M_FILE,
                  skip_unless=[path, INITRD_8M_FILE], requires=ISOLINUX)
    return [
        Case(f"isolinux-{kind}initrd-inside-{inside.lower()}", memory=inside,
             serial=[ISOLINUX_LOADS_INITRD] + INITRD_INSIDE, absent=["early console in decompress_kernel", "tk:"],
             checks=[initrd_inside_named(INITRD_8M)], exit=RUNNING, stops_in=IN_CONVENTIONAL_MEMORY, timeout=30,
             note=f"{iso} on -m {inside}: the 8 MiB initrd at the top of RAM lies inside the kernel's memory: "
                  "refused, naming both, then a halt", **common),
        Case(f"isolinux-{kind}initrd-above-{above.lower()}", memory=above,
             serial=[ISOLINUX_LOADS_INITRD] + boot_messages(KASLR_NO_SLOT), tk={**PASS, "load": "0x1000000"},
             checks=[tk_cmdline(SEEN_CMDLINE + " initrd=/initrd.bin"), initrd_matches(), e820_exact(), *checks],
             note=f"{iso} on -m {above}, one MiB more: the initrd lies above the kernel's memory, intact", **common),
    ]


CASES = [
    row("grub-linux", "grub-linux.iso", serial=["grub: linux /ovrin.img"],
        note="GRUB 2 linux + initrd: the 32-bit entry"),
    row("grub-linux16", "grub-linux16.iso", serial=["grub: linux16 /ovrin.img"],
        note="GRUB 2 linux16 + initrd16: the setup program"),
    row("isolinux", "isolinux.iso", cmdline=SEEN_CMDLINE + " initrd=/initrd.bin",
        note="ISOLINUX LINUX with initrd=: the setup program"),
    *[small_memory_row(f"grub-linux16-{size.lower()}", "grub-linux16.iso", size, ["grub: linux16 /ovrin.img"])
      for size in ("16M", "8M")],
    *[small_memory_row(f"isolinux-{size.lower()}", "isolinux.iso", size) for size in ("16M", "8M")],
    # The same loaders with the full-size image (KIND-large.iso carries it as /ovrin.img).
    row("grub-linux-full-size", "grub-linux-large.iso", serial=["grub: linux /ovrin.img"], image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, GRUB 2 linux + initrd"),
    row("grub-linux16-full-size", "grub-linux16-large.iso", serial=["grub: linux16 /ovrin.img"], image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, GRUB 2 linux16 + initrd16"),
    row("isolinux-full-size", "isolinux-large.iso", cmdline=SEEN_CMDLINE + " initrd=/initrd.bin", image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, ISOLINUX LINUX with initrd="),
    *initrd_8m_rows("", "isolinux-initrd-8m.iso", "ovrin.img", "24M", "25M"),
    *initrd_8m_rows("full-size-", "isolinux-initrd-8m-large.iso", FULL_SIZE, "40M", "41M",
                    checks=[every_listed_field_checked()]),
]
