#!/usr/bin/env bash
# A short tour of the library on a sandbox device tree in a temporary
# directory: each step in scripts/demo.d runs one family of operations
# through the vesk-fm tool and shows what changed.
#   scripts/demo.sh [PLATFORM]   host (the default) or android-host, the build
#                                on Debian's Android libraries, whose records
#                                show in liblog's own format
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
platform=${1:-host}
build=build
[ "$platform" = host ] || build=build-$platform

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PLATFORM="$platform" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vesk-fm >/dev/null

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-XXXXXX")
trap 'rm -rf "$SANDBOX"' EXIT
export SANDBOX
export VESK_FM="$top/$build/vesk-fm"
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
