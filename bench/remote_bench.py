#!/usr/bin/python3
"""remote_bench.py [--workdir DIR] [--width W --height H --layers N] [--versions N] [--peers true|false]

Sharing benchmark on a single-node Ceph RADOS Gateway (scripts/s3-server.sh,
started in WORKDIR/s3 unless already running there, stopped at the end
unless --keep-gateway): on a generated document (default 6000x4000, 8
layers) measures, with peak memory (max RSS) of every lom run,
- the first push of the whole document;
- a commit of an edit that repaints 20 tiles of one layer and its push: the
  bytes the push sent against the store's growth for that edit (goal: at
  most 1.2x);
- the fetch of that edit into a clone made before it;
- the clone of a history of --versions versions (the base and a chain of
  20-tile edits, each pushed as it was committed);
- with --peers (default), the same first upload and edit with Debian's
  restic ("restic backup" to a repository in a bucket of the same gateway)
  and rclone ("rclone copy" of the file to a bucket), timed the same way;
  the bytes each added to its bucket (the gateway's bucket statistics).
  Goal: a pushed edit costs less time and at least 50x fewer bytes than
  restic's backup of the same edit.
Prints one JSON line per measurement and a summary line. Standard library
only; needs build/lom, kragen.py, the Ceph packages (LOM_WITH_S3=1
scripts/setup.sh) and, for the peers, `apt-get install restic rclone`.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

from benchlib import ROOT, generate, med, run, run_rss

S3_SERVER = os.path.join(ROOT, "scripts", "s3-server.sh")


def emit(d):
    print(json.dumps(d))
    sys.stdout.flush()


def store_bytes(store):
    """Apparent size of the store's files, leaving out the caches a command may rewrite."""
    total = 0
    for dirpath, _, files in os.walk(store):
        for f in files:
            if f in ("tip.cache", "worktree.json", "lom.lock.info", "lom.readers", "lom.lock"):
                continue
            total += os.path.getsize(os.path.join(dirpath, f))
    return total


def store_of(folder):
    lom_dir = os.path.join(folder, ".lom")
    return os.path.join(lom_dir, os.listdir(lom_dir)[0])


class Gateway:
    def __init__(self, folder, keep):
        self.folder = folder
        self.keep = keep
        env = dict(os.environ, LOM_S3_DIR=folder)
        t0 = time.monotonic()
        out = subprocess.check_output([S3_SERVER, "start"], env=env).decode()
        self.start_s = round(time.monotonic() - t0, 1)
        self.env = {}
        for line in out.splitlines():
            if line.startswith("export "):
                k, v = line[len("export "):].split("=", 1)
                self.env[k] = v
        self.endpoint = self.env["LOM_S3_ENDPOINT"]
        self.bucket = self.env["LOM_S3_BUCKET"]
        self.port = self.endpoint.rsplit(":", 1)[1]

    def bucket_bytes(self, bucket):
        """Bytes the gateway holds in a bucket (0 when it has none yet)."""
        p = subprocess.run(["radosgw-admin", "-c", os.path.join(self.folder, "ceph.conf"), "-n", "client.rgw.a",
                            "bucket", "stats", "--bucket", bucket], capture_output=True)
        if p.returncode != 0:
            return 0
        usage = json.loads(p.stdout).get("usage", {})
        return sum(u.get("size", 0) for u in usage.values())

    def stop(self):
        if not self.keep:
            subprocess.run([S3_SERVER, "stop"], env=dict(os.environ, LOM_S3_DIR=self.folder))


def lom_env(gw):
    env = dict(os.environ)
    env.update(gw.env)
    return env


