#!/usr/bin/env bash
# No function of the cp engine (commands/cp*.cpp, cp*.h) is longer than a
# screen: clang-tidy's readability-function-size, with 60 lines as the
# bound, over the build's compile commands; any function over it is named.
#   function_size_test.sh PROJECT_ROOT BUILD_DIR
set -uo pipefail
top=$1
build=$2
tidy=$(command -v clang-tidy || command -v clang-tidy-14) || {
    echo "clang-tidy is missing (scripts/install-deps.sh installs it)"
    exit 1
}
[ -f "$build/compile_commands.json" ] || {
    echo "$build/compile_commands.json is missing (CMAKE_EXPORT_COMPILE_COMMANDS)"
    exit 1
}
cd "$top" || exit 1
files=$(ls commands/cp*.cpp)
output=$("$tidy" -p "$build" --quiet \
    --checks='-*,readability-function-size' --header-filter='/commands/cp[^/]*\.h$' \
    --config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 60}]}' \
    $files 2>&1)
status=$?
warnings=$(printf '%s\n' "$output" | grep -E 'warning:|error:')
if [ $status -ne 0 ] || [ -n "$warnings" ]; then
    printf '%s\n' "$output"
    exit 1
fi
echo "every function of the cp engine fits in 60 lines"
