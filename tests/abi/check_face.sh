#!/usr/bin/env bash
# The exported copy class, its directory iterator and the copy lock are a
# face: copy/copy_file_impl.cpp defines every one of their members, and no
# other object of the library defines or uses one. The units below the face
# call one another's internal functions, so no member call ties them into a
# circle that no include shows.
#   check_face.sh OBJECT...   (OBJECT may be a ;-list; the face is copy_file_impl.cpp.o)
set -euo pipefail

objects=()
for arg in "$@"; do IFS=';' read -r -a more <<<"$arg"; objects+=("${more[@]}"); done

# Member names as the compiler spells them: CopyFileImpl (and its dirList),
# Mutex and Lock, const members included.
members='^_ZNK?(12CopyFileImpl|5Mutex|4Lock)'
status=0 face=
for object in "${objects[@]}"; do
  if [ "$(basename "$object")" = copy_file_impl.cpp.o ]; then
    face=$object
    continue
  fi
  used=$(nm -u "$object" | awk '{ print $NF }' | grep -E "$members" || true)
  defined=$(nm --defined-only "$object" | awk '{ print $NF }' | grep -E "$members" || true)
  if [ -n "$used" ]; then
    echo "$object uses exported members, which only the face may call:"
    echo "$used" | sort -u | c++filt | sed 's/^/  /'
    status=1
  fi
  if [ -n "$defined" ]; then
    echo "$object defines exported members, which only the face defines:"
    echo "$defined" | sort -u | c++filt | sed 's/^/  /'
    status=1
  fi
done
if [ -z "$face" ]; then
  echo "no copy_file_impl.cpp.o among the ${#objects[@]} objects: the face is missing"
  status=1
elif ! nm --defined-only "$face" | awk '{ print $NF }' | grep -qE "$members"; then
  echo "$face defines no exported member"
  status=1
fi
[ $status -eq 0 ] && echo "only the face defines or calls the exported members (${#objects[@]} objects)"
exit $status
