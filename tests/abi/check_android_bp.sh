#!/usr/bin/env bash
# The platform build and the CMake build compile the same library: the srcs
# of Android.bp's libvesk_filemanager equal the sources CMake found, and the
# tool's srcs are the tool's sources for the platform's libraries. Also
# checks that the tool's version is the project's.
#   check_android_bp.sh ANDROID_BP CMAKE_LIBRARY_SOURCES_LIST
set -euo pipefail
bp=$1 cmake_list=$2
top=$(cd "$(dirname "$bp")" && pwd)

# The quoted entries of the srcs list inside the module named $1.
module_srcs() {
  awk -v name="$1" '
    /^[a-z_]+ *\{/ { block = "" }
    { block = block "\n" $0 }
    /^\}/ { if (block ~ "name: \"" name "\",") print block }' "$bp" |
    awk '/srcs: \[/ { on = 1; next } on && /\]/ { on = 0 } on' |
    sed -n 's/^[[:space:]]*"\(.*\)",*$/\1/p' | sort
}

status=0
compare() {  # WHAT BP_LIST EXPECTED_LIST
  if ! diff -u <(echo "$3") <(echo "$2") >/dev/null; then
    echo "$1 differ (- CMake, + Android.bp):"
    diff -u <(echo "$3") <(echo "$2") | sed -n 's/^\([-+][^-+]\)/  \1/p'
    status=1
  fi
}

library_cmake=$(sed "s|^$top/||" "$cmake_list" | sed '/^$/d' | sort)
compare "library sources" "$(module_srcs libvesk_filemanager)" "$library_cmake"
tool_expected=$(cd "$top" && ls tools/*.cpp | grep -v '_host\.cpp$' | sort)
compare "tool sources" "$(module_srcs vesk-fm)" "$tool_expected"

version=$(sed -n 's/^project(vesk_filemanager VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
grep -q "VESK_VERSION=\\\\\"$version\\\\\"" "$bp" || { echo "Android.bp's tool version is not $version"; status=1; }
[ $status -eq 0 ] && echo "Android.bp and CMake build the same sources ($(echo "$library_cmake" | wc -l) library files)"
exit $status
