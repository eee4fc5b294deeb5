"""Real boot loaders from Debian in front of ovrin.img, on CD images that
tests/boot/loaders/images/make-boot-iso.sh builds into BUILD/boot-loaders (CMake
target ovrin_loader_images): GRUB 2 `linux` (the 32-bit entry with GRUB's own
boot-parameters page), GRUB 2 `linux16` and ISOLINUX (the setup program)."""
from bootcase import Case, e820_matches_memory, initrd_matches, tk_cmdline
from cases.loaders_common import FULL_SIZE, INITRD_FILE, boot_messages, every_listed_field_checked, kaslr_using

# Baked into the images: OVRIN_LOADER_ISO_CMDLINE in tests/boot/loaders/CMakeLists.txt.
ISO_CMDLINE = "earlyprintk=serial,ttyS0,115200 ovrin.peer=1"
# Both loaders put the kernel's path in front of the command line.
SEEN_CMDLINE = "BOOT_IMAGE=/ovrin.img " + ISO_CMDLINE
PASS = {"status": "PASS", "reloc": "ok", "sentinel": "0x0"}


def row(name, iso, serial=(), cmdline=SEEN_CMDLINE, checks=(), **kw):
    path = f"boot-loaders/{iso}"
    return Case(name, loader="cdrom", loader_file=path, initrd=INITRD_FILE, skip_unless=[path, INITRD_FILE],
                serial=list(serial) + boot_messages(kaslr_using("RDTSC")), tk=dict(PASS),
                checks=[tk_cmdline(cmdline), initrd_matches(), e820_matches_memory(), *checks], **kw)


CASES = [
    row("grub-linux", "grub-linux.iso", serial=["grub: linux /ovrin.img"],
        note="GRUB 2 linux + initrd: the 32-bit entry"),
    row("grub-linux16", "grub-linux16.iso", serial=["grub: linux16 /ovrin.img"],
        note="GRUB 2 linux16 + initrd16: the setup program"),
    row("isolinux", "isolinux.iso", cmdline=SEEN_CMDLINE + " initrd=/initrd.bin",
        note="ISOLINUX LINUX with initrd=: the setup program"),
    # The same loaders with the full-size image (KIND-large.iso carries it as /ovrin.img).
    row("grub-linux-full-size", "grub-linux-large.iso", serial=["grub: linux /ovrin.img"], image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, GRUB 2 linux + initrd"),
    row("grub-linux16-full-size", "grub-linux16-large.iso", serial=["grub: linux16 /ovrin.img"], image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, GRUB 2 linux16 + initrd16"),
    row("isolinux-full-size", "isolinux-large.iso", cmdline=SEEN_CMDLINE + " initrd=/initrd.bin", image=FULL_SIZE,
        checks=[every_listed_field_checked()], note="full-size image, ISOLINUX LINUX with initrd="),
]
