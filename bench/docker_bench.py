#!/usr/bin/env python3
"""The Versions docker's costs in a real Krita under Xvfb, on a generated
document (default 6000x4000, 8 layers) with a history of 50 versions:

- the docker's refresh after a save (status, log of 50 versions, layers,
  and the set-aside list, as QProcesses side by side) against running
  status, log --limit 50 and layers one after the other from a shell
  (goal: at most 1.5x);
- the longest time Krita's interface thread is blocked while the docker
  records a version (a 5 ms QTimer heartbeat; goal: under 50 ms);
- the thumbnails of the 50 versions: made once by lom, then served from
  the cache with no lom run.

The document and its history are made once into the workdir (reruns reuse
them): the first versions are real layer edits, the others saves that
changed no pixel (a copy of the document each), and the last edit is saved
without being recorded. Krita runs with a temporary profile copied from build/krita-profile
(made by scripts/krita-docker-proof.sh when missing). Quick run:

    python3 bench/docker_bench.py --width 1500 --height 1000 --layers 4 --versions 20

Prints one JSON line per measurement, then a summary.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

ROOT = benchlib.ROOT


def sh(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


REAL_EDITS = 5


def resave(src, dest, cycle):
    """A save in which no pixel changed: the same entries, stored, with the
    document information's editing cycles set to `cycle` (Krita counts its
    saves there). Costs one copy of the document instead of an edit."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dest, "w", zipfile.ZIP_STORED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename == "documentinfo.xml":
                data = re.sub(rb"<editing-cycles>\d*</editing-cycles>",
                              b"<editing-cycles>%d</editing-cycles>" % cycle, data, count=1)
            out = zipfile.ZipInfo(info.filename, info.date_time)
            out.compress_type = zipfile.ZIP_STORED
            zout.writestr(out, data)


def make_history(args, lom, work):
    """art.kra with `versions` versions (the first few real layer edits as
    Krita saves them, the others saves that changed no pixel), then one
    more layer edit saved and not recorded: what the docker sees right
    after Krita saved."""
    doc = os.path.join(work, "art.kra")
    ready = os.path.join(work, "history.ready")
    if os.path.exists(ready):
        return doc
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = os.path.join(args.cache, "base-%dx%d-%d.kra" % (args.width, args.height, args.layers))
    os.makedirs(args.cache, exist_ok=True)
    benchlib.generate(benchlib.KRAGEN, base, args.width, args.height, args.layers, 7)
    shutil.copyfile(base, doc)
    sh([lom, "init", "--repo", doc])
    sh([lom, "commit", "--repo", doc, "--message", "v1", "--author", "bench"])
    edited = os.path.join(work, "edit.kra")

    def edit(v):
        sh([sys.executable, benchlib.KRAGEN, "edit", "--in", doc, "--out", edited, "--layer",
            str(1 + v % args.layers), "--tiles", "6", "--seed", str(100 + v), "--krita-save", "--quiet"])
        os.replace(edited, doc)

    for v in range(2, args.versions + 1):
        if v <= REAL_EDITS:
            edit(v)
        else:
            resave(doc, edited, v)
            os.replace(edited, doc)
        sh([lom, "commit", "--repo", doc, "--message", "edit %d" % v, "--author", "bench"])
        print(json.dumps({"history": v}), file=sys.stderr, flush=True)
    edit(args.versions + 1)
    open(ready, "w").close()
    return doc


def shell_floor(lom, doc, rounds):
    """status, log --limit 50 and layers one after the other, as a shell runs them."""
    script = '"$0" status --repo "$1" >/dev/null && "$0" log --repo "$1" --limit 50 >/dev/null && ' \
             '"$0" layers --repo "$1" >/dev/null'
    times = []
    for _ in range(rounds):
        rc, _, err, secs = benchlib.run(["bash", "-c", script, lom, doc])
        if rc != 0:
            sys.exit("shell commands failed: " + err)
        times.append(secs)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--versions", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "lom-docker-bench"))
    ap.add_argument("--seconds", type=int, default=3600, help="Krita is killed after this")
    args = ap.parse_args()
    args.cache = os.path.join(args.workdir, "docs")
    lom = os.environ.get("LOM_BIN", benchlib.LOM)
    name = "%dx%d-%d-%dv" % (args.width, args.height, args.layers, args.versions)
    work = os.path.join(args.workdir, name)
    make_history(args, lom, work)
    # The docker's runs start after Krita opened the document: the copy
    # keeps the prepared history for reruns.
    run_dir = tempfile.mkdtemp(prefix="lom-docker-bench-run.")
    try:
        shutil.copytree(work, os.path.join(run_dir, "doc"), symlinks=True)
        run_doc = os.path.join(run_dir, "doc", "art.kra")
        floor = shell_floor(lom, run_doc, args.rounds)
        print(json.dumps({"measure": "shell", "document": name, "status_log50_layers_s": round(floor, 4)}),
              flush=True)
        out = os.path.join(run_dir, "out")
        os.makedirs(out)
        env = dict(os.environ, LOM_BIN=lom, LOM_BENCH_DOC=run_doc, LOM_BENCH_ROUNDS=str(args.rounds),
                   LOM_DOCKER_BENCH_OUT=out)
        rc = subprocess.call([os.path.join(ROOT, "bench", "docker_bench.sh"), str(args.seconds)], env=env)
        if os.environ.get("LOM_BENCH_PROFILE") and os.path.exists(os.path.join(out, "commit-profile.txt")):
            # LOM_BENCH_PROFILE=FILE: the Python profile of Krita's interface
            # thread during the commit goes there
            shutil.copyfile(os.path.join(out, "commit-profile.txt"), os.environ["LOM_BENCH_PROFILE"])
        notes, failures = {}, []
        try:
            for line in open(os.path.join(out, "steps.jsonl"), encoding="utf-8"):
                r = json.loads(line)
                if "note" in r:
                    notes.update(r["note"])
                if "check" in r and not r["ok"]:
                    failures.append(r["check"])
                if r.get("error"):
                    failures.append(r["error"])
                if "skip" in r:
                    print(json.dumps({"skip": r["skip"]}), flush=True)
        except OSError:
            failures.append("no record from Krita (exit %d)" % rc)
        for key in sorted(notes):
            print(json.dumps({"measure": key, "value": notes[key]}), flush=True)
        summary = {"summary": True, "document": name, "shell_s": round(floor, 4)}
        if "refresh_median_s" in notes:
            summary["refresh_s"] = notes["refresh_median_s"]
            summary["refresh_ratio_shell"] = round(notes["refresh_median_s"] / floor, 2)
        for key in ("heartbeat_longest_commit_ms", "heartbeat_longest_with_refresh_ms", "commit_s",
                    "thumbnails", "thumbnails_first_s", "thumbnails_cached_s", "thumbnails_made_again"):
            if key in notes:
                summary[key] = notes[key]
        summary["goals_met"] = {
            "refresh_at_most_1.5x_shell": summary.get("refresh_ratio_shell", 99) <= 1.5,
            "ui_block_under_50ms": notes.get("heartbeat_longest_commit_ms", 1e9) < 50,
            "thumbnails_cached": notes.get("thumbnails_made_again") == 0,
        }
        if failures:
            summary["failures"] = failures
        print(json.dumps(summary), flush=True)
        return 1 if failures else 0
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
