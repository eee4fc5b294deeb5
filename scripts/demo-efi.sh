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
pm_elf=$build/arch/x86/boot-image/decompressor/pm.elf
if [ -f "$pm_elf" ] && command -v nm >/dev/null && ! nm --defined-only "$pm_elf" | grep -qw efi_main; then
  echo "demo-efi: note: this image carries the placeholder EFI entries (no efi_main): OVMF will start it,"
  echo "demo-efi: get EFI_UNSUPPORTED back and go on to its shell; the demo then ends at its timeout"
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
status=${PIPESTATUS[0]}
echo
echo "----------------------------------------------------------------------"

case $status in
  33) echo "demo-efi: PASS: the test kernel ran and its checks held (QEMU exit 33)"; exit 0 ;;
  35) echo "demo-efi: FAIL: the test kernel ran and reported: $(grep -a 'tk: FAIL' "$log" | tail -1 | tr -d '\r')" ;;
  124|137) echo "demo-efi: FAIL: no result within ${timeout_s}s (the boot stopped or hangs; see the messages above)" ;;
  0)  echo "demo-efi: FAIL: the machine reset or powered off before the test kernel reported (QEMU exit 0)" ;;
  *)  echo "demo-efi: FAIL: QEMU exited with status $status" ;;
esac
exit 1
