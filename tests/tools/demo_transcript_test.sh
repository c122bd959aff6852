#!/usr/bin/env bash
# The demo's transcript, saved as the README says (scripts/demo.sh >
# demo.txt 2>&1), keeps every line: the sandbox line first, every step's
# heading, and every command that a piped transcript shows.
set -uo pipefail
tool=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

VESK_FM=$tool "$top/scripts/demo.sh" >"$work/saved.txt" 2>&1 || { echo "FAIL: the demo failed"; failures=1; }
VESK_FM=$tool "$top/scripts/demo.sh" 2>&1 | cat >"$work/piped.txt"

# The commands shown ("$ vesk-fm ...") are the same in both, in the same
# order; what they print may differ in timings and process ids.
commands_of() { sed -nE 's#/tmp/vesk-demo-[A-Za-z0-9]+#SANDBOX#g; /^\$ /p' "$1"; }
if ! diff <(commands_of "$work/piped.txt") <(commands_of "$work/saved.txt") >"$work/diff.txt"; then
    echo "FAIL: the saved transcript's commands differ from the piped one's:"
    head -20 "$work/diff.txt"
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
