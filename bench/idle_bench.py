#!/usr/bin/python3
"""idle_bench.py [--workdir DIR] [--size 200] [--seconds 20] [--rounds 3] [--busy-threads N]

Krita is not slowed by lom's idle workers. A busy program standing for
Krita painting (build/bench/busy: N threads, by default one per processor,
each blending brush dabs into a tiled layer of its own) runs for --seconds:
- alone;
- beside lom committing a generated document of --size MiB (the shapes of
  scale_bench.py; generated once into the workdir) over and over, each a
  first commit into a fresh store, with LOM_IDLE_WORKERS=0;
- the same with lom's idle workers (the default);
in rounds that interleave the three (the order turns every round). Prints
one JSON line per run (the busy program's dabs per second and processor
time; lom's commits finished during the run, their median wall and
processor time, peak memory), then medians and the ratios the goal is read
from: the busy program's throughput beside lom with idle workers against
beside lom without them (goal: at least 0.95), and either against alone.
The busy program's processor time beside lom shows how much of the machine
it kept. With fewer busy threads than processors (--busy-threads 1 on two),
the idle workers have a processor to use and lom's commits get faster.
Standard library only; needs build/lom, build/bench/busy and kragen.py.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

import benchlib
import scale_bench
from benchlib import run, run_usage

BUSY = os.path.join(benchlib.ROOT, "build", "bench", "busy")


def lom_beside_busy(lom, d, doc, busy_threads, seconds, idle):
    """Starts the busy program, then commits doc over and over (a fresh store
    each time) until it ends; the busy program's result and lom's commits."""
    env = dict(os.environ)
    env.pop("LOM_IDLE_WORKERS", None)
    if idle is not None:
        env["LOM_IDLE_WORKERS"] = idle
    busy = subprocess.Popen([BUSY, str(busy_threads), str(seconds)], stdout=subprocess.PIPE)
    commits = []
    if lom is not None:
        while busy.poll() is None:
            shutil.rmtree(os.path.join(d, ".lom"), ignore_errors=True)
            run([lom, "init", "--repo", doc])
            rc, _, err, u = run_usage([lom, "commit", "--repo", doc, "--message", "v1", "--author", "b"], d, env)
            if rc != 0:
                busy.kill()
                sys.exit("lom commit failed: " + err)
            commits.append(u)
    out, _ = busy.communicate()
    return json.loads(out), commits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-bench"))
    ap.add_argument("--size", type=float, default=200, help="document size in MiB (shapes of scale_bench.py)")
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--busy-threads", type=int, default=os.cpu_count())
    ap.add_argument("--lom", default=benchlib.LOM)
    ap.add_argument("--kragen", default=benchlib.KRAGEN)
    a = ap.parse_args()
    a.workdir = os.path.abspath(a.workdir)
    os.makedirs(a.workdir, exist_ok=True)
    tag, base, _ = scale_bench.documents(a, int(a.size) if a.size == int(a.size) else a.size)
    d = os.path.join(a.workdir, "idle-run")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    doc = os.path.join(d, "art.kra")
    shutil.copyfile(base, doc)
    kinds = {"alone": (None, None), "without_idle": (a.lom, "0"), "with_idle": (a.lom, None)}
    runs = {k: [] for k in kinds}
    order = list(kinds)
    for r in range(a.rounds):
        for kind in order[r % len(order):] + order[:r % len(order)]:
            lom, idle = kinds[kind]
            busy, commits = lom_beside_busy(lom, d, doc, a.busy_threads, a.seconds, idle)
            line = {"round": r + 1, "run": kind, "busy": busy, "lom_commits": len(commits)}
            if commits:
                line["lom_commit_s"] = round(statistics.median(c["s"] for c in commits), 3)
                line["lom_commit_cpu_s"] = round(statistics.median(c["cpu_s"] for c in commits), 3)
                line["lom_commit_rss_mib"] = round(max(c["rss_mib"] for c in commits), 1)
            runs[kind].append(line)
            print(json.dumps(line))
            sys.stdout.flush()
    s = {"summary": True, "document": tag, "bytes": os.path.getsize(base), "busy_threads": a.busy_threads,
         "seconds": a.seconds, "rounds": a.rounds}
    for kind, lines in runs.items():
        s["busy_%s_dabs_per_s" % kind] = round(statistics.median(l["busy"]["dabs_per_second"] for l in lines), 1)
        s["busy_%s_cpu_s" % kind] = round(statistics.median(l["busy"]["cpu_seconds"] for l in lines), 2)
        if kind != "alone":
            s["lom_%s_commit_s" % kind] = round(statistics.median(l["lom_commit_s"] for l in lines), 3)
            s["lom_%s_commit_cpu_s" % kind] = round(statistics.median(l["lom_commit_cpu_s"] for l in lines), 3)
            s["lom_%s_rss_mib" % kind] = max(l["lom_commit_rss_mib"] for l in lines)
    with_idle, without = s["busy_with_idle_dabs_per_s"], s["busy_without_idle_dabs_per_s"]
    s["busy_with_vs_without_idle_ratio"] = round(with_idle / without, 3)
    s["busy_without_idle_vs_alone_ratio"] = round(without / s["busy_alone_dabs_per_s"], 3)
    s["busy_with_idle_vs_alone_ratio"] = round(with_idle / s["busy_alone_dabs_per_s"], 3)
    s["goals_met"] = {"busy_with_idle_within_5pct_of_without": s["busy_with_vs_without_idle_ratio"] >= 0.95}
    print(json.dumps(s))
    shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
