#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds the consumer in
# tests/consumer against it, once through the CMake package and once through
# pkg-config; each consumer links and runs a whole-file copy and a Base64
# round trip.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check-install.sh BUILD_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== install $build into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pcdir=$(dirname "$(find "$work/prefix" -name vesk_filemanager.pc)")

# Each public header stands alone; those of plain functions also in C.
echo "== each installed header compiles on its own"
for header in "$work"/prefix/include/vesk/*.h; do
  name=vesk/$(basename "$header")
  echo "#include <$name>" | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only \
    -I"$work/prefix/include" -x c++ -
  if ! grep -q -E '^class ' "$header" && ! grep -q -E '#include <vesk/(copy_file_impl|process_killer)' "$header"; then
    echo "#include <$name>" | cc -std=c11 -Wall -Wextra -Werror -fsyntax-only \
      -I"$work/prefix/include" -x c -
  fi
done

for via in cmake pkg-config; do
  echo "== consumer through $via"
  PKG_CONFIG_PATH="$pcdir" cmake -S "$top/tests/consumer" -B "$work/consumer-$via" \
    -DVESK_CONSUMER_VIA="$via" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/consumer-$via" >/dev/null
  mkdir -p "$work/files-$via"
  "$work/consumer-$via/vesk_consumer" "$work/files-$via"
done
