#!/usr/bin/env bash
# Proof against the real client: for every real Krita document in
# tests/fixtures/krita and for generated ones, record it with lom, delete or
# change the working file, bring it back (discard, switch), then check that
# every archive entry holds the committed content and that Krita renders the
# rebuilt document to exactly the pixels of the original. Then the same for
# saving chosen layers (commit --layers) and for work set aside and brought
# back (stash, stash-pop: exactly, or merged into a changed document), for
# a layer brought back from a version (restore-layer), and for a history
# shared through a folder remote (push, clone, pull).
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

# ---- Chosen layers and set-aside work ---------------------------------------
# Partial save: two layers changed in the working file, one committed with
# --layers. The committed version, rebuilt after the working file is deleted,
# must hold the chosen layer's new pixels and the other layer's old pixels,
# every layer in working order, and render in Krita exactly like the
# reference document that has only the chosen change.
layers_tool="$root/tests/tools/kra_layers.py"
tamper="$root/tests/tools/kra_tamper.py"

# layer_pixels DOC NAME: the pixel digest of a top-level layer.
layer_pixels() {
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(next((l["pixels"] for l in d["layers"] if l["name"]==sys.argv[1]), "missing"))' "$2" < <(python3 "$layers_tool" "$1")
}
layer_names() { python3 -c 'import json,sys; print(",".join(l["name"] for l in json.load(sys.stdin)["layers"]))' < <(python3 "$layers_tool" "$1"); }

# same_pixels WHAT DOC-A LAYER-A DOC-B LAYER-B
same_pixels() {
  if [ "$(layer_pixels "$2" "$3")" = "$(layer_pixels "$4" "$5")" ]; then ok "$1"; else bad "$1"; fi
}
differ_pixels() {
  if [ "$(layer_pixels "$2" "$3")" != "$(layer_pixels "$4" "$5")" ]; then ok "$1"; else bad "$1"; fi
}

# render_retry DOC PNG: renders DOC, trying three times (headless Krita now
# and then fails to start or crashes on its own).
render_retry() {
  local attempt
  for attempt in 1 2 3; do
    rm -f "$2"
    if "$render" "$1" "$2" >/dev/null 2>&1; then return 0; fi
  done
  return 1
}

# renders_like NAME DOC REFERENCE: Krita opens DOC, and its render is not
# blank and equals the render of REFERENCE.
renders_like() {
  local name=$1 doc=$2 ref=$3
  [ $have_krita -eq 1 ] || return
  local a="$work/ra.png" b="$work/rb.png" attempt
  for attempt in 1 2 3; do
    rm -f "$a" "$b"
    render_retry "$doc" "$a" || { bad "$name: Krita cannot open or render it"; return; }
    render_retry "$ref" "$b" || { bad "$name: Krita cannot render the reference"; return; }
    if ! python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import pngdiff
w, h, ct, px = pngdiff.read_png(sys.argv[2]); bpp = 4 if ct == 6 else 3
sys.exit(0 if any(px[i + 3] for i in range(0, len(px), bpp)) or ct == 2 else 1)' "$tools" "$a" 2>/dev/null; then
      bad "$name: the render is blank"
      return
    fi
    if same_render "$a" "$b"; then ok "$name: Krita render"; return; fi
  done
  bad "$name: Krita renders differ ($(python3 "$pngdiff" "$a" "$b" 2>&1 | head -1))"
}

