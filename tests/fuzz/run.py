#!/usr/bin/env python3
"""Runs the fuzz targets of a fuzz build (make fuzz, and each CTest test).

    run.py --build build-fuzz [--seconds 180] [--jobs 4] [target ...]
    run.py --build build-fuzz --seconds 3 --check target

Each target runs for the given seconds from its seed corpus
(tests/fuzz/corpus/<target>/, read only) and its working corpus
(<build>/fuzz/<target>/corpus/, kept between runs; with --check a fresh one
that is removed afterwards, and a fixed random seed), at most --jobs at once. What it finds (crash-,
leak-, timeout- and oom- files) lands in <build>/fuzz/findings/<target>/, or
<build>/fuzz/findings-check/<target>/ with --check; the report names each
file with the command that reproduces it. The exit status is 1 when any
target found something.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FINDING_PREFIXES = ("crash-", "leak-", "timeout-", "oom-")


def targets_of(build):
    folder = os.path.join(build, "tests", "fuzz")
    names = [f[len("fuzz_"):] for f in os.listdir(folder) if f.startswith("fuzz_")
             and os.access(os.path.join(folder, f), os.X_OK) and os.path.isfile(os.path.join(folder, f))]
    return sorted(names)


def findings_in(folder):
    if not os.path.isdir(folder):
        return set()
    return {f for f in os.listdir(folder) if f.startswith(FINDING_PREFIXES)}


def run_target(build, name, seconds, check):
    exe = os.path.join(build, "tests", "fuzz", "fuzz_" + name)
    seeds = os.path.join(HERE, "corpus", name)
    top = os.path.join(build, "fuzz")
    found_dir = os.path.join(top, "findings-check" if check else "findings", name)
    os.makedirs(found_dir, exist_ok=True)
    if check:
        os.makedirs(top, exist_ok=True)
        work = tempfile.mkdtemp(prefix=name + "-", dir=top)
    else:
        work = os.path.join(top, name, "corpus")
        os.makedirs(work, exist_ok=True)
    log = os.path.join(top, name + (".check.log" if check else ".log"))
    before = findings_in(found_dir)
    cmd = [exe, "-max_total_time=%d" % seconds, "-print_final_stats=1", "-timeout=25",
           "-rss_limit_mb=3072", "-artifact_prefix=" + found_dir + "/"]
    if check:
        cmd.append("-seed=1")  # the same mutations on every run of the test
    cmd.append(work)
    if os.path.isdir(seeds):
        cmd.append(seeds)
    with open(log, "w") as out:
        rc = subprocess.call(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=top)
    if check:
        shutil.rmtree(work, ignore_errors=True)
    text = open(log, errors="replace").read()
    m = re.search(r"stat::number_of_executed_units:\s*(\d+)", text)
    executions = int(m.group(1)) if m else 0
    new = sorted(findings_in(found_dir) - before)
    failed = rc != 0 and not new
    return {"name": name, "exe": exe, "executions": executions, "findings": [os.path.join(found_dir, f) for f in new],
            "log": log, "failed": failed, "rc": rc}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the fuzz build folder")
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--check", metavar="TARGET", help="run one target as a test")
    ap.add_argument("targets", nargs="*")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if a.check:
        names = [a.check]
    else:
        names = a.targets or targets_of(build)
    if not names:
        print("run.py: no fuzz targets in %s" % build, file=sys.stderr)
        return 2
    if not a.check:
        print("fuzzing %d targets for %d s each, %d at once; findings go to %s" %
              (len(names), a.seconds, max(1, a.jobs), os.path.join(build, "fuzz", "findings")), flush=True)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futures = [pool.submit(run_target, build, n, a.seconds, bool(a.check)) for n in names]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results.append(r)
            if not a.check:
                print("  %-18s done: %d executions, %d findings" % (r["name"], r["executions"], len(r["findings"])),
                      flush=True)
    bad = False
    print("%-18s %14s %9s" % ("target", "executions", "findings"))
    for r in sorted(results, key=lambda r: r["name"]):
        print("%-18s %14d %9d" % (r["name"], r["executions"], len(r["findings"])))
    for r in sorted(results, key=lambda r: r["name"]):
        for path in r["findings"]:
            bad = True
            print("finding of %s: %s\n  reproduce: %s %s" % (r["name"], path, r["exe"], path))
        if r["failed"]:
            bad = True
            print("%s stopped with status %d and no finding; see %s" % (r["name"], r["rc"], r["log"]))
        elif r["findings"]:
            print("  log: %s" % r["log"])
        if a.check and (r["findings"] or r["failed"]):
            tail = open(r["log"], errors="replace").read().splitlines()[-40:]
            print("\n".join(tail))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
