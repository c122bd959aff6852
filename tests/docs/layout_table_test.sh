#!/usr/bin/env bash
# The README's Layout table has one row for each top-level folder of the
# tree: none missing, none twice, none that is not there.
set -uo pipefail
top=$1
failures=0

# Folders the tree holds: git's when this is a clone (build trees and other
# untracked folders aside), else what is on disk except build folders.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    folders=$(git -C "$top" ls-files | awk -F/ 'NF > 1 { print $1 }' | sort -u)
else
    folders=$(cd "$top" && find . -mindepth 1 -maxdepth 1 -type d ! -name .git ! -name 'build*' \
        -printf '%f\n' | sort)
fi

# The folders each row's first cell names, as top-level folders:
# "`include/vesk/`" is include, "`bench/`, `fuzz/`" two of them.
rows=$(awk '/^## Layout/ { inside = 1; next } /^## / { inside = 0 } inside && /^\| `/' "$top/README.md" |
    cut -d'|' -f2 | grep -oE '`[^`]*`' | tr -d '`' | cut -d/ -f1)

for folder in $folders; do
    count=$(grep -cxF -- "$folder" <<<"$rows")
    if [[ $count != 1 ]]; then
        echo "FAIL: $folder/ has $count rows in the README's Layout table (wanted 1)"
        failures=$((failures + 1))
    fi
done
for row in $rows; do
    grep -qxF -- "$row" <<<"$folders" || {
        echo "FAIL: the Layout table names $row/, which the tree does not hold"
        failures=$((failures + 1))
    }
done
echo "$failures failing case(s)"
[[ $failures == 0 ]]
