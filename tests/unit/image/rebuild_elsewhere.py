#!/usr/bin/env python3
"""The image's bytes come from its sources and settings, not from the machine.

    rebuild_elsewhere.py --source SRC --zlib ZLIB_SOURCES [--keep]

1. Copies the source tree twice into fresh folders (other paths of other
   lengths, files written in opposite orders), configures each through the
   Makefile and builds the image (target ovrin_image) in each, under
   another umask, locale and time zone but the same SOURCE_DATE_EPOCH,
   OVRIN_BUILD_USER and OVRIN_BUILD_HOST, and compares the two images byte
   for byte.
2. In the first copy, through the Makefile's KERNEL=: another kernel that
   keeps the placement rule gives an image that carries it; a kernel that
   breaks the rule is refused with the builder's message and leaves no
   image; KERNEL= empty gives the test kernel's image again, the same bytes
   as in step 1.

ZLIB_SOURCES is a fetched copy of zlib's sources (a build's _deps/zlib);
each copy's build takes it instead of fetching its own.
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from image_checks import boot_part  # noqa: E402

SETTINGS = {"SOURCE_DATE_EPOCH": "1700000000", "OVRIN_BUILD_USER": "ovrin",
            "OVRIN_BUILD_HOST": "reproducible.example"}
JOBS = "2"  # each of the two builds; they run side by side


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def source_files(src):
    """The tree as a checkout holds it: git's tracked and unignored files
    when it is a git work tree, else everything outside build folders."""
    r = subprocess.run(["git", "-C", str(src), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                       capture_output=True)
    if r.returncode == 0:
        names = [n for n in r.stdout.decode().split("\0") if n]
    else:
        names = []
        for top, dirs, files in os.walk(src):
            dirs[:] = [d for d in dirs if not (d.startswith("build") or d in (".git", "__pycache__"))]
            names += [os.path.relpath(os.path.join(top, f), src) for f in files]
    return sorted(n for n in names if (src / n).is_file())


def copy_tree(src, dst, names):
    for n in names:
        (dst / n).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src / n, dst / n)


def machine_env(locale, tz):
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "KERNEL")}
    env.update(SETTINGS, LC_ALL=locale, LANG=locale, TZ=tz)
    return env


def available_locale():
    r = subprocess.run(["locale", "-a"], capture_output=True, text=True)
    have = r.stdout.split() if r.returncode == 0 else []
    for want in ("de_DE.utf8", "fr_FR.utf8", "C.utf8", "C.UTF-8"):
        if want in have:
            return want
    return "POSIX"


class Build:
    def __init__(self, tree, build, umask, env):
        self.tree, self.build, self.umask, self.env = tree, build, umask, env

    def command(self, args):
        return subprocess.Popen(args, cwd=self.tree, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, preexec_fn=lambda: os.umask(self.umask))

    def configure(self, kernel=None):
        """make configure, as `make` does it, with KERNEL when given."""
        args = ["make", "--no-print-directory", "BUILD=" + str(self.build), "configure"]
        if kernel is not None:
            args.append("KERNEL=" + str(kernel))
        return self.command(args)

    def image(self):
        return self.command(["cmake", "--build", str(self.build), "--target", "ovrin_image", "-j", JOBS])

    def run(self, *steps):
        """Each step in turn; (success, output) of the last one run."""
        out = ""
        for step in steps:
            p = step()
            text, _ = p.communicate()
            out += text
            if p.returncode != 0:
                return False, out
        return True, out

    @property
    def img(self):
        return self.build / "ovrin.img"


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def payload_of(img_bytes):
    setup_part = (img_bytes[0x1f1] + 1) * 512
    off, length = struct.unpack_from("<II", img_bytes, 0x248)
    member = img_bytes[setup_part + off:setup_part + off + length]
    return zlib.decompress(member, 31)


def loaded_elf(kernel_path):
    return boot_part(kernel_path.read_bytes())


def step_same_bytes(a, b):
    runs = [(x, x.configure()) for x in (a, b)]
    for x, p in runs:
        text, _ = p.communicate()
        if p.returncode != 0:
            fail("configure in %s failed:\n%s" % (x.tree, text))
    builds = [(x, x.image()) for x in (a, b)]
    for x, p in builds:
        text, _ = p.communicate()
        if p.returncode != 0:
            fail("build in %s failed:\n%s" % (x.tree, text))
    one, two = a.img.read_bytes(), b.img.read_bytes()
    print("image in %s: sha256 %s (%d bytes)" % (a.build, digest(a.img), len(one)))
    print("image in %s: sha256 %s (%d bytes)" % (b.build, digest(b.img), len(two)))
    if one != two:
        at = first_difference(one, two)
        part = "setup part" if at < (one[0x1f1] + 1) * 512 else "protected-mode part"
        fail("the two images differ, first at file offset %#x (%s)" % (at, part))
    who = b"(%s@%s)" % (SETTINGS["OVRIN_BUILD_USER"].encode(), SETTINGS["OVRIN_BUILD_HOST"].encode())
    if b"Ovrin 0.1.0 " + who + b" Tue Nov 14 22:13:20 UTC 2023" not in one:
        fail("the version string does not carry the settings")
    return one


def step_kernel_choice(a, test_image, work):
    test_kernel = a.build / "test-kernel" / "test_kernel.elf"
    data = bytearray(test_kernel.read_bytes())
    phoff, = struct.unpack_from("<Q", data, 0x20)
    seg_off, = struct.unpack_from("<Q", data, phoff + 8)
    seg_size, = struct.unpack_from("<Q", data, phoff + 0x20)

    # Another kernel: the test kernel with one loaded byte changed.
    other = work / "kernels" / "other.elf"
    other.parent.mkdir()
    data[seg_off + seg_size - 1] ^= 0x5a
    other.write_bytes(data)
    ok, out = a.run(lambda: a.configure(kernel=os.path.relpath(other, a.tree)), a.image)
    if not ok:
        fail("KERNEL=%s (relative) failed:\n%s" % (other, out))
    carried = payload_of(a.img.read_bytes())
    if not carried.startswith(loaded_elf(other)):
        fail("with KERNEL=%s the image does not carry that kernel" % other)
    print("KERNEL=%s: the image carries it (sha256 %s)" % (other, digest(a.img)))

    # A kernel that breaks the placement rule: its first segment elsewhere.
    bad = work / "kernels" / "bad.elf"
    struct.pack_into("<Q", data, phoff + 0x18, 0x2000000)
    bad.write_bytes(data)
    ok, out = a.run(lambda: a.configure(kernel=bad), a.image)
    want = "ovrin-mkimage: %s: first loadable segment (segment 0) lies at physical 0x2000000, not at 0x1000000" % bad
    if ok or want not in out:
        fail("KERNEL=%s: want the build to fail with\n  %s\ngot:\n%s" % (bad, want, out))
    if a.img.exists():
        fail("KERNEL=%s was refused, yet %s exists" % (bad, a.img))
    print("KERNEL=%s: refused, no image" % bad)

    # Back to the test kernel.
    ok, out = a.run(lambda: a.configure(kernel=""), a.image)
    if not ok:
        fail("KERNEL= (empty) failed:\n%s" % out)
    if a.img.read_bytes() != test_image:
        fail("KERNEL= (empty) does not give the test kernel's image again")
    print("KERNEL= (empty): the test kernel's image again, the same bytes")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", type=Path, required=True)
    p.add_argument("--zlib", type=Path, required=True)
    p.add_argument("--keep", action="store_true", help="leave the copies for a look")
    a = p.parse_args()
    if not (a.zlib / "inflate.c").is_file():
        fail("%s holds no zlib sources" % a.zlib)
    names = source_files(a.source.resolve())
    work = Path(tempfile.mkdtemp(prefix="ovrin-rebuild-"))
    try:
        one_tree = work / "one" / "ovrin"
        two_tree = work / "second-checkout-somewhere-else" / "src" / "ovrin-boot-image"
        copy_tree(a.source, one_tree, names)
        copy_tree(a.source, two_tree, list(reversed(names)))
        one = Build(one_tree, one_tree / "build", 0o022, machine_env("C", "UTC"))
        two = Build(two_tree, work / "second-checkout-somewhere-else" / "out-of-tree-build", 0o077,
                    machine_env(available_locale(), "Pacific/Chatham"))
        for b in (one, two):
            shutil.copytree(a.zlib, b.build / "_deps" / "zlib")
        test_image = step_same_bytes(one, two)
        step_kernel_choice(one, test_image, work)
    finally:
        if a.keep:
            print("copies kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
