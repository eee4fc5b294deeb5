#!/usr/bin/env python3
"""The machine-access headers stop a build that is not one of their programs.

    hw_seams.py HEADER --compiler CXX --common DIR --host DIR

Compiles a one-line file that includes "hw/HEADER" three ways:
  - with the real common/hw first on the include path and no program's
    define, and with each program's define that may not use the header:
    the compile must fail with the header's own #error (naming the header
    and the host stand-ins' folder), not with any other error;
  - with each define of a program that uses it: the compile must succeed,
    so that the failures above come from the guard alone;
  - with the host stand-ins (tests/host) first and no define, as the host
    tests build: the stand-in must compile.
Assembly headers (*_asm.h) are preprocessed as assembly; the others are
compiled as C++ (syntax only). Exit 0 when every case holds.
"""
import argparse
import os
import subprocess
import sys
import tempfile

PROGRAMS = ("OVRIN_SETUP", "OVRIN_PM", "OVRIN_TEST_KERNEL")

# Which programs may include each header. A header that is not listed here
# fails: a new machine-access header needs its guard and its row.
ALLOWED = {
    "cpu.h": {"OVRIN_SETUP", "OVRIN_PM"},
    "cpu_asm.h": {"OVRIN_PM"},
    "cr0_asm.h": {"OVRIN_PM"},
    "descriptor_tables.h": {"OVRIN_PM"},
    "far.h": {"OVRIN_SETUP"},
    "halt.h": {"OVRIN_SETUP", "OVRIN_PM"},
    "image_memory.h": {"OVRIN_PM"},
    "io.h": {"OVRIN_SETUP", "OVRIN_PM", "OVRIN_TEST_KERNEL"},
    "realmode.h": {"OVRIN_SETUP"},
}


def compile_once(compiler, header, include_dirs, define, workdir):
    asm = header.endswith("_asm.h")
    source = os.path.join(workdir, "probe.S" if asm else "probe.cpp")
    with open(source, "w") as f:
        f.write(f'#include "hw/{header}"\n')
    cmd = [compiler]
    cmd += ["-x", "assembler-with-cpp", "-E", "-o", os.devnull] if asm else ["-std=gnu++20", "-fsyntax-only"]
    cmd += [f"-I{d}" for d in include_dirs]
    if define:
        cmd.append(f"-D{define}=1")
    cmd.append(source)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr, " ".join(cmd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("header")
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--common", required=True, help="arch/x86/boot-image/common")
    ap.add_argument("--host", required=True, help="tests/host")
    a = ap.parse_args()

    if a.header not in ALLOWED:
        print(f"FAIL: hw/{a.header} has no row in hw_seams.py: say which programs may include it")
        return 1
    failures = []
    expected_error = f'#error "hw/{a.header}'
    with tempfile.TemporaryDirectory() as workdir:
        for define in (None,) + PROGRAMS:
            rc, out, cmd = compile_once(a.compiler, a.header, [a.common], define, workdir)
            who = define or "no program's define"
            if define in ALLOWED[a.header]:
                if rc != 0:
                    failures.append(f"with {who} the real header does not compile:\n  {cmd}\n{out}")
                else:
                    print(f"ok: with {who} the real hw/{a.header} compiles")
            elif rc == 0:
                failures.append(f"with {who} the real hw/{a.header} compiles: "
                                + ("it has no #error guard" if define is None
                                   else "its guard lets in a program that may not use it"))
            elif expected_error not in out or "tests/host/hw" not in out:
                failures.append(f"with {who} the compile fails, but not with the header's #error "
                                f"naming hw/{a.header} and tests/host/hw:\n  {cmd}\n{out}")
            else:
                print(f"ok: with {who} the real hw/{a.header} stops the compile with its #error")
        rc, out, cmd = compile_once(a.compiler, a.header, [a.host, a.common], None, workdir)
        if rc != 0:
            failures.append(f"with tests/host first the stand-in does not compile:\n  {cmd}\n{out}")
        else:
            print(f"ok: with tests/host first the stand-in hw/{a.header} compiles")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
