#!/bin/sh
# One huge reading through the library's calls and through the tool: wall
# time and peak memory of each, to show that both grow linearly with the
# reading and how the tool compares with the call it makes.
#
#   bench/huge_input.sh [-b BUILD_DIR] [MB...]      (default: 10 25 50)
#
# For each size, a reading of that many megabytes from one device with many
# sensors ("7;D1.1.AYvP5WgA|s0>K.C:<value>|s1>..."), sent by
# `huge_driver run` (the library call alone, bench/huge_driver.cpp) and by
# `tessel send`; the packet line that `tessel send` wrote is then received
# by `huge_driver decompress` and by `tessel receive`. Peak memory is the
# process's maximum resident set (/usr/bin/time -v), given as a multiple of
# the command's input line. The build directory must hold bin/tessel and
# bin/huge_driver (a build with LX_BENCH on).
set -eu
build=build
while getopts b: opt; do
  case $opt in
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- 10 25 50
tessel=$build/bin/tessel
driver=$build/bin/huge_driver
for f in "$tessel" "$driver" /usr/bin/time; do
  [ -x "$f" ] || { echo "$0: $f is missing" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lx_huge.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Runs a command under /usr/bin/time; sets wall (s) and peak (KiB).
measure() {
  /usr/bin/time -v -o "$tmp/time" "$@" >"$tmp/stdout"
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
           n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' \
         "$tmp/time")
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tmp/time")
}

printf '%-6s %-28s %-28s %-28s %-28s\n' "" "library run" "tessel send" \
  "library decompress" "tessel receive"
printf '%-6s %-28s %-28s %-28s %-28s\n' "MB" "call s, peak/line" "wall s, x call, peak/line" \
  "call s, peak/line" "wall s, x call, peak/line"
for mb in "$@"; do
  python3 - "$mb" "$tmp/reading" <<'EOF'
import sys
size = int(float(sys.argv[1]) * 1e6)
digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
parts = ["7;D1.1.AYvP5WgA|"]
n = len(parts[0])
i = 0
while n < size:
    v = digits[i % 62] + digits[i // 62 % 62] + digits[i // 3844 % 62]
    seg = "s%d>K.C:%s|" % (i, v)
    parts.append(seg)
    n += len(seg)
    i += 1
with open(sys.argv[2], "w") as f:
    f.write("".join(parts) + "\n")
EOF
  line=$(($(wc -c <"$tmp/reading") - 1))

  measure "$driver" run "$tmp/reading"
  run_call=$(awk '{ print $2 }' "$tmp/stdout")
  run_peak=$peak
  measure "$tessel" send -o "$tmp/packet" "$tmp/reading"
  send_wall=$wall
  send_peak=$peak
  packet=$(($(wc -c <"$tmp/packet") - 1))

  measure "$driver" decompress "$tmp/packet"
  dec_call=$(awk '{ print $2 }' "$tmp/stdout")
  dec_peak=$peak
  # The reading is far above receive's default --max-reading.
  measure "$tessel" receive --max-reading "$((line + 1))" -o "$tmp/fact" "$tmp/packet"
  recv_wall=$wall
  recv_peak=$peak

  awk -v mb="$mb" -v line="$line" -v packet="$packet" \
      -v rc="$run_call" -v rp="$run_peak" -v sw="$send_wall" -v sp="$send_peak" \
      -v dc="$dec_call" -v dp="$dec_peak" -v rw="$recv_wall" -v rpk="$recv_peak" 'BEGIN {
    printf "%-6s %-28s %-28s %-28s %-28s\n", mb,
      sprintf("%.2f, %.1fx", rc, rp * 1024 / line),
      sprintf("%.2f, %.2fx, %.1fx", sw, sw / rc, sp * 1024 / line),
      sprintf("%.2f, %.1fx", dc, dp * 1024 / packet),
      sprintf("%.2f, %.2fx, %.1fx", rw, rw / dc, rpk * 1024 / packet)
  }'
done
