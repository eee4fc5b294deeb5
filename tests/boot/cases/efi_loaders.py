"""UEFI boot loaders from Debian in front of the image, on a FAT volume
under OVMF: GRUB for EFI with `linux` (GRUB fills its own page, leaves boot
services itself and enters the 64-bit entry: no EFI stub involved) and with
`linuxefi` (the 64-bit hand-over entry), and systemd-boot with a type 1
entry (the PE entry, with `initrd=` in the load options it builds)."""
from bootcase import Case, e820_matches_memory, initrd_matches, tk_cmdline
from cases.efi_common import (INITRD, PASS, RANDOMISED, SERIAL, cmdline_ends_with, efi_report, kept_clear,
                              stub_row)
from loaders import efi as uefi

OPTIONS = SERIAL + " ovrin.peer=efi"


def screen_is_efi(result, case):
    isvga = result.tk.screen().get("isvga")
    return None if isvga == 0x70 else f"screen: isVGA {isvga!r}, expected 0x70 (an EFI frame buffer)"


CASES = [
    Case("grub-linux", loader="grub-efi", loader_args="linux", firmware="ovmf", cmdline=OPTIONS, initrd=INITRD,
         serial=["grub: linux /ovrin.efi"] + RANDOMISED, tk=dict(PASS), must_move=True,
         checks=[tk_cmdline("BOOT_IMAGE=/ovrin.efi " + OPTIONS), initrd_matches(), efi_report(),
                 e820_matches_memory(slack=16 << 20), kept_clear(), screen_is_efi],
         requires=uefi.peers("ovmf", "fat", "grub-efi"),
         note="GRUB for EFI, linux + initrd: GRUB's own page, the 64-bit entry after ExitBootServices"),
    stub_row("grub-linuxefi", loader="grub-efi", loader_args="linuxefi", needs=("ovmf", "fat", "grub-efi"),
             cmdline=OPTIONS, initrd=INITRD, serial=["grub: linuxefi /ovrin.efi"] + RANDOMISED,
             checks=[cmdline_ends_with(OPTIONS), initrd_matches()],
             note="GRUB for EFI, linuxefi + initrdefi: the 64-bit hand-over entry with GRUB's page"),
    stub_row("systemd-boot", loader="systemd-boot", needs=("ovmf", "fat", "systemd-boot"),
             cmdline=OPTIONS, initrd=INITRD, serial=RANDOMISED,
             checks=[tk_cmdline("initrd=\\initrd.img " + OPTIONS), initrd_matches()],
             note="systemd-boot, type 1 entry (linux, initrd, options): initrd=\\initrd.img ahead of the options"),
]
