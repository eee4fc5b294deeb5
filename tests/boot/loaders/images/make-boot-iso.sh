#!/usr/bin/env bash
# Builds a bootable CD image that puts a real boot loader in front of
# ovrin.img, from Debian's installed GRUB and ISOLINUX files; nothing is
# downloaded.
#
#   make-boot-iso.sh [--if-installed] KIND OUT.iso IMAGE INITRD "COMMAND LINE"
#
#   --if-installed  when a program or file the kind needs is missing, say so
#                   (with the Debian package to install) and exit 0 without
#                   writing OUT.iso; without it, that is an error (status 1)
#
#   KIND  grub-linux    GRUB 2 (BIOS) `linux` + `initrd`: the 32-bit entry
#         grub-linux16  GRUB 2 (BIOS) `linux16` + `initrd16`: the setup program
#         isolinux      ISOLINUX LINUX with initrd=: the setup program
#
# Every loader talks on COM1 (115200 baud) too, so its errors reach the log.
# If the kernel cannot be started the loader powers the machine off (GRUB) or
# stops at its prompt (ISOLINUX), never boots something else.
set -euo pipefail

if_installed=0
if [ "${1:-}" = --if-installed ]; then
  if_installed=1
  shift
fi
if [ $# -ne 5 ]; then
  echo "usage: $0 [--if-installed] grub-linux|grub-linux16|isolinux OUT.iso IMAGE INITRD 'COMMAND LINE'" >&2
  exit 2
fi
kind=$1 out=$2 image=$3 initrd=$4 cmdline=$5

for f in "$image" "$initrd"; do
  [ -f "$f" ] || { echo "$0: $f: no such file" >&2; exit 1; }
done

# need PROGRAM-or-/PATH PACKAGE: what the kind is built from.
need() {
  if case "$1" in /*) [ -e "$1" ] ;; *) command -v "$1" >/dev/null ;; esac; then
    return 0
  fi
  if [ "$if_installed" = 1 ]; then
    rm -f "$out"
    echo "$(basename "$0"): $1 missing: $(basename "$out") not built (install the Debian package $2, or run scripts/install-deps.sh test)" >&2
    exit 0
  fi
  echo "$0: $1 missing (install the Debian package $2, or run scripts/install-deps.sh test)" >&2
  exit 1
}
case "$kind" in
  grub-linux|grub-linux16)
    need grub-mkrescue grub-common
    need xorriso xorriso
    need /usr/lib/grub/i386-pc/linux16.mod grub-pc-bin
    ;;
  isolinux)
    need xorriso xorriso
    need /usr/lib/ISOLINUX/isolinux.bin isolinux
    need /usr/lib/syslinux/modules/bios/ldlinux.c32 syslinux-common
    ;;
esac
rm -f "$out"

stage=$(mktemp -d "${out}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$image" "$stage/ovrin.img"
cp "$initrd" "$stage/initrd.bin"

case "$kind" in
  grub-linux|grub-linux16)
    grubdir=/usr/lib/grub/i386-pc
    suffix=; [ "$kind" = grub-linux16 ] && suffix=16
    mkdir -p "$stage/boot/grub"
    cat > "$stage/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=0
set default=0
set gfxpayload=text
menuentry "ovrin" {
  echo "grub: linux$suffix /ovrin.img"
  linux$suffix /ovrin.img $cmdline
  initrd$suffix /initrd.bin
  boot
  echo "grub: boot failed"
  halt
}
CFG
    grub-mkrescue -d "$grubdir" -o "$out.tmp" \
      --install-modules="linux linux16 serial iso9660 biosdisk normal echo halt test configfile" \
      --fonts= --locales= --themes= "$stage" >"$stage.log" 2>&1 \
      || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
    rm -f "$stage.log"
    ;;
  isolinux)
    isolinux=/usr/lib/ISOLINUX/isolinux.bin
    ldlinux=/usr/lib/syslinux/modules/bios/ldlinux.c32
    mkdir -p "$stage/isolinux"
    cp "$isolinux" "$ldlinux" "$stage/isolinux/"
    cat > "$stage/isolinux/isolinux.cfg" <<CFG
SERIAL 0 115200
DEFAULT ovrin
PROMPT 0
TIMEOUT 0
LABEL ovrin
  LINUX /ovrin.img
  APPEND $cmdline initrd=/initrd.bin
CFG
    xorriso -as mkisofs -quiet -R -J -o "$out.tmp" \
      -b isolinux/isolinux.bin -c isolinux/boot.cat \
      -no-emul-boot -boot-load-size 4 -boot-info-table "$stage"
    ;;
  *)
    echo "$0: unknown kind '$kind' (grub-linux, grub-linux16, isolinux)" >&2
    exit 2
    ;;
esac
mv "$out.tmp" "$out"
