"""The setup program refuses to go on (QEMU's -kernel loader over SeaBIOS):
a file whose header claims too few setup sectors, and processors with long
mode that lack a required feature. Each refusal prints its message and
halts; nothing of the protected-mode part runs."""
from bootcase import RUNNING, Case
from images import loader  # noqa: F401  (registers the "damaged" loader)

SERIAL = "earlyprintk=serial,ttyS0,115200"
FEATURES_MISSING = "This kernel requires the following features not present on the CPU:\n"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\n"
# QEMU puts the setup segment at 0x1000 (linear 0x10000); the setup program
# is 32 sectors, its first two all that the missing-signature path uses.
SETUP_BASE = 0x10000
IN_SETUP = (SETUP_BASE, SETUP_BASE + 0x4000)
IN_FIRST_SECTORS = (SETUP_BASE, SETUP_BASE + 0x400)
# Its first byte is the bell, which the BIOS sounds and does not print.
NO_SIGNATURE = "No setup signature found..."


def screen_line(text):
    """One line of the text screen is exactly text (from its first column)."""
    def check(result, case):
        if text in result.screen.splitlines():
            return None
        near = [line for line in result.screen.splitlines() if text in line]
        return f"screen: no line that is exactly {text!r} (lines with it: {near!r})"
    return check


def serial_silent(result, case):
    return f"serial: expected nothing, got {result.serial[:200]!r}" if result.serial else None


def cpu_row(name, cpu, names, note):
    """The list line, the missing features' names in word order (each with
    a blank after it), the line end, then the refusal: on COM1 and on the
    BIOS screen."""
    return Case(name, cpu=cpu, cmdline=SERIAL,
                serial=[FEATURES_MISSING + names + "\n" + UNABLE],
                screen=[FEATURES_MISSING.rstrip("\n"), names.rstrip(), UNABLE.rstrip("\n")],
                absent=["early console in decompress_kernel", "tk:"],
                exit=RUNNING, stops_in=IN_SETUP, timeout=30, note=note)


CASES = [
    # QEMU loads only the 5 sectors the header claims: the signature at
    # 0x3df8 is missing. The message goes out before the serial console is
    # set up, so only the BIOS screen shows it.
    Case("setup-sects-too-few", loader="damaged", loader_args="setup-sects-4", cmdline=SERIAL,
         screen=[NO_SIGNATURE], absent=["early console", "tk:"],
         checks=[screen_line(NO_SIGNATURE), serial_silent],
         exit=RUNNING, stops_in=IN_FIRST_SECTORS, timeout=30,
         note="setup_sects 4: the setup program finds no signature and halts"),
    # qemu64 says AuthenticAMD: with only SSE2 missing the setup tries the
    # AMD enabling step first, which cannot help under TCG.
    cpu_row("cpu-without-sse2", "qemu64,-sse2", "sse2 ",
            note="AMD without SSE2: enabling step tried, sse2 still missing"),
    cpu_row("cpu-without-cmov-sse2", "qemu64,-cmov,-sse2", "cmov sse2 ",
            note="CMOV and SSE2 missing: both named, no enabling step"),
    cpu_row("cpu-without-fxsr-sse", "qemu64,-fxsr,-sse,-sse2", "fxsr sse sse2 ",
            note="three features of word 0 missing: named in bit order"),
    # Leaf 0's maximum above 0xffff: the setup reads no leaf 1, so only the
    # FPU probe's bit of word 0 is known (the 32-bit entry's own check reads
    # leaf 1 anyway: loaders_decompressor.tl-cpu-max-leaf-above-ffff).
    cpu_row("cpu-max-leaf-above-ffff", "qemu64,level=0x10000", "msr pae cx8 cmov fxsr sse sse2 ",
            note="CPUID leaf 0 says 0x10000: leaf 1 unread, word 0 all missing but the FPU"),
]
