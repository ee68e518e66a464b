#!/usr/bin/python3
"""history_bench.py [--workdir DIR] [--width W --height H --layers N] [--versions V]

History flatness benchmark: does lom get slower as a document's history
grows? On a generated document (default 6000x4000, 8 layers, ~197 MiB, as in
kra_bench.py) V versions (default 100) are committed: version 1 is the
generated document, version k (k >= 2) is the document after k-1 successive
small Krita-style edits (each repaints --tiles tiles, default 20, of one
layer of the previous edited file, seed 1000+k, and is saved the way Krita
saves: every layer block's tiles reordered). One more edit (V) is made for
the discard. The edits are generated ahead of time, outside any timing, and
kept in DIR/edits-WxH-L/ so reruns skip them (that takes V documents of disk:
~20 GiB at the default size; --keep-edits false makes each edit just before
its commit, still outside timing, and deletes it after use).

Measured, each lom run on its own with its peak memory (max RSS); the page
cache is flushed (sync) before every timed run so no run pays for an earlier
one's writes:
- the commit time of every version and whether its edit changed the
  flattened image (decoding it doubles a small commit at 3000x2000, and the
  generator changes it in some edits only); the growth of a small-edit
  commit from the start to the end of the history, like with like: for each
  kind of edit, the median of its last ten commits against its first ten
  (goal: at most 1.2x for both); for reference also the median of versions
  2-4 against the last three and the raw ratio of the last commit to the
  2nd, which mix the two kinds;
- a discard back to the tip after an edit (median of 3), the reference for:
- going to older versions: for versions 1, V/4, V/2, 3V/4, V-1 (a branch
  "at-K" is made at each while the history is built), a switch from the tip
  to that branch and back (medians of 3), and an export of that version and
  of the tip to a separate document (median of 3), each as a ratio to the
  discard (goal: at most 1.5x);
  an export of an older version is also divided by the export of the tip,
  which leaves out what rebuilding from the store costs anyway (a discard
  after a Krita save finds most layer blocks' content in the working file);
- status on the clean document right after versions 2, V/2 and V (median of
  3 each, and the fastest; goal: constant);
- for context, reading+hashing and copying+fsyncing the document (floors,
  build/bench/floor), and the store's size at the end.
Prints one JSON line per measurement and a summary line, e.g. (2000x1500,
4 layers, 30 versions, busy machine):
  {"measure": "restore", "version": 1, "switch_to_s": 1.005,
   "switch_to_ratio_discard": 2.48, "switch_back_s": 1.28, ...}
  {"summary": true, "document": "2000x1500-4", "versions": 30, ...,
   "commit_growth_ratio": 0.68, "commit_growth_raw_ratio": 0.98, ...,
   "restore_worst_ratio_discard": 3.16, "status_growth_ratio": 1.22, ...,
   "max_rss_mib": {"commit": 57.9, ...}, "goals_met": {...}}
Quick run: --width 1500 --height 1000 --layers 3 --versions 10.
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
import zipfile

import benchlib
from benchlib import best_floor, generate, med


def sample_versions(n):
    """Versions to go back to: 1, n/4, n/2, 3n/4 and n-1 (distinct, below the tip)."""
    out = []
    for k in (1, n // 4, n // 2, (3 * n) // 4, n - 1):
        if 1 <= k < n and k not in out:
            out.append(k)
    return out


def status_versions(n):
    out = []
    for k in (2, n // 2, n):
        if 2 <= k <= n and k not in out:
            out.append(k)
    return out


class Edits:
    """The chain of edited documents: edit i (1-based) is made from edit i-1
    (edit 0 is the generated document) by repainting tiles of one layer."""

    def __init__(self, a, base, folder, count):
        self.a, self.base, self.folder, self.count = a, base, folder, count
        rng = random.Random(a.seed)
        self.layers = [rng.randint(1, a.layers) for _ in range(count)]
        os.makedirs(folder, exist_ok=True)

    def path(self, i):
        return self.base if i == 0 else os.path.join(self.folder, "e%04d.kra" % i)

    def make(self, i):
        out = self.path(i)
        if os.path.exists(out):
            return out
        prev = self.path(i - 1)
        if not os.path.exists(prev):
            self.make(i - 1)
        tmp = out + ".part"
        subprocess.check_call([sys.executable, self.a.kragen, "edit", "--in", prev, "--out", tmp, "--layer",
                               str(self.layers[i - 1]), "--tiles", str(self.a.tiles), "--seed", str(1000 + i),
                               "--krita-save", "--quiet"])
        os.replace(tmp, out)
        return out

    def done_with(self, i):
        """Without --keep-edits, edit i is deleted once edit i+1 exists and it was used."""
        if self.a.keep_edits == "false" and i > 0 and os.path.exists(self.path(i + 1)):
            os.unlink(self.path(i))


def composite_crc(path):
    """CRC-32 of the document's flattened image, as its archive directory records it."""
    try:
        with zipfile.ZipFile(path) as z:
            return z.getinfo("mergedimage.png").CRC
    except (KeyError, zipfile.BadZipFile):
        return None


