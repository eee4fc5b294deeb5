#!/usr/bin/env python3
"""Lists and runs the boot cases of tests/boot/cases/*.py.

    run.py --list                      every case, one per line
    run.py --list --cmake              "NAME TIMEOUT" lines for CMake
    run.py --build-dir B [--keep] [-v] PATTERN...
                                       runs the cases whose full name
                                       (group.case) matches a pattern
                                       (fnmatch; a group name alone runs the
                                       group)

Loaders besides bootcase's own come from tests/boot/loaders/*.py: each module
registers its loaders with bootcase.register_loader. Exit status: 0 when
every case ran and passed, 1 when one failed, 77 when all were skipped (the
files they need are not built, or a peer they run is not installed), 2 for
bad usage.

A row whose peers (Case.requires: GRUB, ISOLINUX, OVMF, ...) are missing is
skipped with the Debian package named; with --strict, or OVRIN_BOOT_STRICT
set in the environment (make check and CI do), it fails instead.
"""

from __future__ import annotations

import argparse
import fnmatch
import importlib.util
import sys
from pathlib import Path
from typing import List, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bootcase  # noqa: E402

EXIT_SKIPPED = 77


def load_module(path: Path, prefix: str):
    spec = importlib.util.spec_from_file_location(f"{prefix}_{path.stem}", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def load_plugins() -> None:
    for path in sorted((HERE / "loaders").glob("*.py")):
        load_module(path, "loaders")


def load_cases() -> List[Tuple[str, bootcase.Case]]:
    out = []
    seen = set()
    for path in sorted((HERE / "cases").glob("*.py")):
        if path.name.startswith("_"):
            continue
        mod = load_module(path, "cases")
        group = path.stem
        for case in getattr(mod, "CASES", []):
            full = case.full_name(group)
            if full in seen:
                raise SystemExit(f"{path}: case {case.name!r} appears twice")
            seen.add(full)
            out.append((full, case))
    return out


def main(argv: List[str]) -> int:
    ap = argparse.ArgumentParser(description="Boot the image under QEMU, case by case.")
    ap.add_argument("--list", action="store_true", help="list the cases")
    ap.add_argument("--cmake", action="store_true", help="with --list: NAME TIMEOUT lines")
    ap.add_argument("--build-dir", type=Path, help="the CMake build directory (holds ovrin.img)")
    ap.add_argument("--keep", action="store_true", help="keep each case's work directory (serial log, ESP)")
    ap.add_argument("-v", "--verbose", action="store_true", help="print the serial log of passing cases too")
    ap.add_argument("--strict", action="store_true",
                    help=f"a missing peer fails the row instead of skipping it (also: {bootcase.STRICT_ENV}=1)")
    ap.add_argument("patterns", nargs="*")
    args = ap.parse_args(argv)

    load_plugins()
    cases = load_cases()

    if args.list:
        for full, case in cases:
            if args.cmake:
                print(f"{full} {int(case.timeout)}")
            else:
                print(f"{full:40} {case.loader:10} {case.firmware:8} {case.note}")
        return 0

    if not args.build_dir or not args.patterns:
        ap.print_usage(sys.stderr)
        return 2
    build_dir = args.build_dir.resolve()
    source_dir = HERE.parent.parent

    chosen = [(f, c) for f, c in cases
              if any(fnmatch.fnmatchcase(f, p) or f.split(".", 1)[0] == p for p in args.patterns)]
    if not chosen:
        print(f"no case matches {' '.join(args.patterns)}", file=sys.stderr)
        return 2

    strict = args.strict or bootcase.strict()
    passed = failed = skipped = 0
    for full, case in chosen:
        missing = bootcase.missing_peers(case)
        if missing:
            why = bootcase.describe_missing(missing)
            if strict:
                print(f"FAILED: {full}: {why}")
                failed += 1
            else:
                print(f"SKIP {full}: {why}")
                skipped += 1
            continue
        why = bootcase.skipped_because(case, build_dir)
        if why is None and not (build_dir / case.image).exists():
            why = f"{build_dir / case.image} missing (build the image first)"
        if why:
            print(f"SKIP {full}: {why}")
            skipped += 1
            continue
        result = bootcase.run_case(case, build_dir, source_dir, keep=args.keep)
        errors = bootcase.evaluate(case, result)
        if errors:
            print(bootcase.failure_report(case, result, errors).replace("FAILED: " + case.name,
                                                                          "FAILED: " + full, 1))
            failed += 1
        else:
            print(f"PASS {full} ({bootcase.describe_exit(result.exit)})")
            if args.verbose:
                print(result.serial)
            passed += 1
        if args.keep:
            print(f"  work directory: {result.workdir}")
    print(f"boot: {passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    if failed:
        return 1
    if passed == 0 and skipped:
        return EXIT_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
