"""The decompressor road: our Multiboot test loader (tests/boot/loaders)
fills its own boot-parameters page and enters the image at boot32_entry or,
after its own switch to long mode, at boot64_entry. Each row names the
loader's options; see tests/boot/loaders/testloader/options.h."""
import re

from bootcase import EXIT_FAIL, EXIT_PASS, RUNNING, Case, e820_matches_memory, initrd_matches, tk_cmdline
from cases.loaders_common import (AS_LINKED, BOOTING, EARLY, FULL_SIZE, INITRD, KASLR_FLAG, KASLR_NO_SLOT, KASLR_OFF,
                                  KEEP_SEGMENTS, RELOCATING, SERIAL, TEST_LOADER, boot_messages, e820_above_4g,
                                  e820_exact, every_listed_field_checked, flags, image_memory, kaslr_using,
                                  image_extent, kernel_avoids, load_between, more_boots)

MiB, GiB = 1 << 20, 1 << 30
NOKASLR = SERIAL + " nokaslr"
PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0", "loader": "0xff"}


def row(name, loader_args, cmdline=SERIAL, tk=None, checks=(), bios_map=True, **kw):
    """A test-loader boot; rows that end in the kernel's report also expect
    PASS and the loader's memory map (SeaBIOS's, which it passes on, unless
    bios_map is False) entry by entry."""
    reports = kw.get("exit", EXIT_PASS) != RUNNING
    report = PASS if reports else {}
    return Case(name, loader="multiboot", loader_file=TEST_LOADER, loader_args=loader_args, cmdline=cmdline,
                tk={**report, **(tk or {})}, checks=([e820_exact()] if reports and bios_map else []) + list(checks),
                skip_unless=[TEST_LOADER], **kw)


# The randomiser must keep the kernel off setup_data records, the initrd and
# the command line. On a 128 MiB machine they are put at the start of every
# 2 MiB slot from 18 MiB to 126 MiB but three, so a kernel placed without
# regard to them would almost surely land on one (and the report would show
# the damage); the kernel is small (init_size well below 2 MiB).
SLOTS = range(18 * MiB, 128 * MiB, 2 * MiB)
FREE_SLOTS = (40 * MiB, 64 * MiB, 100 * MiB)
IN_SLOT = 0x10000
HIGH_INITRD, HIGH_CMDLINE = 20 * MiB + IN_SLOT, 22 * MiB + IN_SLOT
SETUP_DATA_LEN = 0x30  # the loader's records: 16-byte header + 48 bytes


def high_places(free_slots):
    """The setup_data addresses (one per slot but the free ones, the initrd's
    and the command line's), the loader options that put everything there,
    and the records the kernel must then report."""
    setup_data = [s + IN_SLOT for s in SLOTS if s not in free_slots and s + IN_SLOT not in
                  (HIGH_INITRD, HIGH_CMDLINE)]
    places = " ".join(["setupdata=" + ":".join(hex(a) for a in setup_data),
                       f"initrd_at={HIGH_INITRD:#x}", f"cmdline_at={HIGH_CMDLINE:#x}"])
    records = [f"{0x7e57 + i:#x},{SETUP_DATA_LEN:#x}" for i in range(len(setup_data))]
    return setup_data, places, records


HIGH_SETUP_DATA, HIGH_PLACES, SETUP_DATA_RECORDS = high_places(FREE_SLOTS)


