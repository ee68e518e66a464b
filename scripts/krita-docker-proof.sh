#!/usr/bin/env bash
# The Versions docker in a real Krita window under Xvfb: Krita starts with a
# temporary profile holding only the docker and a harness plugin
# (tests/krita/lom_docker_proof) that drives it through the code its
# buttons call, with the docker between Layers and Brush Presets: its
# minimum height, start tracking, paint, save, record, thumbnails (also of a
# version of ticked layers), throwing away what is not saved (undone in
# Krita) and everything since the last version (kept aside), branches, set
# aside and bring back (the layers come in as one undoable step, a copy of a
# layer the painting still has hidden), bringing back a layer (Undo takes it
# away), going back to versions (Krita shows exactly the version), a version
# opened beside, the picture of changes, a GIF timelapse made through its
# dialog, recording on save, a refused second
# action and a missing lom (Settings opens to correct it). After each step
# the harness checks the store with lom's own commands. Screenshots of the
# docker, the window and every question go to the folder printed at the end.
#
# Krita runs through scripts/krita-harness.sh (a prepared profile copied for
# each run). Every wait is bounded: Krita is killed after
# LOM_DOCKER_PROOF_SECONDS (default 900; the first run on a machine also
# prepares the profile within that budget) and the step it was in is named.
#
# Needs build/lom, Krita, xvfb, python3-pyqt5 and python3-sip
# (setup.sh with LOM_WITH_KRITA=1) and ../shared/tools/pngdiff.py.
# Prints "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
lom="${LOM_BIN:-$root/build/lom}"
shared="${LOM_SHARED:-$root/../shared}"
tools="$shared/tools"
budget="${LOM_DOCKER_PROOF_SECONDS:-900}"
fixture="$root/tests/fixtures/krita/krita-multilayer-v1.kra"
out="${LOM_DOCKER_PROOF_OUT:-$(mktemp -d /tmp/lom-docker-proof.XXXXXX)}"
mkdir -p "$out"

missing=""
command -v krita >/dev/null 2>&1 || missing="$missing krita"
command -v xvfb-run >/dev/null 2>&1 || missing="$missing xvfb"
/usr/bin/python3 -c 'import PyQt5.QtCore' 2>/dev/null || missing="$missing python3-pyqt5"
[ -x "$lom" ] || missing="$missing build/lom"
[ -f "$tools/pngdiff.py" ] || missing="$missing pngdiff.py"
if [ -n "$missing" ]; then
  echo "krita-docker-proof: missing:$missing" >&2
  if [ "${CI:-}" = "true" ]; then echo "krita-docker-proof: CI needs them" >&2; exit 1; fi
  echo "krita-docker-proof: 0 passed, 0 failed, 1 skipped"
  exit 0
fi

work="$(mktemp -d /tmp/lom-docker-run.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/doc"
start=$(date +%s)
LOM_BIN="$lom" LOM_PROOF_WORK="$work/doc" LOM_PROOF_FIXTURE="$fixture" LOM_PROOF_TOOLS="$tools" \
  scripts/krita-harness.sh proof "$budget" "$out"
rc=$?
secs=$(( $(date +%s) - start ))

# Reads the harness's record: every check, skip and screenshot; a run that
# did not reach its end names the step it was in.
/usr/bin/python3 - "$out" "$rc" "$secs" "$budget" "$tools" <<'PY'
import json, os, sys
out, rc, secs, budget, tools = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
sys.path.insert(0, tools)
import pngdiff
passed = failed = 0
step, done, shots = "start", None, []
try:
    records = [json.loads(l) for l in open(os.path.join(out, "steps.jsonl"), encoding="utf-8") if l.strip()]
except (OSError, ValueError) as e:
    records = []
for r in records:
    if "step" in r:
        step = r["step"]
        print("---- " + step)
    elif "check" in r:
        if r["ok"]:
            passed += 1
            print("ok   %s" % r["check"])
        else:
            failed += 1
            print("FAIL %s: %s" % (r["check"], r["detail"]))
    elif "skip" in r:
        print("SKIP: %s" % r["skip"])
    elif "screenshot" in r:
        shots.append(r["screenshot"])
    elif "unexpected_question" in r or "bad_choice" in r:
        print("note %s" % {k: v for k, v in r.items() if k != "t"})
    elif "done" in r:
        done = r
if done is None:
    failed += 1
    why = "was killed after %ss" % budget if rc in (124, 137) else "ended (exit status %d)" % rc
    print("FAIL Krita %s during step: %s" % (why, step))
elif done.get("error") and done.get("failed", 0) > 0 and not any(
        "check" in r and not r["ok"] for r in records):
    failed += 1
    print("FAIL %s" % done["error"])
    if done.get("trace"):
        print(done["trace"])
# The screenshots must show something: many colours, not a blank grey.
for path in shots:
    try:
        w, h, ct, px = pngdiff.read_png(path)
    except Exception as e:  # noqa: BLE001
        failed += 1
        print("FAIL screenshot %s unreadable: %s" % (path, e))
        continue
    bpp = 4 if ct == 6 else 3
    colors = {bytes(px[i:i + 3]) for i in range(0, len(px), bpp * 7)}
    if len(colors) >= 16 and w >= 100 and h >= 100:
        passed += 1
    else:
        failed += 1
        print("FAIL screenshot %s looks blank (%dx%d, %d colours)" % (path, w, h, len(colors)))
print("krita-docker-proof: screenshots and Krita's output in %s (%ss)" % (out, secs))
print("krita-docker-proof: %d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
PY
