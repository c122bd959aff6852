#!/usr/bin/env bash
# A short tour of the library on a sandbox device tree in a temporary
# directory: each step in scripts/demo.d runs one family of operations
# through the vesk-fm tool and shows what changed.
#   scripts/demo.sh [PLATFORM]   host (the default) or android-host, the build
#                                on Debian's Android libraries
# The whole transcript can be kept: scripts/demo.sh > demo.txt 2>&1. The
# build takes CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set (all CPUs
# otherwise); VESK_FM=PATH runs a vesk-fm built already, without building.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
platform=${1:-host}
build=build
[ "$platform" = host ] || build=build-$platform

if [ -z "${VESK_FM:-}" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PLATFORM="$platform" >/dev/null
  cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vesk-fm >/dev/null
  VESK_FM="$top/$build/vesk-fm"
fi

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-XXXXXX")
trap 'rm -rf "$SANDBOX"' EXIT
export SANDBOX
export VESK_FM
export VESK_LOG_LEVEL=${VESK_LOG_LEVEL:-I}

# Shown before each command of a step.
run() {
  printf '\n$ vesk-fm'
  printf ' %q' "$@"
  printf '\n'
  "$VESK_FM" "$@" || printf '(exit status %d)\n' "$?"
}
export -f run

echo "sandbox: $SANDBOX"
for step in scripts/demo.d/*.sh; do
  printf '\n=== %s\n' "$(sed -n 's/^# //p;q' "$step")"
  bash "$step"
done
