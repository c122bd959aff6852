#!/usr/bin/env bash
# vesk-fm as an operator uses it: each case gives the words, standard input,
# the exit status and the standard output it must produce.
set -uo pipefail
tool=$1
failures=0

check() {  # STATUS EXPECTED_OUTPUT INPUT WORDS...
    local status=$1 expected=$2 input=$3
    shift 3
    local output got
    output=$(printf '%s' "$input" | "$tool" "$@" 2>/dev/null)
    got=$?
    if [[ $got != "$status" || $output != "$expected" ]]; then
        echo "FAIL: vesk-fm $* -> status $got, output '$output' (wanted $status, '$expected')"
        failures=$((failures + 1))
    fi
}

# Numbers are decimal: a leading zero is no octal.
check 0 /data/user/10/x "" base-path /data/data/x --user 010
check 0 1010055:1010055 "" owner /data/user/10/x --user 10 --source-uid 10055
# User ids whose uids would not fit an int, and negative ids, are refused
# rather than wrapped.
check 2 "" "" owner /data/user/10/x --user 99999 --source-uid 10055
check 2 "" "" owner /data/user/10/x --user -1 --source-uid 10055
check 2 "" "" owner /data/user/10/x --user 10 --source-uid -1
check 2 "" "" base-path /data/data/x --user 4294967306
check 2 "" "" chown-tree /nonexistent -1 -1
check 2 "" "" copy a b
check 2 "" "" no-such-subcommand
check 0 aGVsbG8= hello base64-encode
check 0 hello "aGVs
bG8=" base64-decode
check 0 $'a\nb\nc' "" split /a/b/c

echo "$failures failing case(s)"
[[ $failures == 0 ]]
