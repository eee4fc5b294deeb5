"""OVMF (Debian's ovmf) starting the image as a UEFI application: from the
removable-media path of a FAT volume, through QEMU's -kernel (OVMF's own
loader, with -append as the load options and -initrd as a file of its
kernel volume), and from the firmware's shell. The EFI stub builds the
boot-parameters page, loads the "initrd=" files, leaves boot services and
hands the page to the decompressor; the test kernel reports what arrived.
The failure rows end in the stub's messages and a halt."""
from bootcase import initrd_matches, tk_cmdline
from cases.efi_common import (INITRD, OPEN_FAILED, RANDOMISED, READ_FAILED, SERIAL, SHELL_KEYS, TRYING_HIGHER,
                              gop_frame_buffer, initrd_is, no_screen, pci_rom_of,
                              stub_failure_row, stub_row)
from loaders import efi as uefi

# OVMF's boot manager, starting the volume's removable-media file.
HARDDISK = 'BdsDxe: starting Boot0002 "UEFI QEMU HARDDISK QM00001 "'
# More than two 1 MiB read chunks, and not a multiple of a sector.
BIG_INITRD = "@0x280123"
# OVMF's -kernel volume holds the files "kernel", "initrd" (-initrd) and
# "cmdline" (-append and a NUL); with -initrd it appends " initrd=initrd" to
# the load options it passes.
OVMF_INITRD = " initrd=initrd"
TWO_FILES = SERIAL + " initrd=cmdline"
SHELL_LINE = SERIAL + " initrd=\\initrd.img"


def cmdline_file_then_initrd(result):
    """What "initrd=cmdline initrd=initrd" loads: the cmdline file (the -append
    text and its NUL), then the -initrd bytes, back to back."""
    return (TWO_FILES + "\0").encode() + result.initrd_bytes


CASES = [
    stub_row("esp-bootx64", loader="esp", needs=("ovmf", "fat"),
             serial=[HARDDISK, "tk: PASS"], tk={"cmdline": ""}, checks=[gop_frame_buffer()],
             note="\\EFI\\BOOT\\BOOTX64.EFI on a FAT volume (mtools): no load options, an empty command line"),
    stub_row("kernel-initrd", cmdline=SERIAL, initrd=BIG_INITRD, serial=RANDOMISED,
             checks=[tk_cmdline(SERIAL + OVMF_INITRD), initrd_matches(), gop_frame_buffer()],
             note="OVMF -kernel/-append/-initrd: the stub reads \"initrd\" from OVMF's kernel volume in 1 MiB pieces"),
    stub_row("kernel-nochunk", cmdline=SERIAL + " efi=nochunk", initrd=BIG_INITRD, serial=RANDOMISED,
             checks=[tk_cmdline(SERIAL + " efi=nochunk" + OVMF_INITRD), initrd_matches()],
             note="efi=nochunk: the same initrd read in one request"),
    stub_row("kernel-two-files", cmdline=TWO_FILES, initrd=INITRD, serial=RANDOMISED,
             checks=[tk_cmdline(TWO_FILES + OVMF_INITRD),
                     initrd_is(cmdline_file_then_initrd, "the cmdline file, then the initrd")],
             note="initrd=cmdline initrd=initrd: two files back to back in one block, in command-line order"),
    stub_row("kernel-no-vga", cmdline=SERIAL, extra_args=["-vga", "none"], serial=RANDOMISED,
             tk={"initrd": "0x0,0x0,0x0"}, checks=[no_screen()],
             note="-vga none: no GOP, no UGA, screen_info all zero; no initrd"),
    stub_row("kernel-option-rom", cmdline=SERIAL, needs=("ovmf", "e1000-rom"), serial=RANDOMISED,
             extra_args=["-device", f"e1000,romfile={uefi.E1000_ROM}"],
             checks=[pci_rom_of(0x8086, 0x100E, uefi.E1000_ROM)],
             note="an e1000 with iPXE's ROM: a PCI ROM record (setup_data type 3) with its ids and bytes"),
    stub_failure_row("kernel-missing-initrd", cmdline=SERIAL + " initrd=nosuchfile",
                     serial=[OPEN_FAILED + "nosuchfile\n", TRYING_HIGHER, OPEN_FAILED + "nosuchfile\n"],
                     note="initrd= names no file: the message, the second attempt, the same message, halt"),
    stub_row("shell-startup-nsh", loader="efi-shell", needs=("ovmf", "fat"), cmdline=SHELL_LINE, initrd=INITRD,
             serial=RANDOMISED, checks=[tk_cmdline(uefi.shell_line(SHELL_LINE)), initrd_matches()],
             keys=SHELL_KEYS, timeout=90,
             note="OVMF's shell runs the image from startup.nsh; initrd=\\initrd.img from the same volume"),
    stub_failure_row("shell-read-error", loader="efi-shell", needs=("ovmf", "fat"), cmdline=SHELL_LINE,
                     initrd=INITRD, loader_args="claim=initrd.img:0x200000",
                     serial=[READ_FAILED, TRYING_HIGHER, READ_FAILED], keys=SHELL_KEYS, timeout=90,
                     note="initrd.img's directory entry claims 2 MiB, its clusters hold 74 KiB: a read error"),
]
