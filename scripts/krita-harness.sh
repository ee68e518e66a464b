#!/usr/bin/env bash
# krita-harness.sh MODE SECONDS OUT: starts Krita under Xvfb with a
# temporary profile holding only the Versions docker and its harness plugin
# (tests/krita/lom_docker_proof) in MODE ("proof" or "bench"); the harness
# writes OUT/steps.jsonl and Krita's output goes to OUT/krita-MODE.log.
# Krita is killed after SECONDS; the exit status is Krita's (124 when it
# was killed).
#
# Krita's first start on an empty profile copies ~88 MB of resources and is
# slow; the profile it leaves is kept in build/krita-profile (or
# $LOM_KRITA_PROFILE) and copied for every run. The harness reads its
# settings from the environment (LOM_BIN, LOM_PROOF_*, LOM_BENCH_*).
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
mode=$1 secs=$2 out=$3
export LOM_BIN="${LOM_BIN:-$root/build/lom}"
mkdir -p "$out"
work="$(mktemp -d /tmp/lom-krita-harness.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# run_krita PROFILE MODE: Krita with the profile's folders, the harness in MODE.
run_krita() {
  local p=$1 m=$2
  mkdir -p "$p/runtime"
  chmod 700 "$p/runtime"
  HOME="$p/home" XDG_DATA_HOME="$p/data" XDG_CONFIG_HOME="$p/config" XDG_CACHE_HOME="$p/cache" \
  XDG_RUNTIME_DIR="$p/runtime" LOM_PROOF_MODE="$m" LOM_PROOF_OUT="$out" \
    timeout --kill-after=20 "$secs" xvfb-run -a -s "-screen 0 1600x1000x24" krita --nosplash \
    >"$out/krita-$m.log" 2>&1 &
  local pid=$!
  wait "$pid"
  local rc=$?
  # timeout ran in a process group of its own: end what is left of it
  # (xvfb-run now and then leaves its X server behind).
  kill -TERM -- "-$pid" 2>/dev/null || true
  return $rc
}

version=$(dpkg-query -W -f='${Version}' krita 2>/dev/null | tr -c 'A-Za-z0-9.\n' '_')
template="${LOM_KRITA_PROFILE:-$root/build/krita-profile}/$version"
if [ ! -f "$template/ready" ]; then
  echo "krita-harness: preparing a Krita profile (first start, slow) in $template" >&2
  rm -rf "$template"
  mkdir -p "$template"/{home,data,config,cache}
  XDG_DATA_HOME="$template/data" XDG_CONFIG_HOME="$template/config" \
    scripts/install-krita-plugin.sh --also tests/krita/lom_docker_proof >/dev/null
  rm -f "$out/steps.jsonl"
  run_krita "$template" prepare
  if ! grep -q '"done": true' "$out/steps.jsonl" 2>/dev/null; then
    echo "krita-harness: Krita did not start on an empty profile (see $out/krita-prepare.log)" >&2
    exit 1
  fi
  rm -rf "$template/data/krita/pykrita" "$template/runtime" "$template/cache"/*
  touch "$template/ready"
fi

profile="$work/profile"
cp -a "$template" "$profile"
rm -f "$profile/ready"
XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
  scripts/install-krita-plugin.sh --lom "$LOM_BIN" --also tests/krita/lom_docker_proof >/dev/null
rm -f "$out/steps.jsonl"
run_krita "$profile" "$mode"
