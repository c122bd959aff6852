#!/usr/bin/env bash
# The library as others build and use it, given the plain build directory:
# the installed tree and its consumer; the build on Debian's Android
# libraries (android-host) with its demo; the device branch linked against
# stubs that carry the device libraries' names, once with the host's
# compiler and once with the platform build's defaults (clang, gnu++17,
# -fno-exceptions -fno-rtti -Werror, lld); Android.bp in bpfmt's layout; the
# library's calls bound to its own definitions. Every build's exports must
# equal the ABI list.
#   scripts/check-packaging.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:?usage: check-packaging.sh BUILD_DIR}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

scripts/check-install.sh "$build"

echo "== build build-android-host (Debian's liblog, libcutils, libselinux)"
cmake -S . -B build-android-host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PLATFORM=android-host \
  -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build-android-host -j "$jobs"
tests/abi/check_exports.sh build-android-host/libvesk_filemanager.so abi/exports.txt
tests/abi/check_needed.sh build-android-host/libvesk_filemanager.so includes liblog.so.0 libcutils.so.0
echo "== demo on build-android-host"
demo_err=$(mktemp)
trap 'rm -f "$demo_err"' EXIT
scripts/demo.sh android-host >/dev/null 2>"$demo_err"
# liblog's own stderr format: "TAG PRIO MM-DD HH:MM:SS PID TID MESSAGE".
if ! grep -q -E '^tarv [VDIWEF] [0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]+ +[0-9]+ ' "$demo_err"; then
  echo "the android-host demo showed no records in liblog's format:"
  head -20 "$demo_err"
  exit 1
fi
echo "demo ran; $(grep -c -E '^tarv [VDIWEF] ' "$demo_err") records in liblog's format on standard error"

echo "== Android.bp in bpfmt's layout"
if ! bpfmt -d Android.bp >/dev/null || [ -n "$(bpfmt -d Android.bp)" ]; then
  echo "Android.bp is not as bpfmt writes it (bpfmt -w Android.bp):"
  bpfmt -d Android.bp || true
  exit 1
fi

echo "== the library's calls bind to its own definitions ($build)"
"$build"/tests/tests_binding --gtest_brief=1
tests/abi/check_binding.sh "$build"/libvesk_filemanager.so "$build"/tests/tests_binding \
  $(find "$build"/CMakeFiles/vesk_filemanager_internal.dir -name '*.o' | sort)
tests/abi/check_binding.sh build-android-host/libvesk_filemanager.so

# The libraries a module of Android.bp lists in shared_libs, by the names a
# CMake build links them with.
bp=Android.bp
. tests/abi/android_bp.sh
bp_shared_libs() {
  module_list "$1" shared_libs | sed 's/$/.so/; s/^libvesk_filemanager\.so$/&.1/'
}

# The device's list, with the host's C++ runtime (libstdc++ and libgcc_s)
# in place of libc++. glibc's dynamic loader is named too: it serves the
# thread-local state of the copy's workers (__tls_get_addr), which bionic
# serves from libc itself.
loader=$(basename "$(readelf -l /bin/true | sed -n 's/.*interpreter: \(.*\)]/\1/p')")
host_runtime=(libc.so.6 libstdc++.so.6 libgcc_s.so.1 libdl.so.2 libm.so.6 "$loader")

# check_device_build DIR WHAT [CMAKE-OPTION...]: the device branch on the
# stubs, the library and the tool; exports and needed libraries.
check_device_build() {
  local dir=$1 what=$2
  shift 2
  echo "== build $dir (the device branch on stub libraries, $what)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PLATFORM=device \
    -DVESK_DEVICE_STUBS=ON -DVESK_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  tests/abi/check_exports.sh "$dir"/libvesk_filemanager.so abi/exports.txt
  tests/abi/check_binding.sh "$dir"/libvesk_filemanager.so
  tests/abi/check_needed.sh "$dir"/libvesk_filemanager.so exactly \
    $(bp_shared_libs libvesk_filemanager) "${host_runtime[@]}"
  # The tool links every platform library as needed: what it keeps is what
  # Android.bp must list for it.
  tests/abi/check_needed.sh "$dir"/vesk-fm platform $(bp_shared_libs vesk-fm)
}

check_device_build build-device "the host's compiler"
# Soong compiles C++ with clang, as gnu++17, without exceptions or RTTI and
# with warnings as errors, and links with lld.
check_device_build build-device-soong "the platform build's defaults" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_EXTENSIONS=ON \
  "-DCMAKE_CXX_FLAGS=-fno-exceptions -fno-rtti -Werror" -DCMAKE_C_FLAGS=-Werror \
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
