"""UEFI boots for the boot rows: FAT images made with mtools (no root, no
loop mounts), the peers that start the image from them (OVMF's boot
manager and shell, GRUB for EFI, systemd-boot), OVMF with Secure Boot
enforced, and the peers each kind of row needs.

Loaders (the row's loader=):
  esp           the image as \\EFI\\BOOT\\BOOTX64.EFI: OVMF's boot manager starts
                it as removable media, with no load options
  efi-shell     the image as \\ovrin.efi, started by OVMF's shell from
                \\startup.nsh as "fs0:\\ovrin.efi <cmdline>"; the row's initrd
                is \\initrd.img. loader_args "claim=NAME:BYTES" makes the
                directory entry of NAME claim BYTES, more than its clusters hold
  grub-efi      GRUB for EFI (grub-efi-amd64-bin) as BOOTX64.EFI, its config
                built in: loader_args "linux" (GRUB's own page, the 64-bit
                entry) or "linuxefi" (the 64-bit hand-over entry)
  systemd-boot  systemd-bootx64.efi as BOOTX64.EFI with one type 1 entry
                (linux, initrd, options = the row's cmdline)
  secure-boot   the image on an ESP for OVMF with Secure Boot enforced:
                loader_args "signed" (sbsign with the test key pair that ships
                with ovmf), "tampered" (signed, then one byte of its code
                changed) or "unsigned"; sbverify's verdicts go to result.notes
                (sbverify-list, sbverify-cert; sbverify-tampered on the changed file)

OVMF's -kernel/-append/-initrd needs no loader of its own: the "kernel"
loader with firmware="ovmf".

Firmware (the row's firmware=): "ovmf" (bootcase's), and "ovmf-secboot":
the Secure Boot build with the enrolled test keys, on q35 with SMM.

Python standard library only; the peers are Debian's programs, run as they
are.
"""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Union

import bootcase

# ---------------------------------------------------------------------------
# Peers: every file or program a UEFI row needs, and the Debian package that
# brings it (scripts/install-deps.sh test installs them all).
OVMF_CODE = bootcase.OVMF_CODE
OVMF_VARS = bootcase.OVMF_VARS
OVMF_CODE_SECBOOT = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_VARS_SNAKEOIL = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
GRUB_EFI_DIR = "/usr/lib/grub/x86_64-efi"
SYSTEMD_BOOT = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
E1000_ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"

PEERS: Dict[str, str] = {
    OVMF_CODE: "ovmf",
    OVMF_VARS: "ovmf",
    OVMF_CODE_SECBOOT: "ovmf",
    OVMF_VARS_SNAKEOIL: "ovmf",
    TEST_KEY: "ovmf",
    TEST_CERT: "ovmf",
    "/usr/bin/mformat": "mtools",
    "/usr/bin/mmd": "mtools",
    "/usr/bin/mcopy": "mtools",
    "/usr/bin/grub-mkimage": "grub-common",
    GRUB_EFI_DIR + "/linuxefi.mod": "grub-efi-amd64-bin",
    SYSTEMD_BOOT: "systemd-boot-efi",
    "/usr/bin/sbsign": "sbsigntool",
    "/usr/bin/sbverify": "sbsigntool",
    "/usr/bin/openssl": "openssl",
    E1000_ROM: "ipxe-qemu",
}

# What each kind of row needs, by name.
NEEDS = {
    "ovmf": [OVMF_CODE, OVMF_VARS],
    "fat": ["/usr/bin/mformat", "/usr/bin/mmd", "/usr/bin/mcopy"],
    "grub-efi": ["/usr/bin/grub-mkimage", GRUB_EFI_DIR + "/linuxefi.mod"],
    "systemd-boot": [SYSTEMD_BOOT],
    "secure-boot": [OVMF_CODE_SECBOOT, OVMF_VARS_SNAKEOIL, TEST_KEY, TEST_CERT,
                    "/usr/bin/sbsign", "/usr/bin/sbverify", "/usr/bin/openssl"],
    "e1000-rom": [E1000_ROM],
}


