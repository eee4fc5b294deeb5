"""The randomiser on the EFI path, with little memory: OVMF -kernel on
128 MiB, an initrd of 4 MiB, a different command line in every row (it goes
into the hash). Wherever the kernel lands it must leave the EFI memory map,
the initrd and the firmware's page tables (those in CR3 at the hand-over)
intact: the test kernel checks all three itself (tk: overlap), and the
initrd's CRC-32 shows it unharmed. One row per seed so that they run in
parallel."""
from bootcase import initrd_matches
from cases.efi_common import RANDOMISED, SERIAL, stub_row
from cases.loaders_common import KASLR_FLAG, flags, load_between

MiB = 1 << 20
# OVMF's page tables on 128 MiB are about 4 MiB in a few places; a
# randomiser that ignored them hit them in about one boot of twenty here.
SEEDS = range(1, 13)
INITRD_4M = "boot-loaders/initrd-4m.bin"

CASES = [
    stub_row(f"seed-{n}", cmdline=f"{SERIAL} seed={n}", initrd=INITRD_4M, memory="128M", serial=RANDOMISED,
             tk={"loadflags": flags(KASLR_FLAG), "load": load_between(16 * MiB, 128 * MiB)},
             checks=[initrd_matches()], files=[INITRD_4M],
             note=f"128 MiB, seed {n}: the kernel clear of map, initrd and page tables")
    for n in SEEDS
]
