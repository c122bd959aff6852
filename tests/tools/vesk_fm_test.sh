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

check 0 "vesk-fm $(sed -n 's/^project(vesk_filemanager VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" "" --version

# Usage errors name what is wrong: the unknown option, the extra word, the
# option without its value, or what is missing. Each exits 2.
usage_error() {  # FIRST_LINE_OF_STANDARD_ERROR WORDS...
    local expected=$1 first status
    shift
    first=$("$tool" "$@" 2>&1 >/dev/null </dev/null | head -n 1)
    "$tool" "$@" >/dev/null 2>&1 </dev/null
    status=$?
    if [[ $status != 2 || $first != "$expected" ]]; then
        echo "FAIL: vesk-fm $* -> status $status, '$first' (wanted 2, '$expected')"
        failures=$((failures + 1))
    fi
}
usage_error "vesk-fm copy: unknown option '--bogus'" copy a b --user 10 --bogus
usage_error "vesk-fm copy: unexpected word 'c'" copy a b c --user 10
usage_error "vesk-fm copy: --user needs a value" copy a b --user
usage_error "vesk-fm copy: needs SRC and DST" copy --user 10 a
usage_error "vesk-fm copy: needs --user N, a user id from 0 to 21474" copy a b
usage_error "vesk-fm chunk: needs --session S, a number" chunk a b --user 10
usage_error "vesk-fm chunk: unknown option '--rnage'" chunk a b --user 10 --session 1 --rnage 5
usage_error "vesk-fm rm: needs a PATH after \"--\"" rm --
usage_error "vesk-fm rm: needs a PATH after \"--\"" rm -- -r
usage_error "vesk-fm rm: unknown option '--force'" rm --force -- x
usage_error "vesk-fm mkdir: needs a PATH after \"--\"" mkdir --
usage_error "vesk-fm chown: needs OWNER and PATH after \"--\"" chown --
usage_error "vesk-fm cp: unknown option '--bogus'" cp --bogus -- a b
usage_error "vesk-fm stat: needs a PATH" stat
usage_error "vesk-fm split: unexpected word 'b'" split a b
usage_error "vesk-fm base64-encode: unexpected word 'x'" base64-encode x
usage_error "vesk-fm chown-tree: UID and GID are numbers from 0" chown-tree /x -1 -1

# The library logs every owner change (and so every successful copy) at
# ERROR: its records reach standard error only when asked for, with
# --verbose or VESK_LOG_LEVEL.
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-fm-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'some bytes' >"$work/source"
stderr_of() {  # WORDS... (the environment as given)
    "$tool" "$@" 2>&1 >/dev/null
}
expect_stderr() {  # DESCRIPTION PATTERN(empty: nothing at all) STDERR
    local what=$1 pattern=$2 got=$3
    if { [[ -z $pattern ]] && [[ -n $got ]]; } || { [[ -n $pattern ]] && ! grep -q -- "$pattern" <<<"$got"; }; then
        echo "FAIL: $what: standard error was '$got' (wanted ${pattern:-nothing})"
        failures=$((failures + 1))
    fi
}
unset VESK_LOG_FILE VESK_LOG_LEVEL
expect_stderr "quiet by default" "" "$(stderr_of chown -- "$(id -u)" "$work/source")"
expect_stderr "quiet by default, a copy" "" "$(stderr_of copy-file "$work/source" "$work/quiet")"
expect_stderr "--verbose" "tarv: Copy start" "$(stderr_of --verbose copy-file "$work/source" "$work/verbose")"
expect_stderr "--verbose after the subcommand" "tarv: Copy start" \
    "$(stderr_of copy-file "$work/source" "$work/verbose2" --verbose)"
expect_stderr "VESK_LOG_LEVEL" "tarv: Copy start" \
    "$(VESK_LOG_LEVEL=I stderr_of copy-file "$work/source" "$work/level")"
# --verbose wins over the environment's level; an unknown level is reported
# once, and taken as W.
expect_stderr "--verbose over VESK_LOG_LEVEL=E" "tarv: Copy start" \
    "$(VESK_LOG_LEVEL=E stderr_of --verbose copy-file "$work/source" "$work/level-e")"
unknown=$(VESK_LOG_LEVEL=X stderr_of copy-file "$work/source" "$work/level-x")
expect_stderr "unknown VESK_LOG_LEVEL" "^vesk-fm: VESK_LOG_LEVEL=X is not a level" "$unknown"
[[ $(grep -c VESK_LOG_LEVEL <<<"$unknown") == 1 ]] || {
    echo "FAIL: the unknown level was not reported exactly once: '$unknown'"
    failures=$((failures + 1))
}
# A record file keeps receiving every record, whatever the tool shows.
VESK_LOG_FILE="$work/records" "$tool" copy-file "$work/source" "$work/logged" >/dev/null 2>&1
grep -q "tarv: Copy start" "$work/records" || { echo "FAIL: VESK_LOG_FILE got no records"; failures=$((failures + 1)); }

# --progress off a terminal: plain lines, the last one the whole tree. The
# copy gives owners, which needs root.
if [[ $(id -u) == 0 ]]; then
    mkdir -p "$work/tree/sub"
    head -c 300000 /dev/zero >"$work/tree/sub/big"
    printf 'x' >"$work/tree/small"
    ln -s /etc/passwd "$work/tree/link"
    # A failure says where its reason is: in the records shown, or with
    # --verbose. A record's one trailing newline is dropped when shown.
    expect_stderr "failure hint" "the copy failed (result -1); run it again with --verbose" \
        "$(stderr_of copy "$work/tree" "$work/tree/inside" --user 10)"
    shown=$(stderr_of --verbose copy "$work/tree" "$work/tree/inside" --user 10)
    expect_stderr "failure hint, records shown" "the copy failed (result -1); the records above say why" "$shown"
    expect_stderr "trailing newline dropped" "^main E tarv: copy : any_failed(warning:1)\$" "$shown"
    expect_stderr "copy --progress" "^progress: 100% 2/2 files 300001/300001 bytes .* done\$" \
        "$(stderr_of copy "$work/tree" "$work/tree-copy" --user 10 --progress)"
    expect_stderr "copy --progress, relative operands" "^progress: 100% 2/2 files 300001/300001 bytes .* done\$" \
        "$(cd "$work" && stderr_of copy tree tree-copy-relative --user 10 --progress)"
fi

# Relative operands are taken from the working directory, as in a shell. The
# destination names the scratch folder again below itself, so that even a
# copy taken from "/" would stay inside it.
if [[ $(id -u) == 0 ]]; then
    relative="${work#/}/made/source"
    if ! (cd "$work" && "$tool" copy source "$relative" --user 10 >/dev/null 2>&1) ||
        [[ $(cat "$work/$relative" 2>/dev/null) != "some bytes" ]] || [[ -e $work/made ]]; then
        echo "FAIL: copy with relative operands did not land below the working directory"
        failures=$((failures + 1))
    fi
fi

echo "$failures failing case(s)"
[[ $failures == 0 ]]
