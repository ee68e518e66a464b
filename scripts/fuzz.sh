#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang 16 under ASan and
# UBSan and runs each one for a bounded time, starting from its corpus in
# tests/fuzz/corpus/<target> (the document seeds are made from the fixtures
# by tests/fuzz/make_seeds.py). Exits non-zero when a target finds a crash,
# a leak, a timeout or an out-of-memory input (the reproducer is left in
# build-fuzz/findings/<target>/).
#   FUZZ_TOTAL    seconds for all targets together (default 240), shared evenly
#   FUZZ_SECONDS  time per target (overrides the share)
#   FUZZ_BUILD    build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FUZZ_BUILD:-build-fuzz}"
cxx="${FUZZ_CXX:-clang++-16}"
cc="${FUZZ_CC:-clang-16}"
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang-16)" >&2
  exit 1
fi
# -O1 with line tables: the sanitizers' usual set-up, and quicker to build than
# -O2 with full debug information.
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DLOM_FUZZ=ON -DLOM_TESTS=OFF -DLOM_BENCH=OFF >/dev/null
targets=()
for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
ninja -C "$build" -j2 "${targets[@]}"
seconds="${FUZZ_SECONDS:-$(( ${FUZZ_TOTAL:-240} / ${#targets[@]} ))}"
[ "$seconds" -ge 1 ] || seconds=1

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  # Runs grow a scratch corpus; the committed seeds stay as they are.
  echo "fuzz: $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=tests/fuzz/ubsan.supp \
      "$build/tests/fuzz/$t" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2560 -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1 \
      >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED; see $build/$t.log and $findings/" >&2
    tail -40 "$build/$t.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$t.log" | sed "s/^/fuzz: $t /"
  fi
done
exit "$status"
