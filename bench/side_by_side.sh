#!/bin/sh
# Builds the library of an earlier commit beside this tree's and measures
# both with the same driver (bench/side_by_side.cpp) in one process, their
# passes taking turns, so that both see the same load on the machine; each
# round loads them in the other order. Prints, per round, each build's
# ratios side by side, then the median of each over the rounds.
#
#   bench/side_by_side.sh [-r ROUNDS] [-p PASSES] [-b BUILD_DIR] COMMIT
#
# BUILD_DIR (default build) is this tree's build directory, configured
# already; the earlier commit is unpacked into a temporary directory and
# built there with the same compiler launcher (ccache when available).
# The temporary directory is removed at exit; KEEP=1 keeps it.
set -eu
rounds=3
passes=15
build=build
while getopts r:p:b: opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    p) passes=$OPTARG ;;
    b) build=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { echo "usage: $0 [-r ROUNDS] [-p PASSES] [-b BUILD_DIR] COMMIT" >&2; exit 2; }
commit=$(git rev-parse --verify "$1^{commit}")
top=$(git rev-parse --show-toplevel)
cd "$top"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lx_side_by_side.XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$tmp"' EXIT
launcher=
command -v ccache >/dev/null && launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

echo "building $commit in $tmp" >&2
mkdir "$tmp/src"
git archive "$commit" | tar -x -C "$tmp/src"
# shellcheck disable=SC2086
cmake -S "$tmp/src" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLX_TESTS=OFF -DLX_BENCH=OFF $launcher >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; exit 1; }
cmake --build "$tmp/build" -j2 --target lumbravexion_tessel >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log" >&2; exit 1; }
echo "building this tree in $build" >&2
cmake --build "$build" -j2 --target lumbravexion_tessel side_by_side >/dev/null

old_lib=$tmp/build/lib/lumbravexion_tessel.so
new_lib=$build/lib/lumbravexion_tessel.so
driver=$build/bin/side_by_side
short=$(git rev-parse --short "$commit")

r=1
while [ "$r" -le "$rounds" ]; do
  if [ $((r % 2)) -eq 1 ]; then
    "$driver" "$old_lib" "$new_lib" --passes "$passes" |
      awk '{ print $1, $2, $3 >"'"$tmp/old.$r"'"; print $1, $4, $5 >"'"$tmp/new.$r"'" }'
  else
    "$driver" "$new_lib" "$old_lib" --passes "$passes" |
      awk '{ print $1, $4, $5 >"'"$tmp/old.$r"'"; print $1, $2, $3 >"'"$tmp/new.$r"'" }'
  fi
  echo "round $r: ratio (ns per reading)       $short              this tree"
  awk 'NR == FNR { a[$1] = $2; t[$1] = $3; next }
       ($1 in a) { printf "  %-22s %8.3fx (%7.1f)   %8.3fx (%7.1f)\n", $1, a[$1], t[$1], $2, $3 }' \
    "$tmp/old.$r" "$tmp/new.$r"
  r=$((r + 1))
done

# The median of column $2 (ratio) and of column $3 (ns) of each measure.
medians() {
  cat "$@" | awk '{ print $1, $2 }' | sort -k1,1 -k2,2n | awk -v n="$rounds" '
    { c[$1]++; if (c[$1] == int((n + 1) / 2)) m[$1] = $2 } END { for (k in m) print k, m[k] }' |
    sort >"$tmp/ratio.median"
  cat "$@" | awk '{ print $1, $3 }' | sort -k1,1 -k2,2n | awk -v n="$rounds" '
    { c[$1]++; if (c[$1] == int((n + 1) / 2)) m[$1] = $2 } END { for (k in m) print k, m[k] }' |
    sort | join "$tmp/ratio.median" -
}
medians "$tmp"/old.* >"$tmp/old.median"
medians "$tmp"/new.* >"$tmp/new.median"
echo "median over $rounds rounds:     $short               this tree           this / $short"
join "$tmp/old.median" "$tmp/new.median" |
  awk '{ printf "  %-22s %8.3fx (%7.1f)   %8.3fx (%7.1f)   %6.2f\n", $1, $2, $3, $4, $5, $5 / $3 }'
