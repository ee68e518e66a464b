#!/usr/bin/python3
"""gc_bench.py [--workdir DIR] [--width W --height H --layers N] [--edits N] [--tiles T]

Store upkeep benchmark: a generated document (default 2000x1500, 4 layers)
is committed, branch "side" is made at that first version, then N small
edits (default 100; each repaints T tiles of one layer, every third saved
the way Krita saves) are committed on "main". Small commits store their
objects loose, so the store fills with small files. Measured before and
after `lom gc`, in the same run:
- files and bytes (allocated blocks) of the whole store, and of its objects;
- a discard that puts the tip back over the first version, and a switch to
  "side" and back (medians of three each), against copying the document
  with fsync;
- the gc itself (time, peak memory, its report).
Prints one JSON line per phase and a summary line.
Standard library only; needs build/lom, build/bench/floor and kragen.py.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

import benchlib
from benchlib import ROOT


def run(argv, cwd=None):
    """Runs argv; returns (stdout, seconds); exits on failure."""
    rc, out, err, secs = benchlib.run(argv, cwd)
    if rc != 0:
        sys.exit("%s failed: %s" % (" ".join(argv[:3]), err.strip()))
    return out, secs


def run_rss(argv, cwd):
    """Runs argv; returns (stdout, seconds, max RSS in MiB); exits on failure."""
    rc, out, err, secs, rss = benchlib.run_rss(argv, cwd)
    if rc != 0:
        sys.exit("%s failed: %s" % (" ".join(argv[:2]), err.strip()))
    return out, secs, rss


def usage(folder):
    """(files, allocated bytes) under folder."""
    files = size = 0
    for base, _, names in os.walk(folder):
        for n in names:
            st = os.lstat(os.path.join(base, n))
            files += 1
            size += st.st_blocks * 512
    return files, size


def floor_copy(floor_bin, doc, workdir):
    best = benchlib.best_floor(floor_bin, ["copy-fsync", doc, os.path.join(workdir, "copy.tmp")])
    os.unlink(os.path.join(workdir, "copy.tmp"))
    return best


def measure(lom, d, doc, first, store, phase, floor):
    """Store size and discard / switch times; one JSON line."""
    files, size = usage(store)
    ofiles, osize = usage(os.path.join(store, "objects"))
    discard, switch = [], []
    for _ in range(3):
        shutil.copyfile(first, doc)
        _, secs = run([lom, "discard", "--repo", doc], d)
        discard.append(secs)
        _, secs = run([lom, "switch", "--repo", doc, "--branch", "side"], d)
        _, back = run([lom, "switch", "--repo", doc, "--branch", "main"], d)
        switch.append((secs + back) / 2)
    r = {"phase": phase, "store_files": files, "store_bytes": size, "object_files": ofiles, "object_bytes": osize,
         "discard_s": round(statistics.median(discard), 3), "switch_s": round(statistics.median(switch), 3),
         "discard_ratio": round(statistics.median(discard) / floor, 2),
         "switch_ratio": round(statistics.median(switch) / floor, 2)}
    print(json.dumps(r))
    sys.stdout.flush()
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-gc-bench"))
    ap.add_argument("--width", type=int, default=2000)
    ap.add_argument("--height", type=int, default=1500)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--edits", type=int, default=100)
    ap.add_argument("--tiles", type=int, default=12)
    ap.add_argument("--lom", default=os.path.join(ROOT, "build", "lom"))
    ap.add_argument("--floor", default=os.path.join(ROOT, "build", "bench", "floor"))
    ap.add_argument("--kragen", default=os.path.join(ROOT, "..", "shared", "tools", "kragen.py"))
    a = ap.parse_args()

    d = os.path.join(a.workdir, "run")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    doc = os.path.join(d, "art.kra")
    first = os.path.join(a.workdir, "first.kra")
    cur = os.path.join(a.workdir, "cur.kra")
    nxt = os.path.join(a.workdir, "next.kra")
    subprocess.check_call([sys.executable, a.kragen, "gen", "--out", first, "--width", str(a.width), "--height",
                           str(a.height), "--layers", str(a.layers), "--seed", "5", "--quiet"])
    shutil.copyfile(first, doc)
    out, _ = run([a.lom, "init", "--repo", doc], d)
    store = os.path.normpath(os.path.join(d, json.loads(out)["store"]))
    run([a.lom, "commit", "--repo", doc, "--message", "v1", "--author", "bench"], d)
    run([a.lom, "create-branch", "--repo", doc, "--name", "side"], d)
    run([a.lom, "switch", "--repo", doc, "--branch", "main"], d)
    shutil.copyfile(first, cur)
    rng = random.Random(5)
    t0 = time.monotonic()
    commit_times = []
    for i in range(a.edits):
        argv = [sys.executable, a.kragen, "edit", "--in", cur, "--out", nxt, "--layer",
                str(rng.randint(1, a.layers)), "--tiles", str(a.tiles), "--seed", str(1000 + i), "--quiet"]
        if i % 3 == 2:
            argv.append("--krita-save")
        subprocess.check_call(argv)
        os.replace(nxt, cur)
        shutil.copyfile(cur, doc)
        _, secs = run([a.lom, "commit", "--repo", doc, "--message", "edit %d" % (i + 1), "--author", "bench"], d)
        commit_times.append(secs)
    print(json.dumps({"document": "%dx%d-%d" % (a.width, a.height, a.layers), "bytes": os.path.getsize(first),
                      "edits": a.edits, "history_s": round(time.monotonic() - t0, 1),
                      "commit_2nd_s": round(commit_times[min(1, len(commit_times) - 1)], 3),
                      "commit_last_s": round(commit_times[-1], 3)}))
    floor = floor_copy(a.floor, cur, a.workdir)
    print(json.dumps({"floor_copy_fsync_s": round(floor, 4)}))

    before = measure(a.lom, d, doc, first, store, "before_gc", floor)
    out, secs, rss = run_rss([a.lom, "gc", "--repo", doc], d)
    report = json.loads(out)
    print(json.dumps({"phase": "gc", "gc_s": round(secs, 3), "gc_rss_mib": round(rss, 1), "report": report}))
    after = measure(a.lom, d, doc, first, store, "after_gc", floor)
    out, _ = run([a.lom, "check", "--repo", doc, "--scrub", "true"], d)
    ok = json.loads(out)["ok"]
    print(json.dumps({"summary": True, "check_ok_after_gc": ok,
                      "store_files": [before["store_files"], after["store_files"]],
                      "store_bytes": [before["store_bytes"], after["store_bytes"]],
                      "discard_s": [before["discard_s"], after["discard_s"]],
                      "switch_s": [before["switch_s"], after["switch_s"]],
                      "files_ratio": round(after["store_files"] / max(1, before["store_files"]), 3),
                      "bytes_ratio": round(after["store_bytes"] / max(1, before["store_bytes"]), 3)}))
    if not ok:
        sys.exit("check finds problems after gc")


if __name__ == "__main__":
    main()
