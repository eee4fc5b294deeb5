"""Secure Boot: OVMF built for it with Debian's test keys enrolled
(OVMF_CODE_4M.secboot.fd, OVMF_VARS_4M.snakeoil.fd; q35 with SMM) boots the
image signed with sbsign and the matching test key, and refuses the same
file with one byte of its code changed, and the unsigned image. This shows
that the PE face hashes as the signing tools and the firmware expect."""
from bootcase import FIRMWARE_REFUSES, RUNNING, Case
from cases.efi_common import notes_say, stub_row
from loaders import efi as uefi

NEEDS = ("secure-boot", "fat")
DISK = '"UEFI QEMU HARDDISK QM00011 " from PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x5,0xFFFF,0x0)'
STARTING = "BdsDxe: starting Boot0001 " + DISK
SIGNER = "/C=US/ST=Colorado/L=Fort Collins/O=SnakeOil"
SIGNED_CHECKS = [notes_say("sbverify-list", contains=["signature 1", "image signature issuers:", SIGNER]),
                 notes_say("sbverify-cert", contains=["Signature verification OK"])]


def refused(name, kind, note, checks=()):
    return Case(name, loader="secure-boot", loader_args=kind, firmware="ovmf-secboot", checks=list(checks),
                serial=["BdsDxe: loading Boot0001 " + DISK,
                        "BdsDxe: failed to load Boot0001 " + DISK + ": Access Denied"],
                absent=[STARTING, "tk:"], exit=RUNNING, stops_in=FIRMWARE_REFUSES, timeout=60,
                requires=uefi.peers(*NEEDS), note=note)


CASES = [
    stub_row("signed", loader="secure-boot", loader_args="signed", firmware="ovmf-secboot", needs=NEEDS,
             serial=[STARTING, "tk: PASS"], checks=SIGNED_CHECKS,
             note="signed with the test key: verified, started, boots"),
    refused("tampered", "tampered",
            checks=[notes_say("sbverify-tampered", status=1, contains=["Signature verification failed"])],
            note="signed, then the entry point's first byte changed: sbverify and the firmware refuse it"),
    refused("unsigned", "unsigned", note="no signature: Access Denied"),
]
