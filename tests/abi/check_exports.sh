#!/usr/bin/env bash
# check_exports.sh <shared-object> <expected-names-file>
# The dynamic symbols a library defines must be exactly the expected names.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if ! diff <(grep -v '^#' "$expected" | sort -u) <(printf '%s\n' "$actual"); then
  echo "exports of $lib differ from $expected (< expected, > actual)" >&2
  exit 1
fi
