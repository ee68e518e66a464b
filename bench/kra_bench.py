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
- with --peers (default on), the same steps with git, borg and restic when
  installed: first backup, the small edit's backup, and restoring the last
  version over the edited file, interleaved with lom's runs of the same steps
  (commit, commit, discard) and of a switch between the two versions in each
  direction; medians of --repeat runs against the median copy+fsync floor of
  the same rounds, each with its peak memory. Dirty pages are flushed (sync)
  before every timed step of every tool, as the floors start clean: no step
  pays for writing back the files of the one before.
- a one-layer "commit --layers" of the edited layer against a normal commit
  of the same edit, and a "stash" + "stash-pop" round trip onto the unchanged
  document against a commit plus a discard (ratios between lom runs).
- the reading commands on a history of --history versions (alternating the
  base and the Krita-style edit): log and layers against status, diff of two
  adjacent versions against the commit of that edit, export of a version
  against a discard.
- thumbnails of a version with its preview and of one without (made from
  the flattened image), against an export of the same version rebuilt from
  the store alone, with peak memory (--only-thumbnail runs just this).
Prints one JSON line per measurement and a summary line per configuration.
Standard library only; needs build/lom, build/bench/floor and kragen.py.
Not measured here: 100-edit histories (history_bench.py) and 50/200/800 MiB
scaling (scale_bench.py).
"""

import argparse
import statistics
import json
import os
import shutil
import subprocess
import sys
import zipfile

from benchlib import ROOT, best_floor, generate, lom_runs, med, run, run_rss, stored_bytes_of_last_commit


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


def peer_runs(kind, d, base, edit):
    """One run of a peer tool: (first, edit, restore) as (seconds, MiB)."""
    doc = os.path.join(d, "art.kra")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copyfile(base, doc)
    env = dict(os.environ, BORG_PASSPHRASE="", BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
               RESTIC_PASSWORD="bench", GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    os.environ.update(env)
    if kind == "git":
        subprocess.check_call(["git", "init", "-q", d])
        steps = [["sh", "-c", "git add art.kra && git commit -qm v1"],
                 ["sh", "-c", "git add art.kra && git commit -qm v2"],
                 ["git", "checkout", "--", "art.kra"]]
    elif kind == "borg":
        repo = os.path.join(d, "borg")
        subprocess.check_call(["borg", "init", "-e", "none", repo], stdout=subprocess.DEVNULL)
        steps = [["borg", "create", repo + "::v1", "art.kra"],
                 ["borg", "create", repo + "::v2", "art.kra"],
                 ["borg", "extract", repo + "::v2", "art.kra"]]
    else:
        repo = os.path.join(d, "restic")
        subprocess.check_call(["restic", "init", "-q", "-r", repo])
        steps = [["restic", "-q", "-r", repo, "backup", "art.kra"],
                 ["restic", "-q", "-r", repo, "backup", "art.kra"],
                 ["sh", "-c", "restic -q -r %s restore latest --target %s/r && cp %s/r/art.kra art.kra && sync art.kra"
                  % (repo, d, d)]]
    out = []
    for i, argv in enumerate(steps):
        if i == 1:
            shutil.copyfile(edit, doc)
        if i == 2:
            shutil.copyfile(base, doc)
        # As for lom: no step pays for writing back the previous one's files.
        os.sync()
        if argv[0] != "sh":
            argv = [shutil.which(argv[0])] + argv[1:]
        else:
            argv = ["/bin/sh"] + argv[1:]
        rc, o, e, secs, rss = run_rss(argv, d)
        if rc != 0:
            sys.exit("%s step %d failed: %s" % (kind, i, e))
        out.append((secs, rss))
    shutil.rmtree(d, ignore_errors=True)
    return out


def layer_uuid(doc, layer_from_bottom):
    """uuid of a paint layer counted from the bottom (1 = bottom), as kragen counts."""
    import xml.etree.ElementTree as ET
    root = ET.fromstring(zipfile.ZipFile(doc).read("maindoc.xml"))
    layers = [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == "layer"]
    return layers[len(layers) - layer_from_bottom].get("uuid")


def bench_layers_and_stash(a, base, edits):
    """Partial save and set-aside round trip, each against its plain counterpart."""
    for edit_name, edit in edits:
        d = os.path.join(a.workdir, "run-layers-%s" % edit_name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        doc = os.path.join(d, "art.kra")
        res = {"measure": "layers_and_stash", "edit": edit_name}

        def lom(*args):
            rc, out, err, secs, rss = run_rss([a.lom, args[0], "--repo", doc] + list(args[1:]), d)
            if rc != 0:
                sys.exit("lom %s failed: %s" % (args[0], err))
            return secs, rss

        shutil.copyfile(base, doc)
        lom("init")
        lom("commit", "--message", "v1", "--author", "b")
        uuid = layer_uuid(base, a.layer)
        best = {}
        for _ in range(2):
            # A normal commit of the edit, then back to v1 for the next measurement.
            shutil.copyfile(edit, doc)
            full, _ = lom("commit", "--message", "full", "--author", "b")
            shutil.copyfile(base, doc)
            lom("commit", "--message", "back", "--author", "b")
            shutil.copyfile(edit, doc)
            part, rss = lom("commit", "--message", "one layer", "--author", "b", "--layers", json.dumps([uuid]))
            shutil.copyfile(base, doc)
            lom("commit", "--message", "back", "--author", "b")
            # Commit + discard against stash + stash-pop of the same edit.
            shutil.copyfile(edit, doc)
            c, _ = lom("commit", "--message", "c", "--author", "b")
            shutil.copyfile(base, doc)
            disc, _ = lom("discard")
            shutil.copyfile(base, doc)
            lom("commit", "--message", "back", "--author", "b")
            shutil.copyfile(edit, doc)
            rc, out, err, st, srss = run_rss([a.lom, "stash", "--repo", doc, "--author", "b"], d)
            if rc != 0:
                sys.exit("stash failed: " + err)
            sid = json.loads(out)["id"]
            pop, prss = lom("stash-pop", "--id", sid)
            lom("discard")
            for k, v in (("full", full), ("part", part), ("commit", c), ("discard", disc), ("stash", st),
                         ("pop", pop)):
                best[k] = min(best.get(k, v), v)
            best["part_rss"] = max(best.get("part_rss", 0), rss)
            best["stash_rss"] = max(best.get("stash_rss", 0), srss, prss)
        res["commit_s"] = round(best["full"], 3)
        res["commit_layers_s"] = round(best["part"], 3)
        res["commit_layers_ratio"] = round(best["part"] / best["full"], 2)
        res["commit_layers_rss_mib"] = round(best["part_rss"], 1)
        res["commit_plus_discard_s"] = round(best["commit"] + best["discard"], 3)
        res["stash_s"] = round(best["stash"], 3)
        res["stash_pop_s"] = round(best["pop"], 3)
        res["stash_round_trip_ratio"] = round((best["stash"] + best["pop"]) / (best["commit"] + best["discard"]), 2)
        res["stash_rss_mib"] = round(best["stash_rss"], 1)
        shutil.rmtree(d, ignore_errors=True)
        print(json.dumps(res))
        sys.stdout.flush()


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
    ap.add_argument("--only-layers", action="store_true", help="run only the partial-save and stash measurement")
    ap.add_argument("--only-thumbnail", action="store_true", help="run only the thumbnail measurement")
    ap.add_argument("--kragen", default=os.path.join(ROOT, "..", "shared", "tools", "kragen.py"))
    ap.add_argument("--peers", default="true", help="also run git, borg and restic (when installed)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of the switch and peer measurements")
    ap.add_argument("--history", type=int, default=100, help="versions for the reading commands (0: skip)")
    a = ap.parse_args()

    os.makedirs(a.workdir, exist_ok=True)
    tag = "%dx%d-%d" % (a.width, a.height, a.layers)
    base = os.path.join(a.workdir, "base-%s.kra" % tag)
    ks = os.path.join(a.workdir, "edit-krita-save-%s.kra" % tag)
    plain = os.path.join(a.workdir, "edit-plain-%s.kra" % tag)
    reports = {}
    generate(a.kragen, base, a.width, a.height, a.layers, 7)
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

    if a.only_thumbnail:
        print(json.dumps(thumbnails(a, base, tag)))
        return
    bench_layers_and_stash(a, base, (("plain", plain), ("krita_save", ks)))
    if a.only_layers:
        return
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

    # Switching between the versions, and the peers on the same steps.
    kinds = ["lom"]
    if a.peers == "true":
        kinds += [k for k in ("git", "borg", "restic") if shutil.which(k)]
    runs = {k: [] for k in kinds}
    floors, rh_floors = [], []
    for _ in range(a.repeat):
        for k in kinds:
            d = os.path.join(a.workdir, "peer-" + k)
            if k == "lom":
                runs[k].append(lom_runs(a.lom, d, base, ks, sync=True))
            else:
                runs[k].append(peer_runs(k, d, base, ks))
        floors.append(best_floor(a.floor, ["copy-fsync", base, os.path.join(a.workdir, "copy.tmp")], repeat=1))
        os.unlink(os.path.join(a.workdir, "copy.tmp"))
        rh_floors.append(best_floor(a.floor, ["read-hash", base], repeat=1))
    floor = statistics.median(floors)
    rh_floor = statistics.median(rh_floors)
    summary = {"floor_copy_fsync_s": round(floor, 4), "floor_read_hash_s": round(rh_floor, 4)}
    names = {"lom": ("first", "edit", "restore", "switch_to_v1", "switch_to_v2"), "git": ("first", "edit", "restore"),
             "borg": ("first", "edit", "restore"), "restic": ("first", "edit", "restore")}
    for k in kinds:
        for j, step in enumerate(names[k]):
            secs = [r[j][0] for r in runs[k]]
            rss = [r[j][1] for r in runs[k]]
            summary["%s_%s_s" % (k, step)] = med(secs)
            summary["%s_%s_copy_fsync_ratio" % (k, step)] = round(statistics.median(secs) / floor, 2)
            if step == "edit":
                summary["%s_%s_read_hash_ratio" % (k, step)] = round(statistics.median(secs) / rh_floor, 2)
            summary["%s_%s_rss_mib" % (k, step)] = round(max(rss), 1)
    print(json.dumps(summary))

    if a.history > 0:
        print(json.dumps(reading_commands(a, base, ks)))
    print(json.dumps(thumbnails(a, base, tag)))


def best_of(argv, cwd, repeat=3):
    """Best time of `repeat` runs; fails loudly when lom fails."""
    best = None
    for _ in range(repeat):
        rc, out, err, secs, _ = run_rss(argv, cwd)
        if rc != 0:
            sys.exit("%s failed: %s" % (argv[1], err))
        best = secs if best is None else min(best, secs)
    return best


def best_rss_of(argv_of, cwd, repeat=3):
    """Best time and peak memory of `repeat` runs of argv_of(); fails loudly."""
    best, rss = None, 0.0
    for _ in range(repeat):
        argv = argv_of()
        rc, out, err, secs, r = run_rss(argv, cwd)
        if rc != 0:
            sys.exit("%s failed: %s" % (argv[1], err))
        best = secs if best is None else min(best, secs)
        rss = max(rss, r)
    return best, rss


def thumbnails(a, base, tag):
    """A thumbnail of a version with its preview.png and of one without (the
    flattened image scaled down), each against exporting that version with
    no working document to copy from (everything rebuilt from the store)."""
    d = os.path.join(a.workdir, "run-thumbnail")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    doc = os.path.join(d, "art.kra")
    bare = os.path.join(a.workdir, "no-preview-%s.kra" % tag)
    if not os.path.exists(bare):
        with zipfile.ZipFile(base) as zin, zipfile.ZipFile(bare + ".part", "w") as zout:
            for info in zin.infolist():
                if info.filename != "preview.png":
                    zout.writestr(info, zin.read(info.filename))
        os.replace(bare + ".part", bare)
    run([a.lom, "init", "--repo", doc])
    ids = {}
    for name, version in (("preview", base), ("image", bare)):
        shutil.copyfile(version, doc)
        rc, out, err, _ = run([a.lom, "commit", "--repo", doc, "--message", name, "--author", "b"], d)
        if rc != 0:
            sys.exit("commit failed: " + err)
        ids[name] = json.loads(out)["id"]
    os.unlink(doc)
    res = {"measure": "thumbnail", "document": tag}
    for name, cid in ids.items():
        out_path = os.path.join(d, "out")

        def argv(cmd, cid=cid):
            if os.path.exists(out_path):
                os.unlink(out_path)
            return [a.lom, cmd, "--repo", doc, "--commit", cid, "--out", out_path]
        thumb_s, thumb_rss = best_rss_of(lambda: argv("thumbnail"), d)
        export_s, export_rss = best_rss_of(lambda: argv("export"), d)
        res["%s_thumbnail_s" % name] = round(thumb_s, 3)
        res["%s_thumbnail_rss_mib" % name] = round(thumb_rss, 1)
        res["%s_export_s" % name] = round(export_s, 3)
        res["%s_export_rss_mib" % name] = round(export_rss, 1)
        res["%s_thumbnail_ratio_export" % name] = round(thumb_s / export_s, 3)
        res["%s_thumbnail_rss_ratio_export" % name] = round(thumb_rss / export_rss, 2)
    shutil.rmtree(d, ignore_errors=True)
    return res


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
