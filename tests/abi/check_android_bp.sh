#!/usr/bin/env bash
# The platform build and the CMake build compile the same library: the srcs
# of Android.bp's libvesk_filemanager_internal, the archive that
# libvesk_filemanager takes whole (as CMake's shared library takes its
# internal archive), equal the sources CMake found, and the
# tool's srcs are the tool's sources for the platform's libraries. Also
# checks that the tool's version is the project's, that both modules build
# for the ABI the version script's names are spelt for (LP64: 64), that they
# go to one partition, and that the library binds its own calls as the CMake
# build does. Without Soong these properties are checked as text only.
#   check_android_bp.sh ANDROID_BP CMAKE_LIBRARY_SOURCES_LIST
set -euo pipefail
bp=$1 cmake_list=$2
top=$(cd "$(dirname "$bp")" && pwd)

. "$(dirname "$0")/android_bp.sh"

status=0
compare() {  # WHAT BP_LIST EXPECTED_LIST
  if ! diff -u <(echo "$3") <(echo "$2") >/dev/null; then
    echo "$1 differ (- CMake, + Android.bp):"
    diff -u <(echo "$3") <(echo "$2") | sed -n 's/^\([-+][^-+]\)/  \1/p'
    status=1
  fi
}

library_cmake=$(sed "s|^$top/||" "$cmake_list" | sed '/^$/d' | sort)
compare "library sources" "$(module_list libvesk_filemanager_internal srcs)" "$library_cmake"
if [ "$(module_list libvesk_filemanager whole_static_libs)" != libvesk_filemanager_internal ] ||
  [ -n "$(module_list libvesk_filemanager srcs)" ]; then
  echo "Android.bp's libvesk_filemanager is not libvesk_filemanager_internal taken whole"
  status=1
fi
defaults=$(module_property libvesk_filemanager defaults)
[ -n "$defaults" ] && [ "$(module_property libvesk_filemanager_internal defaults)" = "$defaults" ] ||
  { echo "libvesk_filemanager_internal and libvesk_filemanager have different defaults"; status=1; }
tool_expected=$(cd "$top" && ls tools/*.cpp | grep -v '_host\.cpp$' | sort)
compare "tool sources" "$(module_list vesk-fm srcs)" "$tool_expected"

version=$(sed -n 's/^project(vesk_filemanager VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
grep -q "VESK_VERSION=\\\\\"$version\\\\\"" "$bp" || { echo "Android.bp's tool version is not $version"; status=1; }

# size_t is spelt in the version script as the ABI it was made for has it.
map=$top/abi/libvesk_filemanager.map.txt
case $(sed -n 's/.*CopyFileImpl::FullRead(int, void\*, \(unsigned [a-z]*\)).*/\1/p' "$map") in
  "unsigned long") multilib='"64"' ;;
  "unsigned int") multilib='"32"' ;;
  *) echo "the version script has no FullRead entry to tell its ABI by"; status=1 ;;
esac
for module in libvesk_filemanager_internal libvesk_filemanager vesk-fm; do
  found=$(module_property "$module" compile_multilib)
  [ "$found" = "${multilib:-}" ] ||
    { echo "$module: compile_multilib is ${found:-unset}, the version script's names need ${multilib:-?}"; status=1; }
done
partition() {
  for property in vendor proprietary soc_specific device_specific product_specific system_ext_specific; do
    [ "$(module_property "$1" "$property")" != true ] || echo "$property"
  done
}
[ "$(partition libvesk_filemanager)" = "$(partition vesk-fm)" ] ||
  { echo "the library and the tool go to different partitions"; status=1; }
if ! module_list libvesk_filemanager ldflags | grep -q -x -e -Wl,-Bsymbolic-functions; then
  echo "Android.bp's library does not link with -Wl,-Bsymbolic-functions as CMake's does"
  status=1
fi
[ $status -eq 0 ] && echo "Android.bp and CMake build the same sources ($(echo "$library_cmake" | wc -l) library files), for compile_multilib ${multilib}"
exit $status
