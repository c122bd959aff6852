#!/usr/bin/env bash
# Builds the benchmark driver and runner in build-bench (Release) and measures
# the library against the tools a user would reach for instead. Settings (see
# bench/bench_runner.cpp): VESK_BENCH_PAIRS, VESK_BENCH_FILES, VESK_BENCH_DIRS,
# VESK_BENCH_FILE_BYTES, VESK_BENCH_LARGE_MIB, VESK_BENCH_CHUNK_MIB,
# VESK_BENCH_IDLE, VESK_BENCH_BIG_FILES, VESK_BENCH_BIG_DIRS,
# VESK_BENCH_SPARSE_MIB, VESK_BENCH_SPARSE_KIB, VESK_BENCH_CPUS,
# VESK_BENCH_CASES; VESK_BENCH_BUILD_DIR, VESK_BENCH_JOBS.
# Data lives in a directory under ${TMPDIR:-/tmp}, removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
build=${VESK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON \
      -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${VESK_BENCH_JOBS:-4}" --target vesk_bench vesk_bench_runner >/dev/null
# The runner removes its data when it completes, not when it stops on a
# failure or an interrupt: give it a directory of this script's that goes in
# every case.
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
TMPDIR=$work "$build/bench/vesk_bench_runner" "$build/bench/vesk_bench"
