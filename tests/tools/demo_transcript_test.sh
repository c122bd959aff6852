#!/usr/bin/env bash
# The demo's transcript, saved as the README says (scripts/demo.sh >
# demo.txt 2>&1), keeps every line: the same lines as through a pipe, the
# sandbox line first and every step's heading.
set -uo pipefail
tool=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

VESK_FM=$tool "$top/scripts/demo.sh" >"$work/saved.txt" 2>&1 || { echo "FAIL: the demo failed"; failures=1; }
VESK_FM=$tool "$top/scripts/demo.sh" 2>&1 | cat >"$work/piped.txt"

saved=$(wc -l <"$work/saved.txt")
piped=$(wc -l <"$work/piped.txt")
if [[ $saved != "$piped" ]]; then
    echo "FAIL: the saved transcript has $saved lines, the piped one $piped"
    failures=$((failures + 1))
fi
if [[ $(head -n 1 "$work/saved.txt") != "sandbox: "* ]]; then
    echo "FAIL: the saved transcript does not start with the sandbox line: $(head -n 1 "$work/saved.txt")"
    failures=$((failures + 1))
fi
for step in "$top"/scripts/demo.d/*.sh; do
    heading="=== $(sed -n 's/^# //p;q' "$step")"
    grep -qxF -- "$heading" "$work/saved.txt" || {
        echo "FAIL: the saved transcript lacks '$heading'"
        failures=$((failures + 1))
    }
done
echo "$failures failing case(s)"
[[ $failures == 0 ]]