def timed(argv, cwd, env, what):
    """Runs a lom (or peer) command with dirty pages flushed first; (doc, seconds, rss)."""
    os.sync()
    old = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        rc, out, err, secs, rss = run_rss(argv, cwd)
    finally:
        os.environ.clear()
        os.environ.update(old)
    if rc != 0:
        sys.exit("%s failed: %s %s" % (what, out, err))
    try:
        doc = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
    except ValueError:
        doc = {"output": out[-400:]}
    return doc, round(secs, 3), round(rss, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=os.environ.get("LOM_BENCH_DIR", "/tmp/lom-bench"))
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--versions", type=int, default=21, help="versions of the cloned history (base + edits)")
    ap.add_argument("--lom", default=os.path.join(ROOT, "build", "lom"))
    ap.add_argument("--kragen", default=os.path.join(ROOT, "..", "shared", "tools", "kragen.py"))
    ap.add_argument("--peers", default="true")
    ap.add_argument("--keep-gateway", action="store_true")
    a = ap.parse_args()
    lom = a.lom

    os.makedirs(a.workdir, exist_ok=True)
    tag = "%dx%d-%d" % (a.width, a.height, a.layers)
    base = os.path.join(a.workdir, "base-%s.kra" % tag)
    generate(a.kragen, base, a.width, a.height, a.layers, 7)
    edits = []
    prev = base
    for i in range(1, a.versions):
        path = os.path.join(a.workdir, "chain-%s-%02d.kra" % (tag, i))
        if not os.path.exists(path):
            tmp = path + ".part"
            subprocess.check_call([sys.executable, a.kragen, "edit", "--in", prev, "--out", tmp, "--layer",
                                   str(i % a.layers + 1), "--tiles", "20", "--seed", str(100 + i), "--quiet"])
            os.replace(tmp, path)
        edits.append(path)
        prev = path
    emit({"document": tag, "bytes": os.path.getsize(base), "versions": a.versions})

    gw = Gateway(os.path.join(a.workdir, "s3"), a.keep_gateway)
    emit({"gateway": gw.endpoint, "start_s": gw.start_s})
    env = lom_env(gw)
    try:
        run_id = "%08x" % random.getrandbits(32)
        url = "s3://%s/bench-%s" % (gw.bucket, run_id)
        w = os.path.join(a.workdir, "remote-run")
        shutil.rmtree(w, ignore_errors=True)
        for who in ("a", "b", "c"):
            os.makedirs(os.path.join(w, who))
        da = os.path.join(w, "a")
        doc = os.path.join(da, "art.kra")
        shutil.copyfile(base, doc)
        run([lom, "init", "--repo", doc])
        _, commit_s, commit_rss = timed([lom, "commit", "--repo", doc, "--message", "v1", "--author", "b"], da, env, "commit")
        run([lom, "remote", "--repo", doc, "--url", url, "--endpoint", gw.endpoint])
        before = gw.bucket_bytes(gw.bucket)
        p, s, rss = timed([lom, "push", "--repo", doc], da, env, "first push")
        first = {"measure": "first_push", "seconds": s, "rss_mib": rss, "bytes_sent": p["bytesSent"],
                 "objects": p["objects"], "store_bytes": store_bytes(store_of(da)),
                 "bucket_growth": gw.bucket_bytes(gw.bucket) - before, "first_commit_s": commit_s}
        emit(first)

        db = os.path.join(w, "b")
        _, clone1_s, clone1_rss = timed([lom, "clone", "--repo", os.path.join(db, "art.kra"), "--from", url,
                                         "--endpoint", gw.endpoint], db, env, "clone")
        emit({"measure": "clone_1_version", "seconds": clone1_s, "rss_mib": clone1_rss})

        # The 20-tile edit: commit, store growth, push.
        shutil.copyfile(edits[0], doc)
        grow0 = store_bytes(store_of(da))
        c, cs, crss = timed([lom, "commit", "--repo", doc, "--message", "v2", "--author", "b"], da, env, "commit")
        growth = store_bytes(store_of(da)) - grow0
        before = gw.bucket_bytes(gw.bucket)
        p, s, rss = timed([lom, "push", "--repo", doc], da, env, "edit push")
        edit = {"measure": "edit_push", "seconds": s, "rss_mib": rss, "bytes_sent": p["bytesSent"],
                "objects": p["objects"], "streams": p["streams"], "store_growth": growth,
                "bucket_growth": gw.bucket_bytes(gw.bucket) - before, "commit_s": cs,
                "bytes_per_growth": round(p["bytesSent"] / max(growth, 1), 3)}
        emit(edit)
        f, s, rss = timed([lom, "fetch", "--repo", os.path.join(db, "art.kra")], db, env, "fetch")
        fetch = {"measure": "edit_fetch", "seconds": s, "rss_mib": rss, "bytes_received": f["bytesReceived"],
                 "objects": f["objects"]}
        emit(fetch)
        _, pull_s, pull_rss = timed([lom, "pull", "--repo", os.path.join(db, "art.kra")], db, env, "pull")
        emit({"measure": "edit_pull_after_fetch", "seconds": pull_s, "rss_mib": pull_rss})

        # The rest of the history, pushed version by version; then a clone of it all.
        push_times, push_bytes = [edit["seconds"]], [edit["bytes_sent"]]
        for i, e in enumerate(edits[1:], start=3):
            shutil.copyfile(e, doc)
            timed([lom, "commit", "--repo", doc, "--message", "v%d" % i, "--author", "b"], da, env, "commit")
            p, s, _ = timed([lom, "push", "--repo", doc], da, env, "push")
            push_times.append(s)
            push_bytes.append(p["bytesSent"])
        emit({"measure": "edit_pushes", "count": len(push_times), "median_s": med(push_times),
              "median_bytes_sent": int(med(push_bytes))})
        dc = os.path.join(w, "c")
        _, clone_s, clone_rss = timed([lom, "clone", "--repo", os.path.join(dc, "art.kra"), "--from", url,
                                       "--endpoint", gw.endpoint], dc, env, "clone")
        chk, chk_s, _ = timed([lom, "check", "--repo", os.path.join(dc, "art.kra"), "--scrub", "true"], dc, env, "check")
        clone = {"measure": "clone_history", "versions": a.versions, "seconds": clone_s, "rss_mib": clone_rss,
                 "check_ok": chk.get("ok"), "check_s": chk_s, "store_bytes": store_bytes(store_of(dc))}
        emit(clone)

        summary = {"summary": True, "document": tag, "first_push_s": first["seconds"],
                   "first_push_bytes": first["bytes_sent"], "edit_push_s": edit["seconds"],
                   "edit_push_bytes": edit["bytes_sent"], "edit_store_growth": edit["store_growth"],
                   "edit_bytes_per_growth": edit["bytes_per_growth"], "edit_fetch_s": fetch["seconds"],
                   "clone_history_s": clone["seconds"], "clone_history_rss_mib": clone["rss_mib"],
                   "max_rss_mib": max(first["rss_mib"], edit["rss_mib"], fetch["rss_mib"], clone["rss_mib"])}
        goals = {"edit_bytes_at_most_1.2x_growth": edit["bytes_per_growth"] <= 1.2}

        if a.peers == "true":
            peers = run_peers(a, gw, base, edits[0], w, run_id)
            summary.update(peers)
            if "restic_edit_s" in peers:
                goals["edit_push_faster_than_restic"] = edit["seconds"] < peers["restic_edit_s"]
                ratio = peers["restic_edit_bytes"] / max(edit["bytes_sent"], 1)
                summary["restic_edit_bytes_per_lom"] = round(ratio, 1)
                goals["edit_50x_fewer_bytes_than_restic"] = ratio >= 50
        summary["goals_met"] = goals
        emit(summary)
    finally:
        gw.stop()


