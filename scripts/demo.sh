#!/usr/bin/env bash
# Boots BUILD_DIR/ovrin.img (carrying the test kernel) under QEMU through
# QEMU's own boot-protocol loader over SeaBIOS, with COM1 on this terminal:
# the decompressor's messages, then the test kernel's report.
#
#   scripts/demo.sh [BUILD_DIR]     (default: build)
#   DEMO_TIMEOUT=SECONDS            how long the boot may take (default 60)
#   DEMO_APPEND="..."               the command line
#                                   (default "console=ttyS0 earlyprintk=serial")
#
# Exits 0 when the test kernel reports PASS, 1 otherwise.
set -uo pipefail
. "$(dirname "$0")/demo-verdict.sh"

build=${1:-build}
image=$build/ovrin.img
timeout_s=${DEMO_TIMEOUT:-60}
append=${DEMO_APPEND:-console=ttyS0 earlyprintk=serial}

if [ ! -f "$image" ]; then
  echo "demo: $image not found: build it first (make)" >&2
  exit 1
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "demo: qemu-system-x86_64 not found (scripts/install-deps.sh run)" >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/ovrin-demo.XXXXXX")
trap 'rm -f "$log"' EXIT

echo "demo: booting $image under QEMU (SeaBIOS, -kernel, timeout ${timeout_s}s)"
echo "demo: command line: $append"
echo "----------------------------------------------------------------------"
# COM1 to stdout (copied to the log to judge the run); stdin is not the
# guest's, so the terminal stays the user's.
timeout --foreground -k 5 "$timeout_s" \
  qemu-system-x86_64 -accel tcg -m 256M -cpu qemu64 -display none -no-reboot \
    -serial stdio -monitor none \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$image" -append "$append" </dev/null | tee "$log" | tr -d '\r'
demo_verdict demo "${PIPESTATUS[0]}" "$log" "$timeout_s"
