#!/usr/bin/python3
"""kra_bench.py [--workdir DIR] [--width W --height H --layers N] [--configs ...]

Document benchmark: on a generated document (default 6000x4000, 8 layers,
over 100 MB) measures, each as a ratio against floors taken in the same run:
- the first commit;
- a commit after an edit that repaints 20 tiles of one layer, saved the way
  Krita saves (every layer block rewritten in a new tile order), against
  reading + hashing the file once;
- the same edit saved without Krita's reordering;
- a discard after such an edit, against copying the file with fsync;
- bytes added to the store by the small edit, against the compressed size of
  the repainted tiles;
- peak memory (max RSS) of every lom run;
- the reading commands on a history of --history versions (alternating the
  base and the Krita-style edit): log and layers against status, diff of two
  adjacent versions against the commit of that edit, export of a version
  against a discard.
Prints one JSON line per measurement and a summary line per configuration.
Standard library only; needs build/lom, build/bench/floor and kragen.py.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(argv, cwd=None):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate()
    secs = time.monotonic() - t0
    return p.returncode, out.decode(), err.decode(), secs


def run_rss(argv, cwd=None):
    """Runs argv; returns (rc, stdout, stderr, seconds, max RSS in MiB)."""
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        if cwd:
            os.chdir(cwd)
        out = os.open(os.path.join(cwd or ".", ".bench.out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        err = os.open(os.path.join(cwd or ".", ".bench.err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(out, 1)
        os.dup2(err, 2)
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, ru = os.wait4(pid, 0)
    secs = time.monotonic() - t0
    rc = os.waitstatus_to_exitcode(status)
    out = open(os.path.join(cwd or ".", ".bench.out")).read()
    err = open(os.path.join(cwd or ".", ".bench.err")).read()
    return rc, out, err, secs, ru.ru_maxrss / 1024.0


def best_floor(floor_bin, args, repeat=3):
    best = None
    for _ in range(repeat):
        rc, out, err, _ = run([floor_bin] + args)
        if rc != 0:
            sys.exit("floor failed: " + err)
        s = json.loads(out)["seconds"]
        best = s if best is None else min(best, s)
    return best


def repainted_tiles_bytes(doc, report):
    """Compressed size of the repainted tiles in the edited document."""
    entry = report["layer"]["entry"]
    want = set(tuple(t) for t in report["repainted_tiles"])
    data = zipfile.ZipFile(doc).read(entry)
    pos = 0
    count = 0
    for _ in range(5):
        nl = data.index(b"\n", pos)
        line = data[pos:nl]
        if line.startswith(b"DATA "):
            count = int(line[5:].strip())
        pos = nl + 1
    total = 0
    for _ in range(count):
        nl = data.index(b"\n", pos)
        x, y, _, n = data[pos:nl].decode().split(",")
        if (int(x), int(y)) in want:
            total += int(n)
        pos = nl + 1 + int(n)
    return total


def stored_bytes_of_last_commit(store):
    lines = [l for l in open(os.path.join(store, "commits.log")).read().splitlines() if l.strip()]
    return json.loads(lines[-1]).get("storedBytes", 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-bench"))
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--layer", type=int, default=4, help="layer repainted by the edit")
    ap.add_argument("--configs", default="10:false,10:true,50:false,3:false",
                    help="deltaChainMax:tilePixelDeltas pairs")
    ap.add_argument("--lom", default=os.path.join(ROOT, "build", "lom"))
    ap.add_argument("--floor", default=os.path.join(ROOT, "build", "bench", "floor"))
    ap.add_argument("--kragen", default=os.path.join(ROOT, "..", "shared", "tools", "kragen.py"))
    ap.add_argument("--history", type=int, default=100, help="versions for the reading commands (0: skip)")
    a = ap.parse_args()

    os.makedirs(a.workdir, exist_ok=True)
    tag = "%dx%d-%d" % (a.width, a.height, a.layers)
    base = os.path.join(a.workdir, "base-%s.kra" % tag)
    ks = os.path.join(a.workdir, "edit-krita-save-%s.kra" % tag)
    plain = os.path.join(a.workdir, "edit-plain-%s.kra" % tag)
    reports = {}
    if not os.path.exists(base):
        subprocess.check_call([sys.executable, a.kragen, "gen", "--out", base, "--width", str(a.width),
                               "--height", str(a.height), "--layers", str(a.layers), "--seed", "7", "--quiet"])
    for path, extra in ((ks, ["--krita-save"]), (plain, [])):
        rep = path + ".json"
        if not os.path.exists(path) or not os.path.exists(rep):
            out = subprocess.check_output([sys.executable, a.kragen, "edit", "--in", base, "--out", path,
                                           "--layer", str(a.layer), "--tiles", "20", "--seed", "11"] + extra)
            open(rep, "w").write(out.decode())
        reports[path] = json.loads(open(rep).read())
    size = os.path.getsize(base)
    read_hash = best_floor(a.floor, ["read-hash", base])
    copy_fsync = best_floor(a.floor, ["copy-fsync", base, os.path.join(a.workdir, "copy.tmp")])
    os.unlink(os.path.join(a.workdir, "copy.tmp"))
    tiles_bytes = repainted_tiles_bytes(ks, reports[ks])
    print(json.dumps({"document": tag, "bytes": size, "floor_read_hash_s": round(read_hash, 4),
                      "floor_copy_fsync_s": round(copy_fsync, 4), "repainted_tiles_compressed_bytes": tiles_bytes}))

    for cfg in a.configs.split(","):
        dcm, tpd = cfg.split(":")
        results = {"deltaChainMax": int(dcm), "tilePixelDeltas": tpd == "true"}
        for edit_name, edit in (("krita_save", ks), ("plain", plain)):
            d = os.path.join(a.workdir, "run-%s-%s" % (cfg.replace(":", "-"), edit_name))
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            doc = os.path.join(d, "art.kra")
            shutil.copyfile(base, doc)
            rc, out, err, _ = run([a.lom, "init", "--repo", doc])
            store = json.loads(out)["store"]
            cfgpath = os.path.join(store, "config.json")
            c = json.load(open(cfgpath))
            c["deltaChainMax"] = int(dcm)
            c["tilePixelDeltas"] = tpd == "true"
            open(cfgpath, "w").write(json.dumps(c))
            rc, out, err, secs, rss = run_rss([a.lom, "commit", "--repo", doc, "--message", "v1", "--author", "b"], d)
            if rc != 0:
                sys.exit("first commit failed: " + err)
            if edit_name == "krita_save":
                results["first_commit_s"] = round(secs, 3)
                results["first_commit_ratio"] = round(secs / read_hash, 2)
                results["first_commit_rss_mib"] = round(rss, 1)
                results["first_commit_store_bytes"] = stored_bytes_of_last_commit(store)
            shutil.copyfile(edit, doc)
            rc, out, err, secs, rss = run_rss([a.lom, "commit", "--repo", doc, "--message", "v2", "--author", "b"], d)
            if rc != 0:
                sys.exit("edit commit failed: " + err)
            added = stored_bytes_of_last_commit(store)
            results["edit_%s_commit_s" % edit_name] = round(secs, 3)
            results["edit_%s_commit_ratio" % edit_name] = round(secs / read_hash, 2)
            results["edit_%s_commit_rss_mib" % edit_name] = round(rss, 1)
            results["edit_%s_stored_bytes" % edit_name] = added
            results["edit_%s_stored_ratio" % edit_name] = round(added / max(1, tiles_bytes), 2)
            if edit_name == "krita_save":
                # Discard after an edit: the working file holds the other version.
                shutil.copyfile(base, doc)
                rc, out, err, secs, rss = run_rss([a.lom, "discard", "--repo", doc], d)
                if rc != 0:
                    sys.exit("discard failed: " + err)
                results["discard_s"] = round(secs, 3)
                results["discard_ratio"] = round(secs / copy_fsync, 2)
                results["discard_rss_mib"] = round(rss, 1)
            shutil.rmtree(d, ignore_errors=True)
        print(json.dumps(results))

    if a.history > 0:
        print(json.dumps(reading_commands(a, base, ks)))


def best_of(argv, cwd, repeat=3):
    """Best time of `repeat` runs; fails loudly when lom fails."""
    best = None
    for _ in range(repeat):
        rc, out, err, secs, _ = run_rss(argv, cwd)
        if rc != 0:
            sys.exit("%s failed: %s" % (argv[1], err))
        best = secs if best is None else min(best, secs)
    return best


def reading_commands(a, base, edit):
    """log, layers, diff and export on a history of a.history versions."""
    d = os.path.join(a.workdir, "run-reading")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    doc = os.path.join(d, "art.kra")
    shutil.copyfile(base, doc)
    run([a.lom, "init", "--repo", doc])
    edit_commit = None
    for i in range(a.history):
        shutil.copyfile(edit if i % 2 else base, doc)
        rc, out, err, secs, _ = run_rss([a.lom, "commit", "--repo", doc, "--message", "v%d" % i, "--author", "b"], d)
        if rc != 0:
            sys.exit("history commit failed: " + err)
        if i % 2 and edit_commit is None:
            edit_commit = secs
    rc, out, err, _ = run([a.lom, "log", "--repo", doc])
    ids = [c["id"] for c in json.loads(out)["commits"]]
    res = {"versions": len(ids), "edit_commit_s": round(edit_commit, 3)}
    store = json.loads(run([a.lom, "status", "--repo", doc])[1])["store"]
    cache = os.path.join(d, store, "worktree.json")

    # The working document after a Krita-style save of the edit (the tip holds the other version).
    shutil.copyfile(edit if len(ids) % 2 == 1 else base, doc)
    def status_hashing():
        if os.path.exists(cache):
            os.unlink(cache)
        return run_rss([a.lom, "status", "--repo", doc], d)[3]
    status_s = min(status_hashing() for _ in range(3))
    res["status_s"] = round(status_s, 3)
    for name, argv in (("log", [a.lom, "log", "--repo", doc]), ("layers", [a.lom, "layers", "--repo", doc])):
        secs = best_of(argv, d)
        res[name + "_s"] = round(secs, 3)
        res[name + "_ratio_status"] = round(secs / status_s, 2)
    diff_s = best_of([a.lom, "diff", "--repo", doc, "--from", ids[1], "--to", ids[0]], d)
    res["diff_adjacent_s"] = round(diff_s, 3)
    res["diff_adjacent_ratio_commit"] = round(diff_s / edit_commit, 2)
    pic = os.path.join(d, "changes.png")
    if os.path.exists(pic):
        os.unlink(pic)
    res["diff_picture_s"] = round(run_rss([a.lom, "diff", "--repo", doc, "--picture", pic], d)[3], 3)

    # export of an old version, against discarding the working document back to the tip.
    out_path = os.path.join(d, "old.kra")
    export_s = None
    for _ in range(3):
        if os.path.exists(out_path):
            os.unlink(out_path)
        rc, out, err, secs, rss = run_rss([a.lom, "export", "--repo", doc, "--commit", ids[len(ids) // 2],
                                           "--out", out_path], d)
        if rc != 0:
            sys.exit("export failed: " + err)
        export_s = secs if export_s is None else min(export_s, secs)
    discard_s = None
    for _ in range(3):
        shutil.copyfile(edit if len(ids) % 2 == 1 else base, doc)
        rc, out, err, secs, rss = run_rss([a.lom, "discard", "--repo", doc], d)
        if rc != 0:
            sys.exit("discard failed: " + err)
        discard_s = secs if discard_s is None else min(discard_s, secs)
    res["export_s"] = round(export_s, 3)
    res["discard_s"] = round(discard_s, 3)
    res["export_ratio_discard"] = round(export_s / discard_s, 2)
    shutil.rmtree(d, ignore_errors=True)
    return res


if __name__ == "__main__":
    main()
