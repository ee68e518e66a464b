#!/usr/bin/env bash
# Kills lom at random moments while it commits, switches branches, discards
# changes and cleans up the store (gc) on a large generated document, and
# checks after every kill that the store still opens, checks clean, tells the
# truth and takes the next commit (tests/tools/crash_test.py has the details).
#
# usage: scripts/crash-test.sh [SECONDS]
# The budget (default 240 s, or $LOM_CRASH_SECONDS) covers generating the
# documents too; the run is hard-stopped at one and a half times the budget
# plus two minutes. LOM_CRASH_SEED reruns a given seed; LOM_BIN names the
# binary (default build/lom).
set -uo pipefail
cd "$(dirname "$0")/.."
secs="${1:-${LOM_CRASH_SECONDS:-240}}"
case "$secs" in
  ''|*[!0-9]*) echo "crash-test: the budget must be a whole number of seconds" >&2; exit 2 ;;
esac
lom="${LOM_BIN:-$PWD/build/lom}"
if [ ! -x "$lom" ]; then
  echo "crash-test: $lom not found; build first (scripts/build.sh)" >&2
  exit 2
fi
hard=$((secs * 3 / 2 + 120))
exec timeout --kill-after=15 "$hard" /usr/bin/python3 tests/tools/crash_test.py --seconds "$secs" --lom "$lom"
