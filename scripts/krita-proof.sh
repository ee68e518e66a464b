#!/usr/bin/env bash
# Proof against the real client: for every real Krita document in
# tests/fixtures/krita and for generated ones, record it with lom, delete or
# change the working file, bring it back (discard, switch), then check that
# every archive entry holds the committed content and that Krita renders the
# rebuilt document to exactly the pixels of the original.
#
# Needs: build/lom, python3, and for the renders Krita + xvfb (setup.sh with
# LOM_WITH_KRITA=1) and the shared tools (krita-render, pngdiff.py, kragen.py)
# in $LOM_SHARED/tools (default: ../shared beside the project).
# Prints "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
lom="${LOM_BIN:-$root/build/lom}"
shared="${LOM_SHARED:-$root/../shared}"
tools="$shared/tools"
compare="$root/tests/tools/kra_compare.py"
pngdiff="$tools/pngdiff.py"
render="$tools/krita-render"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

have_krita=1
if ! command -v krita >/dev/null 2>&1 || [ ! -x "$render" ]; then
  have_krita=0
  echo "krita-proof: Krita or krita-render missing: renders are skipped" >&2
  if [ "${CI:-}" = "true" ]; then echo "krita-proof: CI needs Krita" >&2; exit 1; fi
fi

ok() { passed=$((passed + 1)); echo "ok   $*"; }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }

lom_ok() {  # lom_ok DESCRIPTION ARGS...
  local what=$1; shift
  local out
  if ! out=$("$lom" "$@" 2>&1); then bad "$what: lom $* -> $out"; return 1; fi
  return 0
}

# Two PNG renders show the same pixels (pngdiff; ImageMagick for 16-bit renders).
same_render() {
  python3 "$pngdiff" "$1" "$2" >/dev/null 2>&1
  local rc=$?
  if [ $rc -eq 2 ] && command -v compare >/dev/null 2>&1; then
    local ae
    ae=$(compare -metric AE "$1" "$2" null: 2>&1) || true
    [ "$ae" = "0" ] && return 0
    return 1
  fi
  return $rc
}

# check_doc NAME ORIGINAL REBUILT
check_doc() {
  local name=$1 orig=$2 rebuilt=$3
  local diff
  if diff=$(python3 "$compare" "$orig" "$rebuilt" 2>&1); then
    ok "$name: entries"
  else
    bad "$name: entries: $diff"
    return
  fi
  [ $have_krita -eq 1 ] || return
  local a="$work/render-a.png" b="$work/render-b.png" attempt
  # Krita 5.1.5 sometimes renders documents with vector layers differently
  # or crashes at exit; a real difference survives a second pair of renders.
  for attempt in 1 2 3; do
    rm -f "$a" "$b"
    if ! KRITA_RENDER_ALLOW_EXIT_CRASH=1 "$render" "$orig" "$a" >/dev/null 2>&1; then
      [ $attempt -lt 3 ] && continue
      bad "$name: Krita cannot render the original"
      return
    fi
    if ! KRITA_RENDER_ALLOW_EXIT_CRASH=1 "$render" "$rebuilt" "$b" >/dev/null 2>&1; then
      [ $attempt -lt 3 ] && continue
      bad "$name: Krita cannot open or render the rebuilt document"
      return
    fi
    if same_render "$a" "$b"; then
      [ $attempt -gt 1 ] && echo "note $name: identical renders on attempt $attempt"
      ok "$name: Krita render"
      return
    fi
  done
  bad "$name: Krita renders differ ($(python3 "$pngdiff" "$a" "$b" 2>&1 | head -1))"
}

# Real documents: commit, delete the working file, discard, compare.
for doc in tests/fixtures/krita/*.kra; do
  name=$(basename "$doc")
  d="$work/$name.d"
  mkdir -p "$d"
  cp "$doc" "$d/art.kra"
  lom_ok "$name" init --repo "$d/art.kra" || continue
  lom_ok "$name" commit --repo "$d/art.kra" --message "v1" --author proof || continue
  rm "$d/art.kra"
  lom_ok "$name" discard --repo "$d/art.kra" || continue
  check_doc "$name (discard)" "$doc" "$d/art.kra"
  lom_ok "$name" check --repo "$d/art.kra" --scrub true || continue
done

# Generated documents: two versions on two branches, switched back and forth
# (the second switch rebuilds over the working file, reusing what it can).
if [ -f "$tools/kragen.py" ]; then
  g="$work/gen"
  mkdir -p "$g"
  python3 "$tools/kragen.py" gen --out "$g/v1.kra" --width 700 --height 500 --layers 3 --seed 5 --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$g/v1.kra" --out "$g/v2.kra" --layer 2 --tiles 12 --seed 6 --krita-save --quiet >/dev/null
  cp "$g/v1.kra" "$g/art.kra"
  if lom_ok gen init --repo "$g/art.kra" &&
     lom_ok gen commit --repo "$g/art.kra" --message v1 --author proof &&
     lom_ok gen create-branch --repo "$g/art.kra" --name edit &&
     cp "$g/v2.kra" "$g/art.kra" &&
     lom_ok gen commit --repo "$g/art.kra" --message v2 --author proof &&
     lom_ok gen switch --repo "$g/art.kra" --branch main; then
    check_doc "generated v1 (switch)" "$g/v1.kra" "$g/art.kra"
    if lom_ok gen switch --repo "$g/art.kra" --branch edit; then
      check_doc "generated v2 (switch over v1)" "$g/v2.kra" "$g/art.kra"
    fi
  fi
  # A three-version history: each version exported beside the working
  # document (which holds unsaved work) must be the version as committed.
  h="$work/history"
  mkdir -p "$h"
  python3 "$tools/kragen.py" gen --out "$h/v1.kra" --width 640 --height 480 --layers 3 --seed 11 --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$h/v1.kra" --out "$h/v2.kra" --layer 1 --tiles 9 --seed 12 --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$h/v2.kra" --out "$h/v3.kra" --add-layer --tiles 6 --seed 13 --krita-save --quiet >/dev/null
  if lom_ok history init --repo "$h/art.kra"; then
    ids=()
    for v in 1 2 3; do
      cp "$h/v$v.kra" "$h/art.kra"
      lom_ok history commit --repo "$h/art.kra" --message "v$v" --author proof || break
      ids+=("$("$lom" log --repo "$h/art.kra" --limit 1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["commits"][0]["id"])')")
    done
    cp "$h/v1.kra" "$h/art.kra"
    for v in 1 2 3; do
      [ ${#ids[@]} -ge $v ] || break
      if lom_ok history export --repo "$h/art.kra" --commit "${ids[$((v - 1))]}" --out "$h/export-v$v.kra"; then
        check_doc "history v$v (export)" "$h/v$v.kra" "$h/export-v$v.kra"
      fi
    done
  fi
else
  echo "krita-proof: kragen.py not found: generated documents skipped" >&2
fi

echo "krita-proof: $passed passed, $failed failed"
[ $failed -eq 0 ]