# The randomiser must keep the kernel off the page tables it runs on. Entered
# at boot64_entry, those are the loader's: pagetables= puts them inside the
# randomiser's range. On a 48 MiB machine the candidates are 16 MiB to 46 MiB;
# one table in each 2 MiB slot from 18 MiB to 36 MiB leaves six free, so
# without the avoidance most boots would write the kernel over a table.
TABLE, TABLES = 0x1000, 10  # the loader's tables: PML4, pointer table, 8 directories
TABLE_SLOTS = range(18 * MiB, 38 * MiB, 2 * MiB)
SCATTERED_TABLES = [s + IN_SLOT for s in TABLE_SLOTS]
# All of them in one block at 64 MiB (+ IN_SLOT) on the 128 MiB machine of
# tl-kaslr-avoids, with setup_data records in every other slot but 40 MiB:
# the kernel may go to 16 or 40 MiB, and without the avoidance to 64 MiB too.
BLOCK_TABLES = 64 * MiB + IN_SLOT
_, BLOCK_PLACES, BLOCK_RECORDS = high_places((40 * MiB, 64 * MiB))
SEEDS = [{"cmdline": SERIAL + f" seed={n}"} for n in range(2, 7)] + [
    {"extra_args": ["-rtc", "base=2001-02-03T04:05:06"]}]


# A loader that breaks the page's promises about setup_data: the records
# of tl-kaslr-avoids with the last one pointing back at the first, or a head
# pointer at the top of the address space. The randomiser's walk is bounded
# and stops where no record can be; the boot goes on, randomised, past what
# it found. The test kernel, which follows 64 records, then reports the
# chain as endless or unmapped.
TOP_OF_ADDRESS_SPACE = 0xfffffffffffffff0


def records_intact(records):
    """tk: setup_data starts with these records, in order (a loop repeats them)."""
    def check(values):
        return None if values[:len(records)] == list(records) else "the records are not intact"
    return check


# boot32_entry's halt, in the image loaded at 16 MiB.
IN_BOOT32 = (0x1000000, 0x1000200)


def full_size(name, loader_args, target=16 * MiB, note=""):
    """The full-size image through the test loader, randomised with an
    initrd; boot32_entry shows its target in the page, boot64_entry does not."""
    return row(name, loader_args, image=FULL_SIZE, initrd=INITRD, serial=boot_messages(kaslr_using("RDTSC")),
               tk={"load": load_between(target, 256 * MiB),
                   "target": hex(target) if loader_args.startswith("entry=32") else "0x0"},
               checks=[initrd_matches(), e820_matches_memory(), every_listed_field_checked()], must_move=target,
               note=note)


# ram_short=N: the loader's map ends usable RAM N bytes before the image's
# target + init_size (QEMU has more). Ending exactly there is enough; ending
# inside the last page is not, and both entries halt before they write.
RAM_ENDS = "ldr: usable RAM ends at 0x"
IN_BOOT64_BODY = (0x10002a0, 0x1000390)


def ram_ends_short(short, target=16 * MiB):
    """The loader's line names target + init_size - short."""
    def check(result, case):
        m = re.search(r"ldr: usable RAM ends at (0x[0-9a-f]+)", result.serial)
        want = target + image_extent(result, case.image) - short
        if not m or int(m.group(1), 16) != want:
            return f"serial: want the map's usable RAM to end at {want:#x}, got {m and m.group(1)!r}"
        return None
    return check


def ram_short_row(entry, short):
    name = f"tl-ram-ends-{'at-work-area-end' if short == 0 else f'{short:#x}-short'}-entry{entry}"
    if short == 0:
        return row(name, f"entry={entry} ram_short=0", cmdline=NOKASLR, bios_map=False,
                   serial=[RAM_ENDS] + boot_messages(KASLR_OFF), tk={"load": "0x1000000"},
                   checks=[ram_ends_short(0)],
                   note=f"boot{entry}_entry, usable RAM ending exactly at target + init_size: enough")
    return row(name, f"entry={entry} ram_short={short:#x}", cmdline=NOKASLR,
               serial=[RAM_ENDS, f"ldr: entering boot{entry}_entry at {16 * MiB + (0 if entry == 32 else 0x200):#x}\n"],
               checks=[ram_ends_short(short)], exit=RUNNING, stops_in=IN_BOOT32 if entry == 32 else IN_BOOT64_BODY,
               timeout=30, note=f"boot{entry}_entry, usable RAM ending {short:#x} bytes short of target + init_size: "
                                "halts before it writes")


