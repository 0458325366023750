#!/usr/bin/env bash
# check_support.sh <support-archive> <tool>
# The tool's support archive holds no state and defines no export: none of
# its objects has writable or thread-local data (the personality reference
# the compiler adds for exceptions aside), and none defines a C export of
# the library. The tool itself holds no data of the library's internal
# namespace in writable or thread-local sections, so it keeps no second
# copy of the library's state.
set -euo pipefail
archive=$(realpath "$1")
tool=$2
status=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && ar x "$archive")

for object in "$work"/*.o; do
  name=$(basename "$object")
  # Section name and size, for every section that can hold state.
  state=$(readelf -SW "$object" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '$1 ~ /^\.(data|bss|tdata|tbss)/ && $1 !~ /^\.data\.rel\.ro/ &&
         $1 !~ /DW\.ref\.__gxx_personality_v0$/ && $5 !~ /^0+$/ {print $1 " (0x" $5 " bytes)"}')
  if [ -n "$state" ]; then
    echo "$name holds state in: $state" >&2
    status=1
  fi
  exports=$(nm -g --defined-only "$object" | awk '$3 ~ /^(lx_|PyInit_)/ {print $3}')
  if [ -n "$exports" ]; then
    echo "$name defines exports: $exports" >&2
    status=1
  fi
done

# objdump -t: address, flags, section, size, name.
kept=$(objdump -tC "$tool" | awk '/ lx::/ {
  for (i = 1; i <= NF; i++) if ($i ~ /^\./) break
  if ($i ~ /^\.(data|bss|tdata|tbss)/ && $i !~ /^\.data\.rel\.ro/) print
}')
if [ -n "$kept" ]; then
  echo "$tool holds library state:" >&2
  printf '%s\n' "$kept" >&2
  status=1
fi
exit $status