# partial_proof NAME V1 WORKING REFERENCE CHOSEN-UUID CHOSEN-NAME OTHER-NAME
partial_proof() {
  local name=$1 v1=$2 working=$3 ref=$4 uuid=$5 chosen=$6 other=$7
  local d="$work/partial-$name"
  mkdir -p "$d"
  cp "$v1" "$d/art.kra"
  lom_ok "$name" init --repo "$d/art.kra" || return
  lom_ok "$name" commit --repo "$d/art.kra" --message v1 --author proof || return
  cp "$working" "$d/art.kra"
  lom_ok "$name" commit --repo "$d/art.kra" --message "one layer" --author proof --layers "[\"$uuid\"]" || return
  rm "$d/art.kra"
  lom_ok "$name" discard --repo "$d/art.kra" || return
  same_pixels "$name (partial save): $chosen has the new pixels" "$d/art.kra" "$chosen" "$working" "$chosen"
  differ_pixels "$name (partial save): $chosen differs from v1" "$d/art.kra" "$chosen" "$v1" "$chosen"
  same_pixels "$name (partial save): $other keeps the committed pixels" "$d/art.kra" "$other" "$v1" "$other"
  if [ "$(layer_names "$d/art.kra")" = "$(layer_names "$working")" ]; then
    ok "$name (partial save): all layers in working order"
  else
    bad "$name (partial save): layers $(layer_names "$d/art.kra"), working $(layer_names "$working")"
  fi
  renders_like "$name (partial save)" "$d/art.kra" "$ref"
  lom_ok "$name" check --repo "$d/art.kra" --scrub true || true
}

# stash_proof NAME V1 SET-ASIDE OTHER-EDIT LAYER-OF-SET-ASIDE
stash_proof() {
  local name=$1 v1=$2 aside=$3 other=$4 layer=$5
  local d="$work/stash-$name" out id
  mkdir -p "$d"
  cp "$v1" "$d/art.kra"
  lom_ok "$name" init --repo "$d/art.kra" || return
  lom_ok "$name" commit --repo "$d/art.kra" --message v1 --author proof || return
  # Round trip onto the unchanged document: exactly the set-aside version.
  cp "$aside" "$d/art.kra"
  out=$("$lom" stash --repo "$d/art.kra" --author proof) || { bad "$name: stash: $out"; return; }
  id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$out")
  check_doc "$name (stash restores v1)" "$v1" "$d/art.kra"
  lom_ok "$name" stash-pop --repo "$d/art.kra" --id "$id" || return
  check_doc "$name (pop onto unchanged)" "$aside" "$d/art.kra"
  # Set aside again, paint something else and save, bring the work back.
  out=$("$lom" stash --repo "$d/art.kra" --author proof) || { bad "$name: stash: $out"; return; }
  id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$out")
  cp "$other" "$d/art.kra"
  lom_ok "$name" stash-pop --repo "$d/art.kra" --id "$id" || return
  local top
  top=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["layers"][0]["name"])' < <(python3 "$layers_tool" "$d/art.kra"))
  if [ "$top" = "$layer [2]" ]; then ok "$name (merge): the set-aside layer is on top"; else bad "$name (merge): top layer is $top"; fi
  same_pixels "$name (merge): the top layer holds the set-aside pixels" "$d/art.kra" "$layer [2]" "$aside" "$layer"
  same_pixels "$name (merge): the working layer keeps its pixels" "$d/art.kra" "$layer" "$other" "$layer"
  # The set-aside layer is a copy of a layer the document still holds, so it
  # comes back hidden: Krita shows exactly the document the work was brought
  # back onto, and with the new layer shown it shows the set-aside pixels.
  renders_like "$name (merge, new layer hidden)" "$d/art.kra" "$other"
  python3 "$tamper" "$d/art.kra" "$d/shown.kra" --replace-first 'visible="0"' 'visible="1"'
  if [ $have_krita -eq 1 ]; then
    if render_retry "$d/shown.kra" "$work/merged.png" && render_retry "$other" "$work/other.png"; then
      if same_render "$work/merged.png" "$work/other.png"; then
        bad "$name (merge): the set-aside layer, shown, does not show"
      else
        ok "$name (merge): Krita opens it and, shown, the set-aside layer shows"
      fi
    else
      bad "$name (merge): Krita cannot open or render the merged document"
    fi
  fi
  lom_ok "$name" check --repo "$d/art.kra" --scrub true || true
}


