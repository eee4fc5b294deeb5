"""The image booted as a plain boot sector: its first sector's stub prints
the refusal through the BIOS and waits for a key; nothing else runs."""
from bootcase import Case, RUNNING

REFUSAL = ["Use a boot loader.", "Remove disk and press any key to reboot..."]
# The stub waits for its key through the BIOS, which halts in its own
# segment until a key comes.
IN_BIOS = (0xf0000, 0x100000)

CASES = [
    Case("raw-disk-seabios", loader="disk", screen=REFUSAL, exit=RUNNING, stops_in=IN_BIOS, timeout=30,
         note="ovrin.img as a raw hard disk under SeaBIOS"),
    # A key makes the stub call the BIOS bootstrap (INT 19h), which boots the
    # same disk again: the refusal shows a second time.
    Case("raw-disk-key-reboots", loader="disk", keys=[(REFUSAL[1], ["ret"])],
         screen=REFUSAL + ["Booting from Hard Disk..."] + REFUSAL, exit=RUNNING, stops_in=IN_BIOS, timeout=30,
         note="a key after the refusal: the BIOS boots the disk again"),
]
