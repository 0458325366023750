#!/usr/bin/env bash
# check_needed.sh <shared-object> <library>...
# The NEEDED entries of a library must be exactly the given libraries.
set -euo pipefail
lib=$1
shift
actual=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$expected" ]; then
  printf 'NEEDED of %s:\n%s\nexpected:\n%s\n' "$lib" "$actual" "$expected" >&2
  exit 1
fi
