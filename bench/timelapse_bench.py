#!/usr/bin/python3
"""timelapse_bench.py [--workdir DIR] [--width W --height H --layers N]
                      [--versions V] [--tiles T] [--size S] [--fps F]

Timelapse benchmark: a history of V versions (default 200) of a generated
document (default 6000x4000, 8 layers, as in kra_bench.py; version k >= 2
repaints --tiles tiles, default 40, of one layer of version k-1, flattened
image included) made into a 1080-pixel MP4 (`--size`), by lom and by the
side-by-side peer, ffmpeg encoding the same frames from PNG files, which is
what Krita's recorder export does; without the recorder's frame folder the
peer first has to get each version's picture out: `lom export` of the
version and its mergedimage.png unpacked into frames/NNNN.png (the
extraction, timed with it).

Measured, each program on its own with its peak memory (max RSS), the page
cache flushed (sync) before each:
- lom: `lom timelapse --out lom.mp4 --size S --fps F --hold-last 0`, one
  frame per version (goal: faster than the peer, extraction included, and
  peak memory under 300 MiB);
- peer: the extraction (every version exported and unpacked), then
  `ffmpeg -framerate F -i frames/%04d.png -vf scale=...:flags=area` with the
  same encoder settings as lom (libx264, preset medium, CRF 20, a look-ahead
  of 20 frames, yuv420p);
- floor: ffmpeg encoding the same number of frames, already scaled and in
  raw YUV (made beforehand, not timed): what any timelapse pays for the
  encoder alone.
Prints one JSON line per measurement and a summary line, e.g.
  {"measure": "lom", "s": 41.2, "rss_mib": 96.3, "frames": 200, "bytes": ...}
  {"summary": true, "lom_ratio_peer": 0.08, "lom_ratio_floor": 3.1, ...,
   "goals_met": {"faster_than_peer": true, "rss_under_300_mib": true}}
The history is built once and kept in DIR/history-WxH-L-VxT/ (the document,
its store and a marker), so reruns skip it; building it takes a while at the
default size (about V x 10 s here: each edit rewrites the 200 MiB
document, then it is committed). The peer's frames need about V x 33 MiB of
disk for their time (removed at the end).
Quick run: --width 1500 --height 1000 --layers 3 --versions 20.
Standard library only; needs build/lom, kragen.py and ffmpeg.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile

import benchlib
from benchlib import generate, run, run_rss


def emit(d):
    print(json.dumps(d), flush=True)


def lom_json(argv, cwd):
    rc, out, err, _ = run(argv, cwd)
    if rc != 0:
        sys.exit("%s failed: %s" % (" ".join(argv[:2]), err))
    return json.loads(out)


def build_history(a, hist):
    """The document and its store with V versions, unless already built."""
    marker = os.path.join(hist, "built")
    if os.path.exists(marker):
        return
    shutil.rmtree(hist, ignore_errors=True)
    os.makedirs(hist)
    base = os.path.join(a.workdir, "gen-%dx%d-%d.kra" % (a.width, a.height, a.layers))
    generate(benchlib.KRAGEN, base, a.width, a.height, a.layers, 7)
    doc = os.path.join(hist, "art.kra")
    shutil.copyfile(base, doc)
    lom_json([benchlib.LOM, "init", "--repo", doc], hist)
    lom_json([benchlib.LOM, "commit", "--repo", doc, "--message", "v1", "--author", "bench"], hist)
    nxt = os.path.join(hist, "next.kra")
    for k in range(2, a.versions + 1):
        layer = 1 + (k % a.layers)
        subprocess.check_call([sys.executable, benchlib.KRAGEN, "edit", "--in", doc, "--out", nxt, "--layer",
                               str(layer), "--tiles", str(a.tiles), "--seed", str(1000 + k), "--quiet"])
        os.replace(nxt, doc)
        lom_json([benchlib.LOM, "commit", "--repo", doc, "--message", "v%d" % k, "--author", "bench"], hist)
        if k % 10 == 0:
            print("built %d of %d versions" % (k, a.versions), file=sys.stderr, flush=True)
    open(marker, "w").close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--workdir", default="/tmp/lom-timelapse-bench")
    p.add_argument("--width", type=int, default=6000)
    p.add_argument("--height", type=int, default=4000)
    p.add_argument("--layers", type=int, default=8)
    p.add_argument("--versions", type=int, default=200)
    p.add_argument("--tiles", type=int, default=40)
    p.add_argument("--size", type=int, default=1080)
    p.add_argument("--fps", type=int, default=10)
    a = p.parse_args()
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        sys.exit("ffmpeg not found (scripts/setup.sh installs it)")
    os.makedirs(a.workdir, exist_ok=True)
    hist = os.path.join(a.workdir, "history-%dx%d-%d-%dx%d" % (a.width, a.height, a.layers, a.versions, a.tiles))
    build_history(a, hist)
    doc = os.path.join(hist, "art.kra")
    work = os.path.join(a.workdir, "run")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    encoder = ["-c:v", "libx264", "-preset", "medium", "-crf", "20", "-x264-params", "rc-lookahead=20",
               "-pix_fmt", "yuv420p"]

    # lom.
    os.sync()
    out = os.path.join(work, "lom.mp4")
    rc, o, e, secs, rss = run_rss([benchlib.LOM, "timelapse", "--repo", doc, "--out", out, "--size", str(a.size),
                                   "--fps", str(a.fps), "--hold-last", "0"], work)
    if rc != 0:
        sys.exit("lom timelapse failed: " + e)
    made = json.loads(o)
    w, h = made["width"], made["height"]
    lom = {"measure": "lom", "s": round(secs, 2), "rss_mib": round(rss, 1), "frames": made["frames"],
           "width": w, "height": h, "bytes": made["bytes"], "skipped": len(made["skipped"])}
    emit(lom)

    # The peer: every version's picture out of the store, then ffmpeg over the PNG files.
    ids = [c["id"] for c in lom_json([benchlib.LOM, "log", "--repo", doc], hist)["commits"]][::-1]
    frames = os.path.join(work, "frames")
    os.makedirs(frames)
    os.sync()
    export_s = unpack_s = 0.0
    export_rss = 0.0
    for i, cid in enumerate(ids):
        kra = os.path.join(work, "v.kra")
        rc, _, e, s, r = run_rss([benchlib.LOM, "export", "--repo", doc, "--commit", cid, "--out", kra], work)
        if rc != 0:
            sys.exit("lom export failed: " + e)
        export_s += s
        export_rss = max(export_rss, r)
        t0 = time.monotonic()
        with zipfile.ZipFile(kra) as z, z.open("mergedimage.png") as src, \
                open(os.path.join(frames, "%04d.png" % (i + 1)), "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        os.remove(kra)
        unpack_s += time.monotonic() - t0
    emit({"measure": "peer_extract", "s": round(export_s + unpack_s, 2), "export_s": round(export_s, 2),
          "unpack_s": round(unpack_s, 2), "export_rss_mib": round(export_rss, 1), "frames": len(ids)})
    os.sync()
    peer_out = os.path.join(work, "peer.mp4")
    rc, _, e, ff_s, ff_rss = run_rss([ffmpeg, "-nostdin", "-loglevel", "error", "-framerate", str(a.fps), "-i",
                                      os.path.join(frames, "%04d.png"), "-vf", "scale=%d:%d:flags=area" % (w, h)]
                                     + encoder + [peer_out], work)
    if rc != 0:
        sys.exit("ffmpeg failed: " + e)
    emit({"measure": "peer_ffmpeg", "s": round(ff_s, 2), "rss_mib": round(ff_rss, 1),
          "bytes": os.path.getsize(peer_out)})

    # The floor: the encoder alone, on the frames already scaled.
    raw = os.path.join(work, "frames.yuv")
    rc, _, e, _ = run([ffmpeg, "-nostdin", "-loglevel", "error", "-i", os.path.join(frames, "%04d.png"), "-vf",
                       "scale=%d:%d:flags=area" % (w, h), "-pix_fmt", "yuv420p", "-f", "rawvideo", raw], work)
    if rc != 0:
        sys.exit("ffmpeg (raw frames) failed: " + e)
    shutil.rmtree(frames)
    os.sync()
    rc, _, e, floor_s, floor_rss = run_rss([ffmpeg, "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                            "yuv420p", "-s", "%dx%d" % (w, h), "-framerate", str(a.fps), "-i", raw]
                                           + encoder + [os.path.join(work, "floor.mp4")], work)
    if rc != 0:
        sys.exit("ffmpeg (floor) failed: " + e)
    os.remove(raw)
    emit({"measure": "floor_encode", "s": round(floor_s, 2), "rss_mib": round(floor_rss, 1)})

    peer_s = export_s + unpack_s + ff_s
    emit({"summary": True, "document": "%dx%d-%d" % (a.width, a.height, a.layers), "versions": len(ids),
          "size": [w, h], "lom_s": lom["s"], "lom_rss_mib": lom["rss_mib"], "peer_s": round(peer_s, 2),
          "peer_ffmpeg_rss_mib": round(ff_rss, 1), "floor_s": round(floor_s, 2),
          "lom_ratio_peer": round(secs / peer_s, 3), "lom_ratio_peer_ffmpeg_alone": round(secs / ff_s, 3),
          "lom_ratio_floor": round(secs / floor_s, 2),
          "goals_met": {"faster_than_peer": secs < peer_s, "rss_under_300_mib": rss < 300}})
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
