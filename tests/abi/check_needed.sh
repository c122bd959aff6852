#!/usr/bin/env bash
# Checks the libraries that a shared library names as needed at load
# (readelf -d).
#   check_needed.sh LIB exactly NAME...    the needed list is that set
#   check_needed.sh LIB includes NAME...   each NAME is on it
#   check_needed.sh LIB platform NAME...   apart from the C and C++ runtimes
#                                          and the loader, the list is that set
set -euo pipefail
lib=$1 mode=$2
shift 2
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
wanted=$(printf '%s\n' "$@" | sort -u)
echo "$lib needs: $(echo $needed)"
case $mode in
  exactly) missing=$(comm -13 <(echo "$needed") <(echo "$wanted"))
           extra=$(comm -23 <(echo "$needed") <(echo "$wanted")) ;;
  includes) missing=$(comm -13 <(echo "$needed") <(echo "$wanted")) extra= ;;
  platform) needed=$(grep -v -E '^(libc|libm|libdl|libstdc\+\+|libc\+\+|libgcc_s|ld-linux.*)\.so' <<<"$needed" || true)
            missing=$(comm -13 <(echo "$needed") <(echo "$wanted"))
            extra=$(comm -23 <(echo "$needed") <(echo "$wanted")) ;;
  *) echo "mode must be exactly, includes or platform" >&2; exit 2 ;;
esac
[ -z "$missing" ] || echo "not needed but expected: $(echo $missing)"
[ -z "$extra" ] || echo "needed but not expected: $(echo $extra)"
[ -z "$missing$extra" ]
