#!/usr/bin/env bash
# Every C and C++ source of the project follows .clang-format: a file that
# does not is named with the first lines clang-format would change.
#   format_test.sh PROJECT_ROOT
set -uo pipefail
top=$1
cd "$top" || exit 1
format=$(command -v clang-format || command -v clang-format-14) || {
    echo "clang-format is missing (scripts/install-deps.sh installs it)"
    exit 1
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
else
    files=$(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cc' -o \
        -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi

failures=0
for file in $files; do
    [ -f "$file" ] || continue
    if ! "$format" --style=file "$file" | cmp -s - "$file"; then
        echo "$file does not follow .clang-format (clang-format -i $file):"
        "$format" --style=file "$file" | diff "$file" - | head -8 | sed 's/^/  /'
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "every source follows .clang-format"
exit $((failures > 0))