real_v1="tests/fixtures/krita/krita-multilayer-v1.kra"
real_edited="tests/fixtures/krita/krita-multilayer-v1-edited-in-krita.kra"   # Color repainted
color_uuid="{8b554a61-f1fb-4bf8-95a2-a700635d788d}"
python3 "$tamper" "$real_edited" "$work/two-layers.kra" --copy-entry Unnamed/layers/layer4 Unnamed/layers/layer5
python3 "$tamper" "$real_v1" "$work/sketch-edit.kra" --copy-entry Unnamed/layers/layer4 Unnamed/layers/layer5
partial_proof multilayer "$real_v1" "$work/two-layers.kra" "$real_edited" "$color_uuid" Color Sketch
stash_proof multilayer "$real_v1" "$real_edited" "$work/sketch-edit.kra" Color

if [ -f "$tools/kragen.py" ]; then
  p="$work/pgen"
  mkdir -p "$p"
  python3 "$tools/kragen.py" gen --out "$p/g1.kra" --width 700 --height 500 --layers 3 --seed 21 --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$p/g1.kra" --out "$p/g2.kra" --layer 1 --tiles 10 --seed 22 --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$p/g2.kra" --out "$p/g3.kra" --layer 3 --tiles 10 --seed 23 --krita-save --quiet >/dev/null
  python3 "$tools/kragen.py" edit --in "$p/g1.kra" --out "$p/g4.kra" --layer 2 --tiles 10 --seed 24 --quiet >/dev/null
  bottom=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["layers"][2]["uuid"])' < <(python3 "$layers_tool" "$p/g1.kra"))
  # g3 changes the bottom and the top layer; only the bottom one is saved, so
  # the committed version must be g2 (bottom changed only).
  partial_proof generated "$p/g1.kra" "$p/g3.kra" "$p/g2.kra" "$bottom" "Layer 1" "Layer 3"
  stash_proof generated "$p/g1.kra" "$p/g2.kra" "$p/g4.kra" "Layer 1"
fi

# A group set aside and brought back after the group was deleted meanwhile:
# Krita numbers the remaining layer's files anew, so the fresh names given
# to the group's files overlap the group's own. Every layer of the merged
# document must name files of its own, and Krita must show the set-aside
# painting exactly as the set-aside document does (the group on top of the
# same Background). The painting set aside is Ink, inside the group, given
# the visible pixels of the multilayer document's Color layer.
group_tpl="tests/fixtures/krita/template-krita4-bd-euro-groups-shapes.kra"
group_folder="BD Euro Template/layers"
gm="$work/stash-group"
mkdir -p "$gm"
python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
  "$real_v1" Unnamed/layers/layer3 > "$gm/color.block"
python3 "$tamper" "$group_tpl" "$gm/inked.kra" --put-entry "$group_folder/layer4" "$gm/color.block"
python3 "$tamper" "$group_tpl" "$gm/no-group.kra" --drop-layer "{8a70aadf-3629-4808-85a8-310d4663d1e0}" \
  --rename-files layer8 layer2
