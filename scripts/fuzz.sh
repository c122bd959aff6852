#!/usr/bin/env bash
# Builds the fuzz targets with clang under ASan and UBSan in build-fuzz and
# runs each for a short, fixed time from its checked-in corpus; a crash, a
# sanitizer report or a failed check of a target fails the script.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 15 s, every target)
# New inputs go to build-fuzz/corpus/TARGET, findings to build-fuzz/findings/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(base64 path_elements owner_text rename_extra commands)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

echo "== build build-fuzz (clang, ASan+UBSan)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_BUILD_FUZZ=ON -DVESK_SANITIZE=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Argument vectors may be long: paths past the 4096-byte buffers are the point.
max_len_commands=9000

mkdir -p build-fuzz/findings
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  max_len_var=max_len_$target
  echo "== fuzz_$target for ${seconds} s"
  # The scratch corpus comes first: libFuzzer adds what it finds there and
  # leaves the checked-in one as it is.
  build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    ${!max_len_var:+-max_len=${!max_len_var}} \
    -artifact_prefix="build-fuzz/findings/$target-" "$corpus" "fuzz/corpus/$target"
done
