"""The image booted as a plain boot sector: its first sector's stub prints
the refusal through the BIOS and waits for a key; nothing else runs."""
from bootcase import Case, RUNNING

REFUSAL = ["Use a boot loader.", "Remove disk and press any key to reboot..."]

CASES = [
    Case("raw-disk-seabios", loader="disk", screen=REFUSAL, exit=RUNNING, timeout=30,
         note="ovrin.img as a raw hard disk under SeaBIOS"),
]