cp "$group_tpl" "$gm/art.kra"
if lom_ok group init --repo "$gm/art.kra" &&
   lom_ok group commit --repo "$gm/art.kra" --message v1 --author proof &&
   cp "$gm/inked.kra" "$gm/art.kra" &&
   out=$("$lom" stash --repo "$gm/art.kra" --author proof) &&
   cp "$gm/no-group.kra" "$gm/art.kra" &&
   lom_ok group stash-pop --repo "$gm/art.kra" --id "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$out")"; then
  files=$(python3 -c 'import json,sys; d=json.load(sys.stdin); f=[n["filename"] for l in d["layers"] for n in [l]+l["inside"]]; print(len(f), len(set(f)))' < <(python3 "$layers_tool" "$gm/art.kra"))
  if [ "${files% *}" = "${files#* }" ]; then ok "group (merge): every layer names files of its own"; else bad "group (merge): layers share files ($files)"; fi
  inside=$(python3 -c 'import json,sys; print(json.dumps([n["pixels"] for n in json.load(sys.stdin)["layers"][0]["inside"]]))' < <(python3 "$layers_tool" "$gm/art.kra"))
  wanted=$(python3 -c 'import json,sys; print(json.dumps([n["pixels"] for n in json.load(sys.stdin)["layers"][0]["inside"]]))' < <(python3 "$layers_tool" "$gm/inked.kra"))
  if [ "$inside" = "$wanted" ]; then ok "group (merge): the group's layers hold the set-aside pixels"; else bad "group (merge): the group's layers lost their pixels"; fi
  # Krita 5.1.5 may crash at exit after rendering a document with vector layers.
  KRITA_RENDER_ALLOW_EXIT_CRASH=1 renders_like "group (merge after the group was deleted)" "$gm/art.kra" "$gm/inked.kra"
  if [ $have_krita -eq 1 ]; then
    # The set-aside painting shows: the set-aside document renders unlike the template.
    if KRITA_RENDER_ALLOW_EXIT_CRASH=1 render_retry "$gm/inked.kra" "$work/inked.png" &&
       KRITA_RENDER_ALLOW_EXIT_CRASH=1 render_retry "$group_tpl" "$work/template.png"; then
      if same_render "$work/inked.png" "$work/template.png"; then
        bad "group (merge): the set-aside painting does not show"
      else
        ok "group (merge): Krita shows the set-aside painting"
      fi
    else
      bad "group (merge): Krita cannot render the set-aside document or the template"
    fi
  fi
else
  bad "group: setting aside or bringing back failed"
fi

