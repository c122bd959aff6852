#!/usr/bin/env bash
# Fails when the committed version script is not what the ABI list makes,
# and says how to remake it.
set -euo pipefail
maker=$1 list=$2 script=$3
if ! diff -u "$script" <("$maker" "$list"); then
  echo "the version script is stale: abi/make_version_script.sh abi/exports.txt > abi/libvesk_filemanager.map.txt"
  exit 1
fi
echo "version script matches the ABI list"
