#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking
# need (clang and its runtimes for the libFuzzer targets).
# Does nothing when they are all there; needs root to install.
set -euo pipefail

# android-*-dev: Debian's builds of the platform's logging, utility, SELinux
# and base libraries, for the android-host build and android-base's
# header-only pieces that every build uses. blueprint-tools: bpfmt, which
# keeps Android.bp in the platform's layout. clang-format: the layout of the
# sources (.clang-format), which the suite checks. clang-tidy: the suite's
# check that the cp engine's functions fit a screen.
packages=(cmake make g++ clang clang-format clang-tidy lld libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev lsof util-linux procps
          android-liblog-dev android-libcutils-dev android-libselinux-dev android-libbase-dev blueprint-tools)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
