#!/usr/bin/env bash
# docker_bench.sh SECONDS: Krita with the docker's harness in bench mode
# (run by bench/docker_bench.py, which sets LOM_BENCH_DOC and reads
# $LOM_DOCKER_BENCH_OUT/steps.jsonl).
set -uo pipefail
exec "$(dirname "$0")/../scripts/krita-harness.sh" bench "${1:-3600}" "${LOM_DOCKER_BENCH_OUT:?}"
