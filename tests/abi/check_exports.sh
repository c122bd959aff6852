#!/usr/bin/env bash
# Compares the dynamic symbols that the library defines with the ABI list.
# Entries marked "@pending " are not built yet: they must be absent.
set -euo pipefail
lib=$1
list=$2

exported=$(mktemp) expected=$(mktemp) pending=$(mktemp)
trap 'rm -f "$exported" "$expected" "$pending"' EXIT

# Linker-made markers, the C++ runtime's inline templates and the sanitizers'
# own symbols are not the library's.
nm -DC --defined-only "$lib" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' |
  grep -v -E 'std::|__gnu_cxx::|^__(odr_)?asan|^__ubsan|^__sanitizer' |
  sort -u >"$exported"
grep -v -E '^[[:space:]]*(#|$)' "$list" | grep -v '^@pending ' | sort -u >"$expected"
{ grep '^@pending ' "$list" || true; } | sed 's/^@pending //' | sort -u >"$pending"

status=0
missing=$(comm -13 "$exported" "$expected")
extra=$(comm -23 "$exported" "$expected" | comm -23 - "$pending")
early=$(comm -12 "$exported" "$pending")
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing" | sed 's/^/  /'; status=1; fi
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra" | sed 's/^/  /'; status=1; fi
if [ -n "$early" ]; then echo "exported but still marked @pending (remove the mark):"; echo "$early" | sed 's/^/  /'; status=1; fi
[ $status -eq 0 ] && echo "exports match: $(wc -l <"$expected") entries, $(wc -l <"$pending") pending"
exit $status
