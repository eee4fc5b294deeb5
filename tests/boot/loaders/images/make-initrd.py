#!/usr/bin/env python3
"""Writes the initrd the boot tests pass: SIZE bytes of a fixed pseudo-random
sequence (so that a corrupted or misplaced initrd changes its CRC-32), and
prints the CRC-32 that the test kernel should report.

    make-initrd.py OUT [SIZE]
"""
import pathlib
import sys
import zlib

# The same bytes as the harness's generated initrds ("@SIZE" in a row).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from bootcase import pseudo_random_bytes  # noqa: E402

def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    size = int(sys.argv[2], 0) if len(sys.argv) == 3 else 0x12345
    data = pseudo_random_bytes(size)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    print(f"0x{zlib.crc32(data):08x}")
    return 0

if __name__ == "__main__":
    sys.exit(main())
