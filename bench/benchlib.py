"""Helpers shared by the document benchmarks (kra_bench.py, gc_bench.py,
history_bench.py, scale_bench.py).

- run / run_rss / run_usage: run a program and time it; run_rss also gives
  the peak memory (max RSS) of that one process, from wait4, and run_usage
  its page faults and processor time as well.
- best_floor: the fastest of a few runs of build/bench/floor (`read-hash FILE`
  reads and hashes a file once; `copy-fsync FILE DEST` copies it and syncs the
  copy), the floors every lom time is divided by.
- lom_runs: one round of commit, edit commit, discard and switching on a
  fresh copy of a document.
- generate: makes a document with kragen.py unless the workdir already holds
  it, so reruns skip the (slow, for large documents) generation.
Standard library only.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOM = os.path.join(ROOT, "build", "lom")
FLOOR = os.path.join(ROOT, "build", "bench", "floor")
KRAGEN = os.path.join(ROOT, "..", "shared", "tools", "kragen.py")


def run(argv, cwd=None):
    """Runs argv; returns (rc, stdout, stderr, seconds)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate()
    secs = time.monotonic() - t0
    return p.returncode, out.decode(), err.decode(), secs


def run_rss(argv, cwd=None):
    """Runs argv; returns (rc, stdout, stderr, seconds, max RSS in MiB).
    Output goes through files in cwd (.bench.out, .bench.err), so no pipe
    reader shares the process's time."""
    rc, out, err, u = run_usage(argv, cwd)
    return rc, out, err, u["s"], u["rss_mib"]


def run_usage(argv, cwd=None, env=None):
    """Runs argv as run_rss does (with env as its environment when given);
    returns (rc, stdout, stderr, usage), usage a dict of the wall seconds
    ("s"), the peak memory ("rss_mib"), the page faults ("faults": minor +
    major, as /usr/bin/time's %R + %F) and the processor seconds ("cpu_s":
    user + system) of that one process and the children it waited for."""
    out_path = os.path.abspath(os.path.join(cwd or ".", ".bench.out"))
    err_path = os.path.abspath(os.path.join(cwd or ".", ".bench.err"))
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(out, 1)
            os.dup2(err, 2)
            if env is None:
                os.execv(argv[0], argv)
            else:
                os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    _, status, ru = os.wait4(pid, 0)
    secs = time.monotonic() - t0
    rc = os.waitstatus_to_exitcode(status)
    out = open(out_path).read()
    err = open(err_path).read()
    return rc, out, err, {"s": secs, "rss_mib": ru.ru_maxrss / 1024.0, "faults": ru.ru_minflt + ru.ru_majflt,
                          "cpu_s": ru.ru_utime + ru.ru_stime}


def best_floor(floor_bin, args, repeat=3):
    """Fastest of `repeat` runs of the floor program (seconds)."""
    best = None
    for _ in range(repeat):
        rc, out, err, _ = run([floor_bin] + args)
        if rc != 0:
            sys.exit("floor failed: " + err)
        s = json.loads(out)["seconds"]
        best = s if best is None else min(best, s)
    return best


def med(xs):
    return round(statistics.median(xs), 3)


def stored_bytes_of_last_commit(store):
    lines = [l for l in open(os.path.join(store, "commits.log")).read().splitlines() if l.strip()]
    return json.loads(lines[-1]).get("storedBytes", 0)


def generate(kragen, path, width, height, layers, seed):
    """Generates a document at path unless it is already there."""
    if os.path.exists(path):
        return
    tmp = path + ".part"
    subprocess.check_call([sys.executable, kragen, "gen", "--out", tmp, "--width", str(width), "--height",
                           str(height), "--layers", str(layers), "--seed", str(seed), "--quiet"])
    os.replace(tmp, path)


def lom_runs(lom, d, base, edit, sync=False):
    """One round of lom on a fresh copy of base: commit v1, branch "old"
    there, commit the edit on "main"; restore the last version over the
    unedited file (discard); switch to "old" (the document goes back to v1)
    and back to "main". Returns (first, edit, restore, switch_to_v1,
    switch_to_v2), each as (seconds, max RSS in MiB). With sync, dirty pages
    are flushed before each timed run, so none pays for copying the document
    in place."""
    doc = os.path.join(d, "art.kra")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(base, doc)
    run([lom, "init", "--repo", doc])
    out = []

    def timed(argv):
        if sync:
            os.sync()
        rc, o, e, secs, rss = run_rss(argv, d)
        if rc != 0:
            sys.exit("%s failed: %s" % (argv[1], e))
        out.append((secs, rss))

    timed([lom, "commit", "--repo", doc, "--message", "v1", "--author", "b"])
    run([lom, "create-branch", "--repo", doc, "--name", "old"])  # and makes it current
    run([lom, "switch", "--repo", doc, "--branch", "main"])
    shutil.copyfile(edit, doc)
    timed([lom, "commit", "--repo", doc, "--message", "v2", "--author", "b"])
    shutil.copyfile(base, doc)
    timed([lom, "discard", "--repo", doc])
    for branch in ("old", "main"):
        timed([lom, "switch", "--repo", doc, "--branch", branch])
    shutil.rmtree(d, ignore_errors=True)
    return out