def peers(*kinds: str) -> List[bootcase.Peer]:
    """The peers the named kinds of row need, with their packages (for
    Case.requires)."""
    out: List[bootcase.Peer] = []
    for k in kinds:
        out += [bootcase.Peer(f, PEERS[f]) for f in NEEDS[k] if bootcase.Peer(f, PEERS[f]) not in out]
    return out


# ---------------------------------------------------------------------------
# FAT images with mtools

MiB = 1 << 20
SECTOR = 512
FatFile = Union[Path, bytes]


def _run(cmd: List[str], **kw) -> subprocess.CompletedProcess:
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    out = subprocess.run(cmd, capture_output=True, env=env, **kw)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({out.returncode}): "
                           + (out.stderr or b"").decode(errors="replace").strip())
    return out


def make_fat(image: Path, files: Dict[str, FatFile]) -> Path:
    """A FAT16 image holding files (path on the volume, "/"-separated -> a file
    or bytes), made with mformat/mmd/mcopy. At least 32 MiB, so that mformat
    chooses FAT16 and OVMF's FAT driver serves it."""
    payload = sum(len(v) if isinstance(v, bytes) else Path(v).stat().st_size for v in files.values())
    size = max(32 * MiB, (payload + payload // 8 + 4 * MiB + MiB - 1) // MiB * MiB)
    if image.exists():
        image.unlink()
    _run(["mformat", "-i", str(image), "-C", "-T", str(size // SECTOR), "-v", "OVRIN", "::"])
    made = set()
    staging = Path(tempfile.mkdtemp(prefix="fat-", dir=image.parent))
    try:
        for name, src in files.items():
            parts = name.strip("/").split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                if d not in made:
                    _run(["mmd", "-i", str(image), "::/" + d])
                    made.add(d)
            if isinstance(src, bytes):
                tmp = staging / parts[-1]
                tmp.write_bytes(src)
                src = tmp
            _run(["mcopy", "-i", str(image), str(src), "::/" + "/".join(parts)])
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return image


def short_name(name: str) -> bytes:
    """The 11-byte 8.3 directory name of a plain file name (upper case)."""
    base, _, ext = name.upper().partition(".")
    if not (1 <= len(base) <= 8 and len(ext) <= 3):
        raise ValueError(f"{name!r} has no plain 8.3 name")
    return base.ljust(8).encode() + ext.ljust(3).encode()


def claim_size(image: Path, name: str, claimed: int) -> int:
    """Rewrites the root-directory entry of name (FAT16) so that it claims
    `claimed` bytes; returns what its cluster chain holds (clusters x cluster
    size). The chain itself is left as it is."""
    with open(image, "r+b") as f:
        boot = f.read(SECTOR)
        bps, spc = struct.unpack_from("<HB", boot, 11)
        reserved, nfats, root_entries = struct.unpack_from("<HBH", boot, 14)
        fat_sectors = struct.unpack_from("<H", boot, 22)[0]
        if fat_sectors == 0:
            raise ValueError(f"{image}: not FAT16 (no fixed root directory)")
        root = (reserved + nfats * fat_sectors) * bps
        f.seek(root)
        entries = f.read(root_entries * 32)
        want = short_name(name)
        for i in range(root_entries):
            e = entries[i * 32:(i + 1) * 32]
            if e[:11] == want:
                size = struct.unpack_from("<I", e, 28)[0]
                cluster = bps * spc
                holds = (size + cluster - 1) // cluster * cluster
                if claimed <= holds:
                    raise ValueError(f"claim {claimed:#x} is within the {holds:#x} bytes of {name}'s clusters")
                f.seek(root + i * 32 + 28)
                f.write(struct.pack("<I", claimed))
                return holds
    raise ValueError(f"{image}: no root-directory entry {want!r}")


def esp_drive(image: Path) -> List[str]:
    return ["-drive", f"format=raw,file={image},snapshot=on"]


def options(ctx: bootcase.Context) -> Dict[str, str]:
    """loader_args as words: "a=b c" -> {"a": "b", "c": ""}."""
    out = {}
    for w in (ctx.case.loader_args or "").split():
        k, _, v = w.partition("=")
        out[k] = v
    return out


# ---------------------------------------------------------------------------
# Loaders

BOOTX64 = "EFI/BOOT/BOOTX64.EFI"
IMAGE_ON_ESP = "ovrin.efi"
INITRD_ON_ESP = "initrd.img"


@bootcase.register_loader("esp")
def _loader_esp(ctx: bootcase.Context) -> List[str]:
    """The image as the removable-media boot file; no command line, no initrd."""
    if ctx.case.cmdline is not None or ctx.case.initrd is not None:
        raise ValueError("loader esp: the boot manager passes no options; use efi-shell or kernel")
    return esp_drive(make_fat(ctx.workdir / "esp.img", {BOOTX64: ctx.image}))


def shell_line(cmdline: Optional[str]) -> str:
    """What startup.nsh holds, and so what the shell passes as load options."""
    return f"fs0:\\{IMAGE_ON_ESP}" + (f" {cmdline}" if cmdline else "")


@bootcase.register_loader("efi-shell")
def _loader_efi_shell(ctx: bootcase.Context) -> List[str]:
    """OVMF's shell runs startup.nsh (after its countdown: no boot file on the
    volume, so the boot manager falls through to the shell)."""
    files: Dict[str, FatFile] = {IMAGE_ON_ESP: ctx.image,
                                 "startup.nsh": (shell_line(ctx.case.cmdline) + "\r\n").encode()}
    rd = bootcase.initrd_file(ctx)
    if rd is not None:
        files[INITRD_ON_ESP] = rd
    esp = make_fat(ctx.workdir / "esp.img", files)
    claim = options(ctx).get("claim")
    if claim:
        name, _, size = claim.partition(":")
        holds = claim_size(esp, name, int(size, 0))
        ctx.notes["claim"] = f"{name} claims {int(size, 0):#x} bytes, its clusters hold {holds:#x}"
    return esp_drive(esp)


GRUB_MODULES = ["fat", "part_msdos", "part_gpt", "normal", "linux", "linuxefi", "echo", "halt", "test",
                "efi_gop", "efi_uga", "video", "video_fb"]


def grub_config(command: str, cmdline: Optional[str], initrd: bool) -> str:
    initrd_command = "initrdefi" if command == "linuxefi" else "initrd"
    lines = ["set timeout=0",
             "set gfxpayload=keep",
             f'echo "grub: {command} /{IMAGE_ON_ESP}"',
             f"{command} /{IMAGE_ON_ESP} {cmdline or ''}".rstrip()]
    if initrd:
        lines.append(f"{initrd_command} /{INITRD_ON_ESP}")
    lines += ["boot", 'echo "grub: boot failed"', "halt"]
    return "\n".join(lines) + "\n"


@bootcase.register_loader("grub-efi")
def _loader_grub_efi(ctx: bootcase.Context) -> List[str]:
    """GRUB for EFI with its configuration built into the image (grub-mkimage):
    loader_args "linux" or "linuxefi"."""
    command = (ctx.case.loader_args or "linux").strip()
    if command not in ("linux", "linuxefi"):
        raise ValueError(f"loader grub-efi: loader_args {command!r} is not linux or linuxefi")
    rd = bootcase.initrd_file(ctx)
    cfg = ctx.workdir / "grub-early.cfg"
    cfg.write_text(grub_config(command, ctx.case.cmdline, rd is not None))
    grub = ctx.workdir / "grubx64.efi"
    _run(["grub-mkimage", "-O", "x86_64-efi", "-d", GRUB_EFI_DIR, "-p", "/", "-c", str(cfg),
          "-o", str(grub)] + GRUB_MODULES)
    files: Dict[str, FatFile] = {BOOTX64: grub, IMAGE_ON_ESP: ctx.image}
    if rd is not None:
        files[INITRD_ON_ESP] = rd
    return esp_drive(make_fat(ctx.workdir / "esp.img", files))


def systemd_boot_entry(cmdline: Optional[str], initrd: bool) -> str:
    lines = ["title Ovrin", f"linux /{IMAGE_ON_ESP}"]
    if initrd:
        lines.append(f"initrd /{INITRD_ON_ESP}")
    if cmdline:
        lines.append(f"options {cmdline}")
    return "\n".join(lines) + "\n"


@bootcase.register_loader("systemd-boot")
def _loader_systemd_boot(ctx: bootcase.Context) -> List[str]:
    """systemd-boot with one type 1 entry, chosen at once (timeout 0)."""
    rd = bootcase.initrd_file(ctx)
    files: Dict[str, FatFile] = {
        BOOTX64: Path(SYSTEMD_BOOT),
        "loader/loader.conf": b"default ovrin.conf\ntimeout 0\n",
        "loader/entries/ovrin.conf": systemd_boot_entry(ctx.case.cmdline, rd is not None).encode(),
        IMAGE_ON_ESP: ctx.image,
    }
    if rd is not None:
        files[INITRD_ON_ESP] = rd
    return esp_drive(make_fat(ctx.workdir / "esp.img", files))


# Secure Boot: the image signed with the test key pair that ships with ovmf.
TEST_KEY_PASSPHRASE = b"snakeoil"


def sign_image(image: Path, out: Path, workdir: Path) -> None:
    """sbsign with the test key. The key is encrypted: openssl decrypts it,
    reading the passphrase from a pipe (never a file or a command line), into
    a file only we can read, which is removed at once."""
    keydir = Path(tempfile.mkdtemp(prefix="key-", dir=workdir))  # mode 0700
    key = keydir / "key.pem"
    try:
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.close(fd)
        _run(["openssl", "pkey", "-in", TEST_KEY, "-passin", "stdin", "-out", str(key)],
             input=TEST_KEY_PASSPHRASE + b"\n")
        _run(["sbsign", "--key", str(key), "--cert", TEST_CERT, "--output", str(out), str(image)])
    finally:
        shutil.rmtree(keydir, ignore_errors=True)


def pe_entry_offset(data: bytes) -> int:
    """File offset of the PE entry point (RVAs equal file offsets in our image)."""
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    return struct.unpack_from("<I", data, pe + 24 + 16)[0]


def sbverify(signed: Path) -> Dict[str, str]:
    """sbverify --list and --cert against the test certificate: exit status and output."""
    notes = {}
    for what, args in (("list", ["--list"]), ("cert", ["--cert", TEST_CERT])):
        out = subprocess.run(["sbverify"] + args + [str(signed)], capture_output=True, text=True)
        notes[f"sbverify-{what}"] = f"{out.returncode}\n{out.stdout}{out.stderr}"
    return notes


@bootcase.register_loader("secure-boot")
def _loader_secure_boot(ctx: bootcase.Context) -> List[str]:
    kind = (ctx.case.loader_args or "").strip()
    if kind not in ("signed", "tampered", "unsigned"):
        raise ValueError(f"loader secure-boot: loader_args {kind!r} is not signed, tampered or unsigned")
    boot_file = ctx.workdir / "boot.efi"
    if kind == "unsigned":
        shutil.copyfile(ctx.image, boot_file)
    else:
        sign_image(ctx.image, boot_file, ctx.workdir)
        ctx.notes.update(sbverify(boot_file))
        if kind == "tampered":
            data = bytearray(boot_file.read_bytes())
            at = pe_entry_offset(bytes(data))
            data[at] ^= 0xff
            boot_file.write_bytes(bytes(data))
            ctx.notes["tampered"] = f"byte {at:#x} (the entry point's first) inverted"
            ctx.notes["sbverify-tampered"] = sbverify(boot_file)["sbverify-cert"]
    return ["-drive", f"format=raw,file={make_fat(ctx.workdir / 'esp.img', {BOOTX64: boot_file})},"
                      "if=none,id=esp,snapshot=on",
            "-device", "ide-hd,drive=esp"]


@bootcase.register_firmware("ovmf-secboot")
def _firmware_ovmf_secboot(case: bootcase.Case, workdir: Path) -> List[str]:
    """OVMF built for Secure Boot with the test keys enrolled (PK, KEK, db):
    q35 with SMM, the variable store in a secure flash."""
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE_SECBOOT}",
            "-drive", f"if=pflash,format=raw,unit=1,snapshot=on,file={OVMF_VARS_SNAKEOIL}"]
