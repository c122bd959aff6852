#!/usr/bin/env bash
# Every include of a library folder's file in the sources is one that
# docs/architecture.md's table "What each folder's files may include" allows
# for the folder holding the including file. Names each include it does not
# allow, each file that lies in no row's folder, and each row or source
# folder that the other lacks.
#   include_rules_test.sh TOP
set -uo pipefail
top=$1
cd "$top" || exit 1

# The table's rows as "folder<TAB>entry entry …", from its header row to the
# first line that is no row.
rows=$(awk -F'|' '
    /^\| folder \| may include \|/ { inside = 1; next }
    inside && !/^\|/ { exit }
    inside && $2 !~ /^ *-/ {
        folder = $2; gsub(/[` ]/, "", folder)
        allowed = $3; gsub(/[` ]/, "", allowed); gsub(/,/, " ", allowed)
        print folder "\t" allowed
    }' docs/architecture.md)
if [[ -z $rows ]]; then
    echo "FAIL: docs/architecture.md has no table of what each folder may include"
    exit 1
fi

# The library's own folders; whatever else the table names is checked too.
folders=$( (printf '%s\n' copy commands storage util platform tools include
    cut -f1 <<<"$rows" | cut -d/ -f1) | sort -u)
sources=$(git ls-files --cached --others --exclude-standard -- $folders 2>/dev/null | grep -E '\.(h|c|cc|cpp)$' ||
    find $folders -type f \( -name '*.h' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \))

# Each include as "file<TAB>line<TAB>path in the tree<TAB>text"; <vesk/…> is
# include/vesk/…. Includes of anything but the folders above are not the
# table's business.
includes=$(for file in $sources; do
    grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$file" |
        sed -E "s|^([0-9]+):[^\"<]*([\"<])([^\">]*)([\">]).*|$file\t\1\t\3\t\2\3\4|"
done | awk -F'\t' -v folders="$folders" '
    BEGIN { n = split(folders, list, "\n"); for (i = 1; i <= n; ++i) known[list[i]] = 1 }
    { path = $3; if (path ~ /^vesk\//) path = "include/" path
      split(path, parts, "/"); if (parts[1] in known) print $1 "\t" $2 "\t" path "\t" $4 }')

awk -F'\t' -v rowsText="$rows" -v folders="$folders" -v sourcesText="$sources" '
    # An entry as a regular expression over a path: a folder stands for all
    # below it, "*" for part of one name.
    function pattern(entry) {
        gsub(/\./, "\\.", entry)
        gsub(/\*/, "[^/]*", entry)
        if (entry ~ /\/$/) entry = entry ".*"
        return "^" entry "$"
    }
    # The row of a file: the longest folder of the table that holds it.
    function rowOf(file,    folder, best) {
        best = ""
        for (folder in allowed)
            if (index(file, folder) == 1 && length(folder) > length(best)) best = folder
        return best
    }
    function fail(text) { print "FAIL: " text; ++failures }
    BEGIN {
        n = split(rowsText, lines, "\n")
        for (i = 1; i <= n; ++i) { split(lines[i], cell, "\t"); allowed[cell[1]] = cell[2] }
        n = split(folders, list, "\n")
        for (i = 1; i <= n; ++i) {
            found = 0
            for (folder in allowed) if (index(folder, list[i] "/") == 1) found = 1
            if (!found) fail(list[i] "/ has no row in the table")
        }
        n = split(sourcesText, list, "\n")
        for (i = 1; i <= n; ++i) if (list[i] != "" && rowOf(list[i]) == "")
            fail(list[i] " lies in no folder of the table")
    }
    {
        row = rowOf($1)
        if (row == "") next
        ok = 0
        m = split(allowed[row], entries, " ")
        for (j = 1; j <= m && !ok; ++j) if ($3 ~ pattern(entries[j])) ok = 1
        if (!ok) fail($1 ":" $2 " includes " $4 ", which the row of " row " does not allow")
    }
    END {
        for (folder in allowed) {
            sub(/\/$/, "", folder)
            if (system("test -d \"" folder "\"") != 0) fail("the table names " folder "/, which the tree does not hold")
        }
        print failures + 0 " failing case(s)"
        exit failures > 0
    }' <<<"$includes"