def load_in(*addresses):
    def check(values):
        return None if values and int(values[-1], 16) in addresses else \
            f"want one of {', '.join(hex(a) for a in addresses)}"
    return check


CASES = [
    row("tl-default", "entry=32", initrd=INITRD,
        serial=boot_messages(kaslr_using("RDTSC")),
        tk={"loadflags": flags(KASLR_FLAG), "load": load_between(16 * MiB, 1 * GiB)},
        checks=[e820_matches_memory(), initrd_matches(), tk_cmdline(SERIAL)], must_move=True,
        note="boot32_entry, randomised, with initrd"),
    row("tl-nokaslr", "entry=32", cmdline=NOKASLR,
        serial=boot_messages(KASLR_OFF), absent=[RELOCATING, "No relocation needed"],
        tk={"load": "0x1000000", "loadflags": flags(clear_bits=KASLR_FLAG)},
        note="nokaslr: the kernel stays at the target, nothing relocated"),
    row("tl-kaslr-seeds", "entry=32", memory="1G",
        serial=[EARLY, kaslr_using("RDTSC"), BOOTING],
        tk={"load": load_between(16 * MiB, 1 * GiB)},
        checks=[more_boots([
            {"memory": "768M"},
            {"memory": "2G", "cmdline": SERIAL + " seed=2"},
            {"memory": "1G", "extra_args": ["-rtc", "base=2001-02-03T04:05:06"]},
            {"memory": "512M", "cmdline": SERIAL + " a longer command line moves the hash"},
        ])],
        timeout=150, note="five boots, varied RAM, command line, clock: at least two addresses, relocations verified"),
    row("tl-entry64", "entry=64", initrd=INITRD,
        serial=boot_messages(kaslr_using("RDTSC")),
        tk={"load": load_between(16 * MiB, 1 * GiB)}, checks=[initrd_matches()], must_move=True,
        note="boot64_entry after the loader's own switch to long mode"),
    row("tl-entry64-low-load", "entry=64 load=0x100000", cmdline=NOKASLR,
        serial=boot_messages(KASLR_OFF), tk={"load": "0x1000000"},
        note="boot64_entry loaded at 1 MiB: target raised to 16 MiB"),
    row("tl-entry64-above-4g", "entry=64 load=0x140000000", memory="6G",
        serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING], tk={"load": "0x140000000", **AS_LINKED},
        note="boot64_entry loaded at 5 GiB (xloadflags bit 1): target there, no slot below 1 GiB"),
    row("tl-entry64-above-4g-unaligned", "entry=64 load=0x140000001", memory="6G",
        serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING], tk={"load": "0x140200000", **AS_LINKED},
        note="loaded at 5 GiB + 1: the 64-bit rounding gives 5 GiB + 2 MiB"),
    row("tl-low-load", "entry=32 load=0x100000", cmdline=NOKASLR,
        serial=boot_messages(KASLR_OFF), absent=[RELOCATING], tk={"load": "0x1000000"},
        note="loaded at 1 MiB (code32_start): target raised to 16 MiB"),
    row("tl-unaligned-load", "entry=32 load=0x1000001", cmdline=NOKASLR,
        serial=boot_messages(KASLR_OFF), absent=[RELOCATING], tk={"load": "0x1200000"},
        note="loaded at 16 MiB + 1: target rounded up to 18 MiB, kernel not relocated"),
    row("tl-unaligned-load-kaslr", "entry=32 load=0x1234567",
        serial=boot_messages(kaslr_using("RDTSC")), tk={"load": load_between(0x1400000, 1 * GiB)},
        must_move=0x1400000, note="odd load address, randomised: output at or above the rounded target"),
    row("tl-align-4k", "entry=32 load=0x1001000 align=0x1000", cmdline=NOKASLR,
        serial=[KASLR_OFF, "\n\nDestination address inappropriately aligned\n\n -- System halted"],
        absent=["Decompressing"], exit=RUNNING, stops_in=image_memory(0x1001000),
        note="kernel_alignment 4 KiB: a target off the 2 MiB grid stops the decompressor"),
    row("tl-keepseg", "entry=32 keepseg", initrd=INITRD,
        serial=["ldr: entering boot32_entry at 0x1000000 keeping segments\n"] + boot_messages(kaslr_using("RDTSC")),
        tk={"loadflags": flags(KEEP_SEGMENTS | KASLR_FLAG)}, checks=[initrd_matches()], must_move=True,
        note="keep segments: selector 0x18 is not present, so loading it would fault"),
    row("tl-sentinel", "entry=32 sentinel", initrd=INITRD, cmdline=SERIAL + " after-scrub",
        serial=["ldr: sentinel 0xff and stray bytes left in the page\n"] + boot_messages(kaslr_using("RDTSC")),
        checks=[initrd_matches(), tk_cmdline(SERIAL + " after-scrub"), e820_matches_memory()], must_move=True,
        note="sentinel 0xff, stray ext_* and kbd bytes: scrubbed before anything reads them"),
    row("tl-setupdata", "entry=32 setupdata", cmdline=NOKASLR,
        serial=boot_messages(KASLR_OFF), tk={"setup_data": SETUP_DATA_RECORDS[:2]},
        note="two setup_data records chained by the loader reach the kernel"),
    row("tl-kaslr-avoids", f"entry=32 {HIGH_PLACES}", memory="128M", initrd=INITRD,
        cmdline=SERIAL + " kept-intact",
        serial=boot_messages(kaslr_using("RDTSC")),
        tk={"setup_data": SETUP_DATA_RECORDS, "load": load_in(16 * MiB, *FREE_SLOTS)},
        checks=[initrd_matches(), tk_cmdline(SERIAL + " kept-intact"),
                kernel_avoids([(a, 16 + SETUP_DATA_LEN) for a in HIGH_SETUP_DATA]
                              + [(HIGH_INITRD, 0x12345), (HIGH_CMDLINE, 64)])], must_move=True,
        note="setup_data, initrd and command line inside the randomiser's range stay intact"),
    row("tl-entry64-tables-kaslr", "entry=64 pagetables=" + ":".join(hex(a) for a in SCATTERED_TABLES),
        memory="48M", initrd=INITRD,
        serial=["ldr: page tables at " + " ".join(hex(a) for a in SCATTERED_TABLES) + "\n"]
        + boot_messages(kaslr_using("RDTSC")),
        tk={"load": load_between(16 * MiB, 48 * MiB)},
        checks=[initrd_matches(), kernel_avoids([(a, TABLE) for a in SCATTERED_TABLES]), more_boots(SEEDS[:4])],
        timeout=120, note="five boots, the loader's ten page tables in ten of the sixteen slots: never overwritten"),
    row("tl-entry64-tables-64m", f"entry=64 pagetables={BLOCK_TABLES:#x} {BLOCK_PLACES}", memory="128M",
        initrd=INITRD, serial=boot_messages(kaslr_using("RDTSC")),
        tk={"setup_data": BLOCK_RECORDS, "load": load_in(16 * MiB, 40 * MiB)},
        checks=[initrd_matches(), kernel_avoids([(BLOCK_TABLES, TABLES * TABLE)]), more_boots(SEEDS, distinct=None)],
        timeout=120, note="seven boots, the page tables in one block at 64 MiB, otherwise a free slot: never chosen"),
    row("tl-setupdata-loop", f"entry=32 {HIGH_PLACES} setupdata_loop", memory="128M", initrd=INITRD,
        cmdline=SERIAL + " kept-intact",
        serial=[f"ldr: and back to {HIGH_SETUP_DATA[0]:#x}\n"] + boot_messages(kaslr_using("RDTSC")),
        exit=EXIT_FAIL,
        tk={"status": "FAIL setup_data chain does not end", "setup_data": records_intact(SETUP_DATA_RECORDS),
            "load": load_in(16 * MiB, *FREE_SLOTS)},
        checks=[initrd_matches(), tk_cmdline(SERIAL + " kept-intact"),
                kernel_avoids([(a, 16 + SETUP_DATA_LEN) for a in HIGH_SETUP_DATA])], must_move=True,
        note="a setup_data chain that loops back to its first record: walked a bounded number of times, avoided"),
    *[row(f"tl-setupdata-top-entry{entry}", f"entry={entry} setupdata_head={TOP_OF_ADDRESS_SPACE:#x}",
          serial=[f"ldr: setup_data points at {TOP_OF_ADDRESS_SPACE:#x} with no record there\n"]
          + boot_messages(kaslr_using("RDTSC")),
          exit=EXIT_FAIL, tk={"status": "FAIL setup_data unmapped"}, must_move=True,
          note=f"boot{entry}_entry with setup_data at the top of the address space: no record read there")
      for entry in (32, 64)],
    row("tl-entry64-tables-unmapped", "entry=64 unmap_low pagetables=0x100000", initrd=INITRD,
        serial=["ldr: page tables at 0x100000 ", "ldr: the first 2 MiB are not mapped\n"]
        + boot_messages(kaslr_using("RDTSC")),
        tk={"load": load_between(16 * MiB, 1 * GiB)}, checks=[initrd_matches()], must_move=True,
        note="the loader's tables below the target, in the 2 MiB it left unmapped: never read, boot randomised"),
    # A 16 MiB machine, the image loaded at 2 MiB: its target (16 MiB) and
    # init_size lie beyond the memory the loader's map shows. The entries have
    # no console: they halt before they write there.
    row("tl-memory-16m-entry32", "entry=32 load=0x200000", memory="16M",
        serial=["ldr: entering boot32_entry at 0x200000\n"], exit=RUNNING, stops_in=(0x200000, 0x200200),
        timeout=30, note="too little memory by the map: boot32_entry halts before it builds its page tables"),
    row("tl-memory-16m-entry64", "entry=64 load=0x200000", memory="16M",
        serial=["ldr: entering boot64_entry at 0x200200\n"], exit=RUNNING, stops_in=(0x2002a0, 0x200390),
        timeout=30, note="too little memory by the map: boot64_body halts before it copies the image"),
    *[ram_short_row(entry, short) for entry in (32, 64) for short in (0, 0x800)],
    # Loaded at 2.75 GiB with kernel_alignment 2 GiB, the target rounds up to
    # 4 GiB, which boot32_entry's 32 bits cannot hold: it halts rather than
    # wrap to 0 (then 16 MiB) while the 64-bit body takes 4 GiB.
    row("tl-entry32-target-4g", "entry=32 load=0xb0000000 align=0x80000000", memory="6G",
        serial=["ldr: entering boot32_entry at 0xb0000000\n"], exit=RUNNING, stops_in=(0xb0000000, 0xb0000200),
        timeout=30, note="boot32_entry whose target would be 4 GiB: halts, no wrap"),
    row("tl-mem-128m", "entry=32", memory="128M", initrd=INITRD,
        serial=boot_messages(kaslr_using("RDTSC")),
        tk={"load": load_between(16 * MiB, 128 * MiB)}, checks=[e820_matches_memory(), initrd_matches()],
        must_move=True, note="128 MiB of RAM"),
    row("tl-mem-4g", "entry=32", memory="4G", initrd=INITRD,
        serial=boot_messages(kaslr_using("RDTSC")),
        tk={"load": load_between(16 * MiB, 1 * GiB)},
        checks=[e820_matches_memory(), e820_above_4g(), initrd_matches()], must_move=True,
        note="4 GiB of RAM: e820 reaches above 4 GiB, the kernel stays below 1 GiB"),
    row("tl-load-3g", "entry=32 load=0xc0000000", memory="3500M",
        serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING], tk={"load": "0xc0000000"},
        note="loaded at 3 GiB: no 16 MiB floor, no slot below 1 GiB above it"),
    row("tl-cpu-rdrand", "entry=32", cpu="max",
        serial=boot_messages(kaslr_using("RDRAND", "RDTSC")), must_move=True,
        note="a CPU with RDRAND and a time-stamp counter"),
    row("tl-cpu-no-tsc", "entry=32", cpu="qemu64,-tsc",
        serial=boot_messages(kaslr_using("i8254")), must_move=True,
        note="no RDRAND, no time-stamp counter: the i8254 timer gives the entropy"),
    # The full-size image: both entries, loaded low, unaligned and above 4 GiB,
    # randomised; the kernel checks every listed field, the references into
    # and out of its per-processor segment and its zero-initialised memory.
    full_size("tl-full-size", "entry=32", note="full-size image, boot32_entry at 16 MiB, randomised"),
    full_size("tl-full-size-low", "entry=32 load=0x100000",
              note="full-size image, boot32_entry loaded at 1 MiB: target 16 MiB, randomised"),
    full_size("tl-full-size-unaligned", "entry=32 load=0x1234567", target=0x1400000,
              note="full-size image, boot32_entry at 16 MiB + 0x234567: target 20 MiB, randomised"),
    full_size("tl-full-size-entry64", "entry=64", note="full-size image, boot64_entry at 16 MiB, randomised"),
    full_size("tl-full-size-entry64-low", "entry=64 load=0x100000",
              note="full-size image, boot64_entry loaded at 1 MiB: target 16 MiB, randomised"),
    full_size("tl-full-size-entry64-unaligned", "entry=64 load=0x1234567", target=0x1400000,
              note="full-size image, boot64_entry at 16 MiB + 0x234567: target 20 MiB, randomised"),
    row("tl-full-size-entry64-above-4g", "entry=64 load=0x140000001", image=FULL_SIZE, memory="6G",
        serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING], tk={"load": "0x140200000", **AS_LINKED},
        checks=[every_listed_field_checked()],
        note="full-size image at 5 GiB + 1: target 5 GiB + 2 MiB, no slot below 1 GiB, as linked"),
    row("tl-full-size-entry64-below-gigabyte", "entry=64 load=0x17fe00000", image=FULL_SIZE, memory="8G",
        serial=boot_messages(KASLR_NO_SLOT), absent=[RELOCATING], tk={"load": "0x17fe00000", **AS_LINKED},
        checks=[every_listed_field_checked()],
        note="full-size image at 6 GiB - 2 MiB: the kernel runs on across a gigabyte boundary above 4 GiB"),
    # The 32-bit entry's processor check on an emulated processor: its MSR
    # steps (host tests: tests/unit/entry) must not fault on one.
    row("tl-cpu-max-leaf-above-ffff", "entry=32", cpu="qemu64,level=0x10000",
        serial=boot_messages(kaslr_using("i8254")), must_move=True,
        note="leaf 0 says 0x10000: boot32_entry's check reads leaf 1 and passes; the decompressor reads none"),
    row("tl-cpu-intel-xd-step", "entry=32", cpu="qemu64,vendor=GenuineIntel,family=6,model=13",
        serial=boot_messages(kaslr_using("RDTSC")), must_move=True,
        note="Intel family 6 model 13: the XD-disable step reads IA32_MISC_ENABLE, and the boot goes on"),
    row("tl-cpu-amd-without-sse2", "entry=32", cpu="qemu64,-sse2", exit=RUNNING, timeout=30,
        serial=["ldr: entering boot32_entry at 0x1000000\n"], stops_in=IN_BOOT32,
        note="AMD without SSE2: HWCR's SSE bit cleared once, SSE2 still missing, boot32_entry halts"),
    row("tl-cpu-no-long-mode", "entry=32", cpu="qemu32", exit=RUNNING, timeout=30,
        serial=["ldr: entering boot32_entry at 0x1000000\n"], stops_in=IN_BOOT32,
        note="no long mode: boot32_entry halts silently"),
]