# ---- A layer brought back from a version -------------------------------------
# restore-layer adds the version's layer to the working document and leaves
# the rest alone, so Krita must show the working document plus that layer:
# - Color of v1 brought back above the repainted Color, which the working
#   document hides: the result renders exactly like v1, and with the restored
#   layer hidden too, exactly like the working document;
# - the group of the template brought back after it was deleted (Background's
#   files numbered anew into the group's names): the result renders exactly
#   like the template.
rl="$work/restore-layer"
mkdir -p "$rl"
# restore_layer NAME DOC VERSION-ID KEY: brings the layer back; prints the result's name.
restore_layer() {
  local out
  out=$("$lom" restore-layer --repo "$2" --commit "$3" --layer "$4") || { bad "$1: restore-layer: $out"; return 1; }
  python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])' <<<"$out"
}
first_id() { "$lom" log --repo "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["commits"][-1]["id"])'; }
python3 "$tamper" "$real_edited" "$rl/color-hidden.kra" \
  --replace 'visible="1" nodetype="paintlayer" filename="layer3"' 'visible="0" nodetype="paintlayer" filename="layer3"'
cp "$real_v1" "$rl/art.kra"
if lom_ok restore-layer init --repo "$rl/art.kra" &&
   lom_ok restore-layer commit --repo "$rl/art.kra" --message v1 --author proof &&
   cp "$real_edited" "$rl/art.kra" &&
   lom_ok restore-layer commit --repo "$rl/art.kra" --message v2 --author proof &&
   cp "$rl/color-hidden.kra" "$rl/art.kra" &&
   v1_id=$(first_id "$rl/art.kra") &&
   name=$(restore_layer restore-layer "$rl/art.kra" "$v1_id" "$color_uuid"); then
  names=$(layer_names "$rl/art.kra")
  if [ "$names" = "Notes,$name,Color,Sketch,Background" ]; then ok "restore-layer: $name is above Color"; else bad "restore-layer: layers $names"; fi
  same_pixels "restore-layer: $name holds v1's Color" "$rl/art.kra" "$name" "$real_v1" Color
  same_pixels "restore-layer: the working Color keeps its pixels" "$rl/art.kra" Color "$real_edited" Color
  renders_like "restore-layer (v1's Color over the hidden repainted one)" "$rl/art.kra" "$real_v1"
  # With the restored layer hidden as well, exactly the working document.
  tag=$(python3 -c 'import re, sys, zipfile
t = zipfile.ZipFile(sys.argv[1]).read("maindoc.xml").decode()
print(next(m.group(0) for m in re.finditer(r"<layer [^>]*>", t) if " name=\"%s\"" % sys.argv[2] in m.group(0)))' "$rl/art.kra" "$name")
  python3 "$tamper" "$rl/art.kra" "$rl/both-hidden.kra" --replace "$tag" "${tag/visible=\"1\"/visible=\"0\"}"
  renders_like "restore-layer (restored layer hidden)" "$rl/both-hidden.kra" "$rl/color-hidden.kra"
  lom_ok restore-layer check --repo "$rl/art.kra" --scrub true || true
else
  bad "restore-layer: bringing back Color failed"
fi
rg="$work/restore-group"
mkdir -p "$rg"
python3 "$tamper" "$group_tpl" "$rg/no-group.kra" --drop-layer "{8a70aadf-3629-4808-85a8-310d4663d1e0}" \
  --rename-files layer8 layer2
cp "$group_tpl" "$rg/art.kra"
if lom_ok restore-group init --repo "$rg/art.kra" &&
   lom_ok restore-group commit --repo "$rg/art.kra" --message v1 --author proof &&
   cp "$rg/no-group.kra" "$rg/art.kra" &&
   name=$(restore_layer restore-group "$rg/art.kra" "$(first_id "$rg/art.kra")" "{8a70aadf-3629-4808-85a8-310d4663d1e0}"); then
  names=$(layer_names "$rg/art.kra")
  if [ "$names" = "$name,Background" ]; then ok "restore-layer (group): $name is back on top"; else bad "restore-layer (group): layers $names"; fi
  files=$(python3 -c 'import json,sys; d=json.load(sys.stdin); f=[n["filename"] for l in d["layers"] for n in [l]+l["inside"]]; print(len(f), len(set(f)))' < <(python3 "$layers_tool" "$rg/art.kra"))
  if [ "${files% *}" = "${files#* }" ]; then ok "restore-layer (group): every layer names files of its own"; else bad "restore-layer (group): layers share files ($files)"; fi
  # Krita 5.1.5 may crash at exit after rendering a document with vector layers.
  KRITA_RENDER_ALLOW_EXIT_CRASH=1 renders_like "restore-layer (group brought back after it was deleted)" "$rg/art.kra" "$group_tpl"
else
  bad "restore-layer (group): bringing back the group failed"
fi

# ---- Sharing ----------------------------------------------------------------
# A history of two versions pushed to a folder remote: the document cloned
# from it holds every entry as committed and Krita renders it like the
# pushed one; after the second version is pushed and pulled, the same.
share_proof() {  # share_proof NAME V1 V2
  local name=$1 v1=$2 v2=$3 s="$work/share-$1"
  mkdir -p "$s/a" "$s/b"
  cp "$v1" "$s/a/art.kra"
  lom_ok "$name" init --repo "$s/a/art.kra" &&
    lom_ok "$name" commit --repo "$s/a/art.kra" --message v1 --author proof &&
    lom_ok "$name" remote --repo "$s/a/art.kra" --url "$s/remote" &&
    lom_ok "$name" push --repo "$s/a/art.kra" &&
    lom_ok "$name" clone --repo "$s/b/art.kra" --from "$s/remote" || return
  check_doc "$name (clone)" "$v1" "$s/b/art.kra"
  cp "$v2" "$s/a/art.kra"
  lom_ok "$name" commit --repo "$s/a/art.kra" --message v2 --author proof &&
    lom_ok "$name" push --repo "$s/a/art.kra" &&
    lom_ok "$name" pull --repo "$s/b/art.kra" || return
  check_doc "$name (pull)" "$v2" "$s/b/art.kra"
  lom_ok "$name" check --repo "$s/b/art.kra" --scrub true || true
}
share_proof multilayer "$real_v1" "$real_edited"
if [ -f "$tools/kragen.py" ]; then
  share_proof generated "$p/g1.kra" "$p/g3.kra"
fi

echo "krita-proof: $passed passed, $failed failed"
[ $failed -eq 0 ]
