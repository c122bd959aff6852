#!/usr/bin/env bash
# Builds the library twice, plainly and with AddressSanitizer plus
# UndefinedBehaviorSanitizer, and runs the whole test suite in both builds;
# then builds it with ThreadSanitizer and runs the tests that start threads;
# last, runs every fuzz target for a short, fixed time (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
jobs=${VESK_TEST_JOBS:-$(nproc)}

# run_suite DIR [CMAKE-OPTION...]: the whole suite. THREAD_TESTS, when set,
# narrows both the targets built and the tests run to those that use threads.
run_suite() {
  local dir=$1
  shift
  echo "== build $dir ($*)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if [ -n "${THREAD_TESTS:-}" ]; then
    cmake --build "$dir" -j "$jobs" --target $THREAD_TARGETS
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${THREAD_TESTS:+-R "$THREAD_TESTS"})
}

run_suite build
scripts/check-packaging.sh build
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan -DVESK_SANITIZE=ON
# The test programs and the test names (a ctest pattern) that start threads.
THREAD_TARGETS="tests_util tests_copy tests_tools tests_device_labels tests_storage" \
THREAD_TESTS='^(WorkerPool|WalkJobs|OrderedResult|ParallelCopy|CopyAttack|CopyCommand|CopyProgress|LabelInHeldFolder|DeviceLabels|DeviceLabelsUnderSwaps|ResetStorage|Reset|ResetRetries|ParallelReset)\.' \
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  run_suite build-tsan -DVESK_SANITIZE_THREADS=ON

scripts/fuzz.sh 15
