#!/usr/bin/env python3
"""Damaged copies of ovrin.img for the boot rows that show how the image
stops on a bad file.

    derive.py KIND IN.img OUT.img     write one (KIND: see DAMAGE)
    derive.py --list                  the kinds, one per line

Each kind changes one thing and keeps the rest of the file as it is: the
header, both programs and the payload's place and length. Kinds that
replace the payload write one whole gzip member (the builder's header,
the deflate stream, the trailer) into the payload's bytes and zeros after
it; the decompressor reads only up to the end of the deflate stream. Every
copy gets its trailing CRC-32 rewritten, so the file's framing still holds
and only the damage is wrong.

Python standard library only.
"""

from __future__ import annotations

import struct
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Tuple

SETUP_SECTS = 0x1f1
PAYLOAD_OFFSET = 0x248      # from the start of the protected-mode part
PAYLOAD_LENGTH = 0x24c
GZIP_HEADER_SIZE = 10
CRC_SIZE = 4

# A 64-bit list entry that names the link-time virtual address 0x1000: far
# below the kernel's top 2 GiB, so wherever the kernel is placed, the field
# lies about 2 GiB past the output and the entry must be refused.
FAR_OUTSIDE_ENTRY = 0x00001000

NOT_ELF_TEXT = b"This payload inflates cleanly but holds no ELF file.\n"


class DeriveError(Exception):
    pass


@dataclass
class Image:
    data: bytearray

    @property
    def setup_sects(self) -> int:
        return self.data[SETUP_SECTS] or 4

    @property
    def pm_start(self) -> int:
        return (self.setup_sects + 1) * 512

    @property
    def payload_range(self) -> Tuple[int, int]:
        off, length = struct.unpack_from("<II", self.data, PAYLOAD_OFFSET)
        start = self.pm_start + off
        if length < GZIP_HEADER_SIZE + 8 or start + length + CRC_SIZE > len(self.data):
            raise DeriveError(f"payload at {start:#x} (+{length:#x}) does not lie inside the file")
        return start, start + length

    def payload(self) -> bytes:
        start, end = self.payload_range
        return bytes(self.data[start:end])

    def replace_payload(self, header: bytes, data: bytes) -> None:
        """One whole gzip member of data, then zeros, in the payload's
        bytes: the given 10-byte header, the deflate stream at maximum
        compression and the trailer (CRC-32, ISIZE) right after the stream.
        Changed data can compress a few bytes worse than the builder's
        stream (memory level 8), so the shortest of zlib's memory levels is
        taken."""
        start, end = self.payload_range
        streams = []
        for mem_level in range(1, 10):
            c = zlib.compressobj(9, zlib.DEFLATED, -15, mem_level)
            streams.append(c.compress(data) + c.flush())
        member = (header[:GZIP_HEADER_SIZE] + min(streams, key=len)
                  + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))
        if len(member) > end - start:
            raise DeriveError(f"new gzip member of {len(member):#x} bytes does not fit the payload's "
                              f"{end - start:#x}")
        self.data[start:end] = member + bytes(end - start - len(member))

    def seal(self) -> None:
        """The trailing CRC-32: reflected 0xEDB88320, preset all ones, no
        final complement, so that over the whole file the register ends at 0."""
        body = bytes(self.data[:-CRC_SIZE])
        self.data[-CRC_SIZE:] = struct.pack("<I", zlib.crc32(body) ^ 0xFFFFFFFF)


def inflate_member(member: bytes) -> bytes:
    if member[:3] != b"\x1f\x8b\x08" or member[3] != 0:
        raise DeriveError("the payload is not a plain gzip member (magic, method 8, no flags)")
    d = zlib.decompressobj(-15)
    out = d.decompress(member[GZIP_HEADER_SIZE:])
    if not d.eof:
        raise DeriveError("the payload's deflate stream does not end inside it")
    return out


def relocation_lists(payload: bytes) -> Dict[str, Tuple[int, int]]:
    """(first, end) byte offsets of each list's entries in the inflated
    payload, read from its end down: 32-bit, inverse 32-bit, 64-bit."""
    lists = {}
    end = len(payload)
    for name in ("32", "inverse", "64"):
        pos = end
        while True:
            if pos < 4:
                raise DeriveError(f"relocation list {name} has no terminator")
            (word,) = struct.unpack_from("<I", payload, pos - 4)
            if word == 0:
                break
            pos -= 4
        lists[name] = (pos, end)
        end = pos - 4   # below its terminator
    return lists


# ---------------------------------------------------------------------------
# The kinds of damage

def break_gzip_magic(img: Image) -> None:
    start, _ = img.payload_range
    img.data[start] ^= 0x01     # 0x1f -> 0x1e


def reserved_block_type(img: Image) -> None:
    """The first deflate block claims type 3, which RFC 1951 reserves: the
    inflater stops at its first bits."""
    start, _ = img.payload_range
    if img.data[start + 3] != 0:
        raise DeriveError("gzip header with flags: the deflate stream does not start at byte 10")
    img.data[start + GZIP_HEADER_SIZE] |= 0x06


def not_elf(img: Image) -> None:
    """Text instead of the kernel, exactly as long as the kernel with its
    lists: the decompressor refuses a stream that ends short of that length
    before it looks at the ELF header."""
    member = img.payload()
    length = len(inflate_member(member))
    text = NOT_ELF_TEXT * (length // len(NOT_ELF_TEXT) + 1)
    img.replace_payload(member, text[:length])


def reloc64_outside(img: Image) -> None:
    """The kernel and its lists with the 64-bit list's first entry (the one
    the decompressor reads first, just below the inverse list's terminator)
    naming FAR_OUTSIDE_ENTRY. The 32-bit and inverse lists stay valid."""
    member = img.payload()
    payload = bytearray(inflate_member(member))
    first, end = relocation_lists(payload)["64"]
    if first == end:
        raise DeriveError("the kernel has no 64-bit relocations to damage")
    struct.pack_into("<I", payload, end - 4, FAR_OUTSIDE_ENTRY)
    img.replace_payload(member, bytes(payload))


def setup_sects_4(img: Image) -> None:
    """The header claims 4 setup sectors: a loader then loads the setup
    program without its signature."""
    img.data[SETUP_SECTS] = 4


DAMAGE: Dict[str, Callable[[Image], None]] = {
    "not-gzip": break_gzip_magic,
    "corrupt-deflate": reserved_block_type,
    "not-elf": not_elf,
    "reloc64-outside": reloc64_outside,
    "setup-sects-4": setup_sects_4,
}


def derive(kind: str, src: Path, dst: Path) -> Path:
    if kind not in DAMAGE:
        raise DeriveError(f"unknown kind {kind!r} (known: {', '.join(DAMAGE)})")
    img = Image(bytearray(src.read_bytes()))
    DAMAGE[kind](img)
    img.seal()
    tmp = dst.with_name(dst.name + ".tmp")
    tmp.write_bytes(img.data)
    tmp.replace(dst)
    return dst


def main(argv: List[str]) -> int:
    if argv == ["--list"]:
        print("\n".join(DAMAGE))
        return 0
    if len(argv) != 3:
        print("usage: derive.py KIND IN.img OUT.img | --list", file=sys.stderr)
        return 2
    try:
        derive(argv[0], Path(argv[1]), Path(argv[2]))
    except (DeriveError, OSError) as e:
        print(f"derive.py: {argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
