#!/usr/bin/python3
"""first_commit_bench.py [--workdir DIR] [--sizes 200,800] [--rounds 5] [--base-lom OLD] [--steps all] [--idle both]

The first version of a painting, against borg and restic: on generated
documents (by default the 6000x4000, 8-layer one of kra_bench.py, about
200 MiB, and the 12000x8000 one of scale_bench.py, about 800 MiB; shared
workdir and names, generated once) it measures, in rounds that interleave
the tools (the order turns every round, and dirty pages are flushed before
every timed run):
- lom's first commit (`init`, then `commit`, timed);
- with --idle both (the default), the same again with LOM_IDLE_WORKERS=0
  ("lom_no_idle"): lom without its idle workers, as on a machine where
  every processor is busy; --idle on or off measures one of them only (as
  "lom");
- with --base-lom, the same with another lom binary (an older build), so a
  change is measured before and after in the same run;
- borg's `create` (its default lz4 compression, no encryption) and restic's
  `backup` of the same file into a fresh repository, when installed
  (`apt-get install borgbackup restic`; --peers false leaves them out);
- with --steps all, for lom (and the old lom) also the edit commit of a
  small Krita-style edit, the discard after it and a switch to the first
  version and back (as scale_bench.py times them);
each with the wall time, the processor time (user + system), the peak
memory (max RSS) and the page faults (minor + major) of the process, from
wait4 (the same numbers as `/usr/bin/time -f '%e %U %S %M %R %F'`).
Prints one JSON line per round and tool, then per size a summary of
medians (faults and peak memory: medians too) and the ratios the goal is
read from: lom against borg and against restic (time), lom's peak memory
against the best peer's, lom with its idle workers against lom without
them, and, with --base-lom, new against old for every step (time,
processor time, peak memory, page faults). Goal: first commit
faster than both peers, peak memory at most the best peer's, page faults
at most half the old build's; the other steps no slower than before.
The machine may be shared: read the ratios of one run, not times across
runs.
Standard library only; needs build/lom and kragen.py.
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

LOM_STEPS = ("first", "edit", "discard", "switch_to_v1", "switch_to_v2")
LOM_TOOLS = ("lom", "lom_no_idle", "base")
PEER_ENV = {"BORG_PASSPHRASE": "", "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes", "RESTIC_PASSWORD": "bench"}


def timed(argv, d, env=None):
    os.sync()
    rc, out, err, u = run_usage(argv, d, env)
    if rc != 0:
        sys.exit("%s failed: %s" % (" ".join(argv[:2]), err))
    return u


def lom_env(idle):
    """The environment lom runs in: idle "0" turns its idle workers off."""
    env = dict(os.environ)
    env.pop("LOM_IDLE_WORKERS", None)
    if idle is not None:
        env["LOM_IDLE_WORKERS"] = idle
    return env


def lom_round(lom, d, base, edit, all_steps, env):
    """First commit, and with all_steps the edit commit, discard and switches."""
    doc = os.path.join(d, "art.kra")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(base, doc)
    run([lom, "init", "--repo", doc])
    out = {"first": timed([lom, "commit", "--repo", doc, "--message", "v1", "--author", "b"], d, env)}
    if all_steps:
        run([lom, "create-branch", "--repo", doc, "--name", "old"])
        run([lom, "switch", "--repo", doc, "--branch", "main"])
        shutil.copyfile(edit, doc)
        out["edit"] = timed([lom, "commit", "--repo", doc, "--message", "v2", "--author", "b"], d, env)
        shutil.copyfile(base, doc)
        out["discard"] = timed([lom, "discard", "--repo", doc], d, env)
        out["switch_to_v1"] = timed([lom, "switch", "--repo", doc, "--branch", "old"], d, env)
        out["switch_to_v2"] = timed([lom, "switch", "--repo", doc, "--branch", "main"], d, env)
    shutil.rmtree(d, ignore_errors=True)
    return out


def peer_round(kind, d, base):
    doc = os.path.join(d, "art.kra")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(base, doc)
    env = dict(os.environ, **PEER_ENV)
    repo = os.path.join(d, kind)
    if kind == "borg":
        subprocess.check_call(["borg", "init", "-e", "none", repo], env=env, stdout=subprocess.DEVNULL)
        argv = [shutil.which("borg"), "create", repo + "::v1", "art.kra"]
    else:
        subprocess.check_call(["restic", "init", "-q", "-r", repo], env=env)
        argv = [shutil.which("restic"), "-q", "-r", repo, "backup", "art.kra"]
    os.environ.update(PEER_ENV)
    out = {"first": timed(argv, d)}
    shutil.rmtree(d, ignore_errors=True)
    return out


def median_of(rounds, step, field):
    xs = [r[step][field] for r in rounds if step in r]
    return statistics.median(xs) if xs else None


def summarize(size, tag, nbytes, runs, steps):
    s = {"summary": True, "size": size, "document": tag, "bytes": nbytes, "rounds": len(runs["lom"])}
    for tool, rounds in runs.items():
        for step in steps if tool in LOM_TOOLS else ("first",):
            for field in ("s", "cpu_s", "rss_mib", "faults"):
                v = median_of(rounds, step, field)
                if v is not None:
                    s["%s_%s_%s" % (tool, step, field)] = round(v, 3) if field != "faults" else int(v)
    goals = {}
    first = s["lom_first_s"]
    peers = [p for p in ("borg", "restic") if p in runs]
    for p in peers:
        s["lom_vs_%s_time_ratio" % p] = round(first / s["%s_first_s" % p], 2)
        s["lom_vs_%s_rss_ratio" % p] = round(s["lom_first_rss_mib"] / s["%s_first_rss_mib" % p], 2)
        goals["first_commit_faster_than_%s" % p] = first < s["%s_first_s" % p]
    if peers:
        best = min(s["%s_first_rss_mib" % p] for p in peers)
        goals["first_commit_rss_at_most_best_peer"] = s["lom_first_rss_mib"] <= best
    if "lom_no_idle" in runs:
        for step in steps:
            for field in ("s", "cpu_s", "rss_mib"):
                new, old = s.get("lom_%s_%s" % (step, field)), s.get("lom_no_idle_%s_%s" % (step, field))
                if new is not None and old:
                    s["idle_vs_no_idle_%s_%s_ratio" % (step, field)] = round(new / old, 2)
        for p in peers:
            s["lom_no_idle_vs_%s_time_ratio" % p] = round(s["lom_no_idle_first_s"] / s["%s_first_s" % p], 2)
    if "base" in runs:
        for step in steps:
            for field in ("s", "cpu_s", "rss_mib", "faults"):
                new, old = s.get("lom_%s_%s" % (step, field)), s.get("base_%s_%s" % (step, field))
                if new is not None and old:
                    s["new_vs_old_%s_%s_ratio" % (step, field)] = round(new / old, 2)
        goals["first_commit_faults_at_most_half_old"] = s["new_vs_old_first_faults_ratio"] <= 0.5
        for step in steps[1:]:
            goals["%s_no_slower_than_old" % step] = s["new_vs_old_%s_s_ratio" % step] <= 1.0
    s["goals_met"] = goals
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-bench"))
    ap.add_argument("--sizes", default="200,800", help="document sizes in MiB (shapes of scale_bench.py)")
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--lom", default=benchlib.LOM)
    ap.add_argument("--base-lom", default=None, help="an older lom binary, measured in the same rounds")
    ap.add_argument("--peers", default="true")
    ap.add_argument("--steps", default="first", choices=("first", "all"),
                    help="all: also edit commit, discard and switches for lom")
    ap.add_argument("--idle", default="both", choices=("both", "on", "off"),
                    help="both: lom with its idle workers and without (lom_no_idle); on, off: lom so only")
    ap.add_argument("--kragen", default=benchlib.KRAGEN)
    a = ap.parse_args()
    a.workdir = os.path.abspath(a.workdir)
    os.makedirs(a.workdir, exist_ok=True)
    sizes = [float(x) if "." in x else int(x) for x in a.sizes.split(",")]
    tools = ["lom"] + (["lom_no_idle"] if a.idle == "both" else []) + (["base"] if a.base_lom else [])
    envs = {"lom": lom_env("0" if a.idle == "off" else None), "lom_no_idle": lom_env("0"), "base": lom_env(None)}
    if a.peers == "true":
        tools += [k for k in ("borg", "restic") if shutil.which(k)]
    steps = LOM_STEPS if a.steps == "all" else ("first",)
    docs = {mib: scale_bench.documents(a, mib) for mib in sizes}
    for mib in sizes:
        tag, base, edit = docs[mib]
        runs = {t: [] for t in tools}
        for r in range(a.rounds):
            order = tools[r % len(tools):] + tools[:r % len(tools)]
            for t in order:
                d = os.path.join(a.workdir, "first-" + t)
                if t in LOM_TOOLS:
                    res = lom_round(a.base_lom if t == "base" else a.lom, d, base, edit, a.steps == "all", envs[t])
                else:
                    res = peer_round(t, d, base)
                runs[t].append(res)
                line = {"size": "%gMiB" % mib, "round": r + 1, "tool": t}
                for step, u in res.items():
                    line[step] = {k: round(v, 3) if isinstance(v, float) else v for k, v in u.items()}
                print(json.dumps(line))
                sys.stdout.flush()
        print(json.dumps(summarize("%gMiB" % mib, tag, os.path.getsize(base), runs, steps)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
