#!/usr/bin/env bash
# Boots BUILD_DIR/ovrin.img (carrying the test kernel) as a UEFI application
# under QEMU with OVMF, through OVMF's own -kernel loader (the -append text
# is the image's load options, an -initrd file is named to it as
# "initrd=initrd"), with COM1 on this terminal: the firmware's messages, the
# EFI stub's and the decompressor's, then the test kernel's report.
#
#   scripts/demo-efi.sh [BUILD_DIR]  (default: build)
#   DEMO_TIMEOUT=SECONDS             how long the boot may take (default 90)
#   DEMO_APPEND="..."                the command line
#                                    (default "earlyprintk=serial,ttyS0,115200")
#   DEMO_INITRD=FILE                 an initrd (default: none)
#   DEMO_MEMORY=SIZE                 QEMU -m (default 256M)
#
# Exits 0 when the test kernel reports PASS, 1 otherwise.
set -uo pipefail
. "$(dirname "$0")/demo-verdict.sh"

build=${1:-build}
image=$build/ovrin.img
timeout_s=${DEMO_TIMEOUT:-90}
append=${DEMO_APPEND:-earlyprintk=serial,ttyS0,115200}
initrd=${DEMO_INITRD:-}
memory=${DEMO_MEMORY:-256M}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd

if [ ! -f "$image" ]; then
  echo "demo-efi: $image not found: build it first (make)" >&2
  exit 1
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "demo-efi: qemu-system-x86_64 not found (scripts/install-deps.sh uefi)" >&2
  exit 1
fi
for f in "$ovmf_code" "$ovmf_vars"; do
  [ -f "$f" ] || { echo "demo-efi: $f not found (package ovmf: scripts/install-deps.sh uefi)" >&2; exit 1; }
done
if [ -n "$initrd" ] && [ ! -f "$initrd" ]; then
  echo "demo-efi: DEMO_INITRD=$initrd: no such file" >&2
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/ovrin-demo-efi.XXXXXX")
trap 'rm -f "$log"' EXIT

args=(-kernel "$image" -append "$append")
[ -n "$initrd" ] && args+=(-initrd "$initrd")

echo "demo-efi: booting $image under QEMU (OVMF, -kernel, $memory, timeout ${timeout_s}s)"
echo "demo-efi: command line: $append${initrd:+ (and initrd=initrd for $initrd)}"
echo "----------------------------------------------------------------------"
# The firmware's variable store is opened as a snapshot: nothing is written
# back. Its terminal control sequences are dropped so that they do not clear
# or recolour this terminal.
timeout --foreground -k 5 "$timeout_s" \
  qemu-system-x86_64 -accel tcg -m "$memory" -cpu qemu64 -display none -no-reboot -nic none \
    -serial stdio -monitor none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,snapshot=on,file="$ovmf_vars" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "${args[@]}" </dev/null | tee "$log" | tr -d '\r' | sed -u 's/\x1b\[[0-9;=?]*[A-Za-z]//g'
demo_verdict demo-efi "${PIPESTATUS[0]}" "$log" "$timeout_s"
