#!/usr/bin/env bash
# Sets up the machine, builds lom and runs its main job on the bundled
# sample document: track it, record it, change it, look, record again, then
# throw an unsaved change away.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
lom="$PWD/build/lom"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp tests/fixtures/krita/krita-single-layer.kra "$work/art.kra"
cd "$work"
run() { echo "\$ lom $*"; "$lom" "$@" || true; echo; }
run init --repo art.kra
run status --repo art.kra
run commit --repo art.kra --message "first version" --author painter
