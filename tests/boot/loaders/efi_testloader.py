"""Our EFI test loader (loaders/efiloader, built as boot-loaders/efiloader.efi)
booting ovrin.img under the firmware's shell.

The loader and the image go on a FAT drive that QEMU builds from a
directory; startup.nsh runs the loader with the row's loader_args as its
options and, after "--", the row's command line as the image's. Rows use
firmware="ovmf"."""
from __future__ import annotations

import shutil
from typing import List

import bootcase

EFI_TEST_LOADER = "boot-loaders/efiloader.efi"


@bootcase.register_loader("efiloader")
def _loader_efiloader(ctx: bootcase.Context) -> List[str]:
    esp = ctx.workdir / "esp"
    esp.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ctx.path(ctx.case.loader_file or EFI_TEST_LOADER), esp / "efiloader.efi")
    shutil.copyfile(ctx.image, esp / "ovrin.img")
    words = ["fs0:\\efiloader.efi"]
    if ctx.case.loader_args:
        words.append(ctx.case.loader_args)
    if ctx.case.cmdline is not None:
        words += ["--", ctx.case.cmdline]
    (esp / "startup.nsh").write_text(" ".join(words) + "\r\n")
    return ["-drive", f"format=raw,file=fat:rw:{esp}"]