def growth_by_kind(commit_s, changed, n, span=10):
    """Commit growth compared like with like: an edit that changes the
    flattened image costs its decoding on top (about twice the commit at
    3000x2000), and which edits do is up to the generator. For each kind,
    the median of its last `span` commits over the median of its first
    `span` (fewer when the history holds fewer of that kind)."""
    out = {}
    for kind, name in ((True, "flattened_image_changed"), (False, "flattened_image_same")):
        ks = [k for k in range(2, n + 1) if changed.get(k) == kind]
        m = min(span, len(ks) // 2)
        if m >= 1:
            first = statistics.median([commit_s[k] for k in ks[:m]])
            last = statistics.median([commit_s[k] for k in ks[-m:]])
            out[name] = {"commits": len(ks), "first_median_s": round(first, 3), "last_median_s": round(last, 3),
                         "growth_ratio": round(last / first, 2)}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-history-bench"))
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--versions", type=int, default=100, help="versions committed, the generated document first")
    ap.add_argument("--tiles", type=int, default=20, help="tiles repainted by each edit")
    ap.add_argument("--seed", type=int, default=7, help="seed of the generated document and the edits' layers")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each status, discard, switch and export")
    ap.add_argument("--keep-edits", default="true",
                    help="true: make all edits ahead and keep them in the workdir for reruns; "
                         "false: make each just before its commit and delete it after use")
    ap.add_argument("--lom", default=benchlib.LOM)
    ap.add_argument("--floor", default=benchlib.FLOOR)
    ap.add_argument("--kragen", default=benchlib.KRAGEN)
    a = ap.parse_args()
    if a.versions < 4:
        sys.exit("--versions must be at least 4")
    a.workdir = os.path.abspath(a.workdir)
    os.makedirs(a.workdir, exist_ok=True)

    tag = "%dx%d-%d" % (a.width, a.height, a.layers)
    base = os.path.join(a.workdir, "base-%s.kra" % tag)
    generate(a.kragen, base, a.width, a.height, a.layers, a.seed)
    n = a.versions
    # Edits 1..n-1 become versions 2..n; edit n is the unsaved change thrown away by discard.
    edits = Edits(a, base, os.path.join(a.workdir, "edits-%s-t%d-s%d" % (tag, a.tiles, a.seed)), n)
    if a.keep_edits == "true":
        for i in range(1, n + 1):
            edits.make(i)

    d = os.path.join(a.workdir, "run")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    doc = os.path.join(d, "art.kra")
    rss = {}

    def lom(cmd, *args, timed=True):
        """Runs lom; returns (stdout, seconds, max RSS in MiB); exits on failure."""
        argv = [a.lom, cmd, "--repo", doc] + list(args)
        if timed:
            os.sync()
        rc, out, err, secs, mib = benchlib.run_rss(argv, d)
        if rc != 0:
            sys.exit("lom %s failed: %s" % (cmd, err.strip()))
        rss[cmd] = max(rss.get(cmd, 0.0), mib)
        return out, secs, mib

    shutil.copyfile(base, doc)
    out, _, _ = lom("init", timed=False)
    store = os.path.normpath(os.path.join(d, json.loads(out)["store"]))
    print(json.dumps({"document": tag, "bytes": os.path.getsize(base), "versions": n, "tiles_per_edit": a.tiles,
                      "edits": os.path.dirname(edits.path(1))}))
    sys.stdout.flush()

    samples = sample_versions(n)
    at_status = status_versions(n)
    commit_s, ids, statuses, changed = {}, {}, {}, {}
    prev_crc = None
    for k in range(1, n + 1):
        src = edits.make(k - 1)
        shutil.copyfile(src, doc)
        crc = composite_crc(doc)
        changed[k] = k > 1 and crc != prev_crc
        prev_crc = crc
        edits.done_with(k - 2)
        out, secs, mib = lom("commit", "--message", "version %d" % k, "--author", "bench")
        ids[k] = json.loads(out)["id"]
        commit_s[k] = secs
        line = {"measure": "commit", "version": k, "commit_s": round(secs, 3), "rss_mib": round(mib, 1),
                "stored_bytes": benchlib.stored_bytes_of_last_commit(store), "flattened_image_changed": changed[k]}
        if k in samples:
            lom("create-branch", "--name", "at-%d" % k, timed=False)
            lom("switch", "--branch", "main", timed=False)
        if k in at_status:
            times, clean = [], True
            for _ in range(a.repeat):
                out, secs, mib = lom("status")
                times.append(secs)
                clean = clean and json.loads(out)["changes"] == []
            statuses[k] = statistics.median(times)
            line["status_s"] = round(statuses[k], 4)
            line["status_min_s"] = round(min(times), 4)
            line["status_rss_mib"] = round(mib, 1)
            line["status_clean"] = clean
        print(json.dumps(line))
        sys.stdout.flush()

    # Floors of the tip document, for context.
    copy_tmp = os.path.join(a.workdir, "copy.tmp")
    read_hash = best_floor(a.floor, ["read-hash", doc])
    copy_fsync = best_floor(a.floor, ["copy-fsync", doc, copy_tmp])
    os.unlink(copy_tmp)

    # Discard back to the tip after an edit (the tip's edit saved once more).
    discards = []
    for _ in range(a.repeat):
        shutil.copyfile(edits.make(n), doc)
        discards.append(lom("discard")[1])
    discard = statistics.median(discards)
    if a.keep_edits == "false":
        for i in (n - 1, n):
            if i > 0 and os.path.exists(edits.path(i)):
                os.unlink(edits.path(i))
    print(json.dumps({"measure": "discard_to_tip", "discard_s": round(discard, 3), "rss_mib": round(rss["discard"], 1),
                      "floor_read_hash_s": round(read_hash, 4), "floor_copy_fsync_s": round(copy_fsync, 4),
                      "discard_ratio_copy_fsync": round(discard / copy_fsync, 2)}))
    sys.stdout.flush()

    # Going to older versions, and exporting them.
    restore = {}
    exported = os.path.join(d, "exported.kra")
    tip_export = None
    for k in [n] + samples:
        to, back, exp, mibs = [], [], [], []
        for _ in range(a.repeat):
            if k != n:
                _, secs, mib = lom("switch", "--branch", "at-%d" % k)
                to.append(secs)
                mibs.append(mib)
                _, secs, mib = lom("switch", "--branch", "main")
                back.append(secs)
                mibs.append(mib)
            if os.path.exists(exported):
                os.unlink(exported)
            _, secs, mib = lom("export", "--commit", ids[k], "--out", exported)
            exp.append(secs)
            mibs.append(mib)
        os.unlink(exported)
        line = {"measure": "restore", "version": "tip" if k == n else k}
        if to:
            line["switch_to_s"] = med(to)
            line["switch_to_ratio_discard"] = round(statistics.median(to) / discard, 2)
            line["switch_back_s"] = med(back)
            line["switch_back_ratio_discard"] = round(statistics.median(back) / discard, 2)
        line["export_s"] = med(exp)
        line["export_ratio_discard"] = round(statistics.median(exp) / discard, 2)
        if k != n:
            # Against exporting the tip: what the version's age alone costs.
            line["export_ratio_tip_export"] = round(statistics.median(exp) / tip_export, 2)
        else:
            tip_export = statistics.median(exp)
        line["rss_mib"] = round(max(mibs), 1)
        restore[k] = line
        print(json.dumps(line))
        sys.stdout.flush()
    if json.loads(lom("status", timed=False)[0])["changes"] != []:
        sys.exit("the document is not at the tip after the switches")

    store_bytes = 0
    for folder, _, names in os.walk(store):
        for name in names:
            store_bytes += os.lstat(os.path.join(folder, name)).st_blocks * 512
    first3 = statistics.median([commit_s[k] for k in (2, 3, 4)])
    last3 = statistics.median([commit_s[k] for k in (n - 2, n - 1, n)])
    growth = last3 / first3
    worst = max(v for line in restore.values() for key, v in line.items() if key.endswith("_ratio_discard"))
    age_worst = max(line["export_ratio_tip_export"] for line in restore.values() if "export_ratio_tip_export" in line)
    switch_worst = max([line["switch_to_ratio_discard"] for line in restore.values() if "switch_to_s" in line] +
                       [line["switch_back_ratio_discard"] for line in restore.values() if "switch_back_s" in line])
    status_growth = statuses[n] / statuses[2]
    by_kind = growth_by_kind(commit_s, changed, n)
    kind_growth = max((v["growth_ratio"] for v in by_kind.values()), default=growth)
    summary = {
        "summary": True, "document": tag, "bytes": os.path.getsize(base), "versions": n,
        "commit_first_s": round(commit_s[1], 3),
        "commit_first_ratio_read_hash": round(commit_s[1] / read_hash, 2),
        "commit_v2_4_median_s": round(first3, 3),
        "commit_last3_median_s": round(last3, 3),
        "commit_growth_ratio": round(growth, 2),
        "commit_growth_raw_ratio": round(commit_s[n] / commit_s[2], 2),
        "commit_growth_by_kind": by_kind,
        "commit_growth_worst_kind_ratio": kind_growth,
        "commit_edit_ratio_read_hash": round(last3 / read_hash, 2),
        "discard_to_tip_s": round(discard, 3),
        "switch_worst_ratio_discard": switch_worst,
        "restore_worst_ratio_discard": worst,
        "export_worst_ratio_tip_export": age_worst,
        "status_s": {str(k): round(v, 4) for k, v in statuses.items()},
        "status_growth_ratio": round(status_growth, 2),
        "store_bytes": store_bytes,
        "max_rss_mib": {k: round(v, 1) for k, v in sorted(rss.items())},
        "goals_met": {"commit_growth_at_most_1.2x": kind_growth <= 1.2, "switch_at_most_1.5x_discard": switch_worst <= 1.5,
                      "restore_at_most_1.5x_discard": worst <= 1.5, "status_constant_1.2x": status_growth <= 1.2},
    }
    print(json.dumps(summary))
    shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
