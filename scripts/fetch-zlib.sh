#!/usr/bin/env bash
# Fetch Debian's zlib source package into DEST (default: build/_deps/zlib).
# The decompressor links this zlib, compiled with its own freestanding flags.
# Uses a project-local sources list and private apt state and cache folders,
# so the system's apt configuration and lists are left untouched.
set -euo pipefail
dest=${1:-build/_deps/zlib}
if [ -f "$dest/inflate.c" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
echo "fetch-zlib: downloading Debian's zlib source package"
apt-get "${apt_opts[@]}" -qq update
(cd "$work/dl" && apt-get "${apt_opts[@]}" -qq source --download-only zlib >/dev/null)
# Unpack with Debian's patches applied.
dsc=$(ls "$work"/dl/zlib_*.dsc | head -n 1)
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/src" "$dest"
echo "fetch-zlib: zlib source in $dest"
