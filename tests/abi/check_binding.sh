#!/usr/bin/env bash
# The library's calls to its own exported functions bind to its own
# definitions, so that a function of the same name elsewhere in the process
# cannot take them over:
# - no dynamic relocation of LIB names one of LIB's exported functions (what
#   stays is the exported data, which keeps its single definition);
# - given PROGRAM and the library's object files: PROGRAM defines, as its
#   own, every exported function that the library's code calls or takes the
#   address of, so that the binding test covers each of them.
#   check_binding.sh LIB [PROGRAM OBJECT...]   (OBJECT may be a ;-list)
set -euo pipefail
lib=$1
shift

functions=$(mktemp) relocated=$(mktemp)
trap 'rm -f "$functions" "$relocated"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ { print $3 }' | sort -u >"$functions"

status=0
readelf -rW "$lib" | awk 'NF >= 5 && $3 ~ /^R_/ { print $5 }' | sed 's/@.*//' | sort -u >"$relocated"
through_linker=$(comm -12 "$functions" "$relocated")
if [ -n "$through_linker" ]; then
  echo "the library calls these exported functions of its own through the dynamic linker:"
  echo "$through_linker" | c++filt | sed 's/^/  /'
  status=1
fi

if [ $# -gt 0 ]; then
  program=$1
  shift
  objects=()
  for arg in "$@"; do IFS=';' read -r -a more <<<"$arg"; objects+=("${more[@]}"); done
  called=$(for object in "${objects[@]}"; do readelf -rW "$object"; done |
    awk 'NF >= 5 && $3 ~ /^R_/ { print $5 }' | sort -u | comm -12 "$functions" -)
  uncovered=$(comm -23 <(echo "$called") <(nm --defined-only "$program" | awk '$2 ~ /^[TW]$/ { print $3 }' | sort -u))
  if [ -n "$uncovered" ]; then
    echo "$(basename "$program") does not define these exported functions that the library calls:"
    echo "$uncovered" | c++filt | sed 's/^/  /'
    status=1
  fi
fi
[ $status -eq 0 ] && echo "the library's calls bind to its own definitions ($(wc -l <"$functions") exported functions)"
exit $status
