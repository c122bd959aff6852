#!/usr/bin/env bash
# The library as others build and use it, given the plain build directory:
# the installed tree and its consumer; the build on Debian's Android
# libraries (android-host) with its demo; the device branch linked against
# stubs that carry the device libraries' names. Every build's exports must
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

echo "== build build-device (the device branch, linked against stub libraries)"
cmake -S . -B build-device -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_PLATFORM=device \
  -DVESK_DEVICE_STUBS=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build-device -j "$jobs"
tests/abi/check_exports.sh build-device/libvesk_filemanager.so abi/exports.txt
# The device's list, with the host's C++ runtime (libstdc++ and libgcc_s)
# in place of libc++. glibc's dynamic loader is named too: it serves the
# thread-local state of the copy's workers (__tls_get_addr), which bionic
# serves from libc itself.
loader=$(basename "$(readelf -l /bin/true | sed -n 's/.*interpreter: \(.*\)]/\1/p')")
tests/abi/check_needed.sh build-device/libvesk_filemanager.so exactly \
  libc.so.6 libcutils.so liblog.so libsysutils.so libdorva.so libselinux.so \
  libstdc++.so.6 libgcc_s.so.1 libdl.so.2 libm.so.6 "$loader"
