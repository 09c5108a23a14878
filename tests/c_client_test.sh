#!/usr/bin/env bash
# A client project in plain C stamps its version with quorb_add_version_resource, and the
# launcher reads it. Usage: c_client_test.sh <source dir> <work dir> <file_version tool>
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
cmake -S "$source_dir/tests/c_client" -B "$work" -DQUORB_SOURCE_DIR="$source_dir" >"$work.log" 2>&1 ||
  { cat "$work.log"; exit 1; }
cmake --build "$work" >>"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
version=$("$3" "$work/c_client")
if [ "$version" != "3,1,4,15" ]; then
  echo "the C client's version reads as '$version', not 3,1,4,15"
  exit 1
fi
"$work/c_client"
echo "the C client carries file version $version"