def run_peers(a, gw, base, edit, w, run_id):
    out = {}
    aws = {"AWS_ACCESS_KEY_ID": gw.env["AWS_ACCESS_KEY_ID"], "AWS_SECRET_ACCESS_KEY": gw.env["AWS_SECRET_ACCESS_KEY"]}
    if shutil.which("restic"):
        d = os.path.join(w, "restic")
        os.makedirs(d)
        doc = os.path.join(d, "art.kra")
        bucket = "restic-%s" % run_id
        env = dict(os.environ, RESTIC_PASSWORD="bench", RESTIC_CACHE_DIR=os.path.join(w, "restic-cache"), **aws)
        env.pop("AWS_CA_BUNDLE", None)
        repo = "s3:http://127.0.0.1:%s/%s" % (gw.port, bucket)
        subprocess.check_call(["restic", "-r", repo, "init"], env=env, stdout=subprocess.DEVNULL)
        shutil.copyfile(base, doc)
        before = gw.bucket_bytes(bucket)
        _, s, rss = timed(["/usr/bin/restic", "-r", repo, "backup", "--json", "art.kra"], d, env, "restic backup")
        first_bytes = gw.bucket_bytes(bucket) - before
        emit({"peer": "restic", "measure": "first_backup", "seconds": s, "rss_mib": rss, "bucket_growth": first_bytes})
        shutil.copyfile(edit, doc)
        before = gw.bucket_bytes(bucket)
        _, s2, rss2 = timed(["/usr/bin/restic", "-r", repo, "backup", "--json", "art.kra"], d, env, "restic backup")
        edit_bytes = gw.bucket_bytes(bucket) - before
        emit({"peer": "restic", "measure": "edit_backup", "seconds": s2, "rss_mib": rss2, "bucket_growth": edit_bytes})
        out.update({"restic_first_s": s, "restic_first_bytes": first_bytes, "restic_edit_s": s2,
                    "restic_edit_bytes": edit_bytes})
    if shutil.which("rclone"):
        d = os.path.join(w, "rclone")
        os.makedirs(d)
        doc = os.path.join(d, "art.kra")
        bucket = "rclone-%s" % run_id
        env = dict(os.environ, RCLONE_CONFIG_BENCH_TYPE="s3", RCLONE_CONFIG_BENCH_PROVIDER="Ceph",
                   RCLONE_CONFIG_BENCH_ENDPOINT="http://127.0.0.1:%s" % gw.port,
                   RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=aws["AWS_ACCESS_KEY_ID"],
                   RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=aws["AWS_SECRET_ACCESS_KEY"])
        env.pop("AWS_CA_BUNDLE", None)
        rclone = shutil.which("rclone")
        shutil.copyfile(base, doc)
        _, s, rss = timed([rclone, "copy", "art.kra", "bench:%s/doc" % bucket], d, env, "rclone copy")
        first_bytes = gw.bucket_bytes(bucket)
        emit({"peer": "rclone", "measure": "first_copy", "seconds": s, "rss_mib": rss, "bucket_bytes": first_bytes})
        shutil.copyfile(edit, doc)
        _, s2, rss2 = timed([rclone, "copy", "art.kra", "bench:%s/doc" % bucket], d, env, "rclone copy")
        emit({"peer": "rclone", "measure": "edit_copy", "seconds": s2, "rss_mib": rss2,
              "bytes_sent": os.path.getsize(edit)})
        out.update({"rclone_first_s": s, "rclone_edit_s": s2, "rclone_edit_bytes": os.path.getsize(edit)})
    return out


if __name__ == "__main__":
    main()
