#!/usr/bin/env bash
# Sets up the machine, builds lom and runs its main job on a bundled sample
# document: start tracking it, record it, paint (here: replace it with an
# edited version), look, record again, paint again, and throw that away.
# The same actions inside Krita come with the Versions docker
# (scripts/install-krita-plugin.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
lom="$PWD/build/lom"
samples="$PWD/tests/fixtures/demo"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$samples/demo-v1.kra" "$work/art.kra"
cd "$work"
run() { echo "\$ lom $*"; "$lom" "$@"; echo; }
run init --repo art.kra
run status --repo art.kra
run commit --repo art.kra --message "first sketch" --author painter
echo "(painting: the document is saved with six repainted tiles)"
cp "$samples/demo-v2.kra" art.kra
run status --repo art.kra
run commit --repo art.kra --message "repainted the sky" --author painter
echo "(painting again, then changing our mind)"
cp "$samples/demo-v1.kra" art.kra
run status --repo art.kra
run discard --repo art.kra
run status --repo art.kra
run check --repo art.kra --scrub true

# Saving chosen layers, and setting work aside.
tamper="$samples/../../tools/kra_tamper.py"
echo "(painting on two layers: \"Layer 2\" and \"Layer 1\")"
python3 "$tamper" "$samples/demo-v2.kra" art.kra \
  --copy-entry Painting/layers/layer3 Painting/layers/layer2 \
  --copy-entry Painting/layers/layer4 Painting/layers/layer2
echo "(saving \"Layer 2\" only; \"Layer 1\" keeps its saved pixels in the new version)"
run commit --repo art.kra --message "layer 2 only" --author painter \
  --layers '["{c62447df-3fab-4519-8d40-616d620295e6}"]'
run status --repo art.kra
echo "(setting the unsaved \"Layer 1\" work aside: the document goes back to the last version)"
run stash --repo art.kra --author painter --label "layer 1 experiment"
run status --repo art.kra
run stash-list --repo art.kra
id=$("$lom" stash-list --repo art.kra | python3 -c 'import json,sys; print(json.load(sys.stdin)["stashes"][0]["id"])')
echo "(bringing it back)"
run stash-pop --repo art.kra --id "$id"
run status --repo art.kra

echo "(looking back: the history, and what the next painting session touched)"
run log --repo art.kra
first=$("$lom" log --repo art.kra | python3 -c 'import json,sys; print(json.load(sys.stdin)["commits"][-1]["id"])')
echo "(bringing back \"Layer 2\" as the first version had it, above today's)"
run restore-layer --repo art.kra --commit "$first" --layer "{c62447df-3fab-4519-8d40-616d620295e6}"
run status --repo art.kra
run discard --repo art.kra
cp "$samples/demo-v1.kra" art.kra
run layers --repo art.kra
run diff --repo art.kra --picture "$work/changes.png"
cp "$work/changes.png" "${LOM_DEMO_PICTURE:-/tmp/lom-demo-changes.png}" 2>/dev/null &&
  echo "(the picture of the changes: ${LOM_DEMO_PICTURE:-/tmp/lom-demo-changes.png})"

echo "(all of this without a terminal, inside Krita: scripts/install-krita-plugin.sh"
echo " installs the Versions docker; restart Krita and open Settings > Dockers > Versions)"
