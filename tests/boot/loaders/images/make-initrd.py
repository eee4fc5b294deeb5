#!/usr/bin/env python3
"""Writes the initrd the boot tests pass: SIZE bytes of a fixed pseudo-random
sequence (so that a corrupted or misplaced initrd changes its CRC-32), and
prints the CRC-32 that the test kernel should report.

    make-initrd.py OUT [SIZE]
"""
import sys
import zlib

def initrd_bytes(size: int) -> bytes:
    out = bytearray(size)
    x = 0x2545F491
    for i in range(size):
        # xorshift32
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)

def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    size = int(sys.argv[2], 0) if len(sys.argv) == 3 else 0x12345
    data = initrd_bytes(size)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    print(f"0x{zlib.crc32(data):08x}")
    return 0

if __name__ == "__main__":
    sys.exit(main())
