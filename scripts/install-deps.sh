#!/usr/bin/env bash
# Install the Debian packages a step needs, when they are missing.
#   install-deps.sh build   compilers, CMake, GoogleTest, zlib headers, dpkg-dev
#   install-deps.sh run     build + QEMU with SeaBIOS
#   install-deps.sh uefi    run + OVMF (make demo-efi)
#   install-deps.sh fuzz    build + clang with its libFuzzer and sanitizer runtimes
#   install-deps.sh test    run + fuzz + every firmware, loader and tool the boot tests use
#                           (the UEFI rows' peers: tests/boot/loaders/efi.py, PEERS)
set -euo pipefail
what=${1:-build}
build_pkgs=(g++ make cmake binutils libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
            dpkg-dev python3 debian-archive-keyring ca-certificates gzip)
run_pkgs=(qemu-system-x86 seabios ipxe-qemu qemu-system-data)
uefi_pkgs=(ovmf)
fuzz_pkgs=(clang libclang-rt-14-dev)
test_pkgs=(ovmf grub-pc-bin grub-efi-amd64-bin grub-common mtools xorriso dosfstools
           syslinux syslinux-common isolinux sbsigntool openssl systemd-boot-efi)
pkgs=("${build_pkgs[@]}")
case "$what" in
  build) ;;
  run)  pkgs+=("${run_pkgs[@]}") ;;
  uefi) pkgs+=("${run_pkgs[@]}" "${uefi_pkgs[@]}") ;;
  fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
  test) pkgs+=("${run_pkgs[@]}" "${fuzz_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "install-deps: unknown set '$what' (build, run, uefi, fuzz or test)" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}"
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
