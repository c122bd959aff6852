#!/usr/bin/env bash
# The library as others build and use it: the installed tree and its
# consumer, given the plain build directory.
#   scripts/check-packaging.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:?usage: check-packaging.sh BUILD_DIR}

scripts/check-install.sh "$build"
