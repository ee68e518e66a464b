#!/usr/bin/python3
"""scale_bench.py [--workdir DIR] [--sizes 50,200,800] [--layers 8] [--repeat 3]

Size scaling benchmark: do lom's times grow linearly with the document? For
documents of about each size in --sizes (MiB; default 50, 200 and 800) it
measures, on fresh copies, --repeat rounds (default 3; medians reported) of:
- the first commit, against reading + hashing the document once;
- a commit after a small edit (20 tiles of layer 4 repainted, saved the way
  Krita saves: every layer block's tiles reordered), against read + hash;
- a discard after that edit (the document back to the tip), against copying
  the document with fsync;
- a switch to a branch at the first version and back to the tip, against
  copy + fsync;
each with the peak memory (max RSS) of the lom run. The floors come from
build/bench/floor on the same document, the best of three of each per round, in the same
run. Dirty pages are flushed (sync) before every timed lom run.
Then, between each pair of successive sizes, the growth of every time (and
of the floors and peak memory) against the growth of the document: a
"linearity" of time ratio / size ratio, 1.0 when the time grows exactly
with the size (goal: linear, reported as met up to 1.25).

Documents: kragen.py gen, 8 layers, seed 7 (as kra_bench.py), shape 3:2.
The shapes for the default sizes were chosen from measured generations:
  50 MiB:  3000x2000, 8 layers (52,185,313 bytes, 49.8 MiB)
  200 MiB: 6000x4000, 8 layers (206,762,237 bytes, 197.2 MiB)
  800 MiB: 12000x8000, 8 layers (about 790 MiB: a document's size grows
           with its area, 3.96x from the first to the second)
Other sizes (or --layers) get the 6000x4000 shape scaled by
sqrt(size / 197.2 * 8 / layers). Generated documents and their edits are
kept in the workdir as base-WxH-L.kra and edit-krita-save-WxH-L.kra, the
names kra_bench.py uses (so the default workdir shares its 200 MiB document),
and reruns skip generation: the 800 MiB document takes several minutes and
about 2.5 GB of memory to make, and the run needs about 5 GB of disk
(document, edit, working copy, store, floor copy).
Prints one JSON line per size, one per growth step and a summary, e.g.
  {"size": "10MiB", "document": "1352x900-8", "bytes": 10588184, ...,
   "first_commit_s": 0.428, "first_commit_ratio_read_hash": 19.18, ...}
  {"growth": "10MiB->20MiB", "size_ratio": 2.02, "first_commit_time_ratio":
   1.43, "first_commit_linearity": 0.71, ..., "worst_linearity": 1.84}
Quick run: --sizes 5,10.
Standard library only; needs build/lom, build/bench/floor and kragen.py.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys

import benchlib
from benchlib import best_floor, generate, lom_runs, med

SHAPES = {50: (3000, 2000), 200: (6000, 4000), 800: (12000, 8000)}
STEPS = ("first_commit", "edit_commit", "discard", "switch_to_v1", "switch_to_v2")
FLOOR_OF = {"first_commit": "read_hash", "edit_commit": "read_hash", "discard": "copy_fsync",
            "switch_to_v1": "copy_fsync", "switch_to_v2": "copy_fsync"}


def shape_for(mib, layers):
    if layers == 8 and mib in SHAPES:
        return SHAPES[mib]
    scale = math.sqrt(mib / 197.2 * 8 / layers)
    return max(64, round(6000 * scale / 2) * 2), max(64, round(4000 * scale / 2) * 2)


def documents(a, mib):
    """(base, Krita-style edit) of about mib MiB, generated unless cached."""
    w, h = shape_for(mib, a.layers)
    tag = "%dx%d-%d" % (w, h, a.layers)
    base = os.path.join(a.workdir, "base-%s.kra" % tag)
    edit = os.path.join(a.workdir, "edit-krita-save-%s.kra" % tag)
    generate(a.kragen, base, w, h, a.layers, 7)
    if not os.path.exists(edit) or not os.path.exists(edit + ".json"):
        tmp = edit + ".part"
        out = subprocess.check_output([sys.executable, a.kragen, "edit", "--in", base, "--out", tmp, "--layer",
                                       str(min(4, a.layers)), "--tiles", "20", "--seed", "11", "--krita-save"])
        os.replace(tmp, edit)
        open(edit + ".json", "w").write(out.decode())
    return tag, base, edit


def measure(a, mib):
    tag, base, edit = documents(a, mib)
    d = os.path.join(a.workdir, "scale-run")
    copy_tmp = os.path.join(a.workdir, "scale-copy.tmp")
    rounds, read_hash, copy_fsync = [], [], []
    for _ in range(a.repeat):
        rounds.append(lom_runs(a.lom, d, base, edit, sync=True))
        read_hash.append(best_floor(a.floor, ["read-hash", base]))
        copy_fsync.append(best_floor(a.floor, ["copy-fsync", base, copy_tmp]))
        os.unlink(copy_tmp)
    floors = {"read_hash": statistics.median(read_hash), "copy_fsync": statistics.median(copy_fsync)}
    r = {"size": "%gMiB" % mib, "document": tag, "bytes": os.path.getsize(base),
         "floor_read_hash_s": round(floors["read_hash"], 4), "floor_copy_fsync_s": round(floors["copy_fsync"], 4)}
    for j, step in enumerate(STEPS):
        secs = statistics.median(x[j][0] for x in rounds)
        r[step + "_s"] = med([x[j][0] for x in rounds])
        r["%s_ratio_%s" % (step, FLOOR_OF[step])] = round(secs / floors[FLOOR_OF[step]], 2)
        r[step + "_rss_mib"] = round(max(x[j][1] for x in rounds), 1)
    print(json.dumps(r))
    sys.stdout.flush()
    # Unrounded values for the growth ratios.
    r["_exact"] = {step: statistics.median(x[j][0] for x in rounds) for j, step in enumerate(STEPS)}
    r["_exact"].update(floors)
    return r


def growth(small, large):
    g = {"growth": "%s->%s" % (small["size"], large["size"])}
    size_ratio = large["bytes"] / small["bytes"]
    g["size_ratio"] = round(size_ratio, 2)
    worst = 0.0
    for step in STEPS + ("read_hash", "copy_fsync"):
        t = large["_exact"][step] / small["_exact"][step]
        name = step if step in STEPS else "floor_" + step
        g[name + "_time_ratio"] = round(t, 2)
        g[name + "_linearity"] = round(t / size_ratio, 2)
        if step in STEPS:
            worst = max(worst, t / size_ratio)
            g[step + "_rss_ratio"] = round(large[step + "_rss_mib"] / max(0.1, small[step + "_rss_mib"]), 2)
    g["worst_linearity"] = round(worst, 2)
    return g


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-bench"))
    ap.add_argument("--sizes", default="50,200,800", help="document sizes in MiB, smallest first")
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3, help="rounds per size (medians reported)")
    ap.add_argument("--lom", default=benchlib.LOM)
    ap.add_argument("--floor", default=benchlib.FLOOR)
    ap.add_argument("--kragen", default=benchlib.KRAGEN)
    a = ap.parse_args()
    a.workdir = os.path.abspath(a.workdir)
    os.makedirs(a.workdir, exist_ok=True)
    sizes = sorted(float(s) if "." in s else int(s) for s in a.sizes.split(","))

    # Every document first, so the timed rounds run back to back.
    for mib in sizes:
        documents(a, mib)
    results = [measure(a, mib) for mib in sizes]
    steps = []
    for small, large in zip(results, results[1:]):
        g = growth(small, large)
        steps.append(g)
        print(json.dumps(g))
        sys.stdout.flush()
    summary = {"summary": True, "sizes": [r["size"] for r in results], "bytes": [r["bytes"] for r in results]}
    for step in STEPS:
        key = "%s_ratio_%s" % (step, FLOOR_OF[step])
        summary[key] = [r[key] for r in results]
        summary[step + "_rss_mib"] = [r[step + "_rss_mib"] for r in results]
    if steps:
        worst = max(g["worst_linearity"] for g in steps)
        summary["worst_linearity"] = worst
        summary["goals_met"] = {"linear_within_1.25": worst <= 1.25}
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
