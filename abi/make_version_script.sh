#!/usr/bin/env bash
# Writes the linker version script that every build of the library links
# with, from the ABI list: C++ entries by their demangled names, C entries as
# they are. The script is anonymous (no version node), so the dynamic symbols
# keep their plain names. Entries marked "@pending " are left out: linkers
# that check a script's names (lld) would refuse a name no code defines yet.
#   abi/make_version_script.sh abi/exports.txt > abi/libvesk_filemanager.map.txt
set -euo pipefail
list=${1:?usage: make_version_script.sh EXPORTS_LIST}

entries=$(grep -v -E '^[[:space:]]*(#|$)|^@pending ' "$list")
echo "/* Made by abi/make_version_script.sh from abi/exports.txt; do not edit. */"
echo "{"
echo "  global:"
echo "    extern \"C++\" {"
grep -E '::|\(' <<<"$entries" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/.*/      "&";/'
echo "    };"
grep -v -E '::|\(' <<<"$entries" | sed 's/.*/    &;/'
echo "  local: *;"
echo "};"
