#!/usr/bin/env bash
# Sets up the machine, checks that no source includes a higher layer, builds
# lom and runs every test: the suite, the suite again under AddressSanitizer
# and UBSan, the bounded fuzz runs, the Krita
# proof (the documents, then the Versions docker in a real Krita window) and
# the crash test (LOM_CRASH_SECONDS, default 240). The suite's S3
# remote tests run against a single-node Ceph gateway that this script
# starts first (scripts/s3-server.sh, in LOM_S3_DIR, default
# /tmp/lom-s3-suite) and stops at the end, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
LOM_WITH_KRITA="${LOM_WITH_KRITA:-1}" LOM_WITH_S3="${LOM_WITH_S3:-1}" scripts/setup.sh
scripts/check-includes.sh
# The suite's builds carry no full debug information (the sanitizer build
# keeps line tables for its reports): they are built once and thrown away.
scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
export LOM_S3_DIR="${LOM_S3_DIR:-/tmp/lom-s3-suite}"
trap 'scripts/s3-server.sh stop' EXIT
eval "$(scripts/s3-server.sh start)"
(cd build && ctest --output-on-failure -j2)
scripts/build.sh build-asan -DLOM_SANITIZE=ON -DLOM_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2)
scripts/s3-server.sh stop
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi
scripts/krita-proof.sh
scripts/krita-docker-proof.sh
LOM_CRASH_SECONDS="${LOM_CRASH_SECONDS:-240}" scripts/crash-test.sh
