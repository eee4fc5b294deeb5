"""A damaged payload, booted through QEMU's -kernel loader (the setup
program, the 32-bit entry, the decompressor): each fault a file can carry
stops the decompressor with its own message and a halted processor, and
the kernel never runs. The copies are derived from ovrin.img at boot time
(tests/boot/images/derive.py, which also rewrites the file's CRC-32)."""
from bootcase import RUNNING, Case
from cases.loaders_common import image_memory
from images import loader  # noqa: F401  (registers the "damaged" loader)

EARLY = "early console in decompress_kernel\n"
UNPACKING = "\nDecompressing Ovrin... "
PARSING = "Parsing ELF... "
RELOCATING = "Performing relocations... "
HALTED = "\n\n -- System halted"
# The decompressor runs from the image's copy above the default address
# 16 MiB, inside the init_size bytes the header asks for there.
KERNEL_PHYS = 0x1000000


def stops(message):
    """What the decompressor shows on a fatal error."""
    return "\n\n" + message + HALTED


def kept_default_address(result):
    """The randomiser may pick the default address (one slot in ~500 on
    1 GiB); then nothing is relocated and the kernel runs: boot again."""
    return RELOCATING not in result.serial and result.tk.status is not None


def row(name, kind, serial, absent=(), **kw):
    return Case(name, loader="damaged", loader_args=kind, cmdline="earlyprintk=serial",
                serial=[EARLY, UNPACKING] + serial, absent=["tk:"] + list(absent),
                exit=RUNNING, stops_in=image_memory(KERNEL_PHYS), timeout=30, **kw)


CASES = [
    row("not-gzip", "not-gzip", [stops("Not a gzip file")], absent=[PARSING],
        note="payload magic 1e 8b instead of 1f 8b"),
    row("corrupt-deflate", "corrupt-deflate", [stops("uncompression error")], absent=[PARSING],
        note="first deflate block of the reserved type 3"),
    row("not-elf", "not-elf", [stops("Kernel is not a valid ELF file")], absent=[PARSING],
        note="a good gzip member of text, as long as the kernel with its lists"),
    # Relocation happens only when the kernel moved, so KASLR stays on; the
    # damaged entry names virtual address 0x1000, outside for any output.
    row("reloc64-outside", "reloc64-outside",
        [PARSING, RELOCATING, stops("64-bit relocation outside of kernel!\n")],
        memory="1G", again_if=kept_default_address,
        note="a 64-bit list entry far below the kernel: refused after the 32-bit lists applied"),
]
