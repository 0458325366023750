#!/usr/bin/env bash
# Runs every fuzz_* executable of a fuzz build for a bounded time, each on a
# scratch copy of its seed corpus (fuzz/corpus/<name without fuzz_>/), so the
# checked-in seeds are never modified. Crash inputs are kept under
# <fuzz-build-dir>/fuzz-artifacts/<name>/. Exits non-zero if any target fails.
set -euo pipefail

usage() {
  echo "usage: $0 <fuzz-build-dir> [seconds-per-target]  (default 30)" >&2
  exit 2
}

[[ $# -ge 1 && $# -le 2 ]] || usage
build_dir=$1
seconds=${2:-30}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
[[ -d $build_dir/bin ]] || { echo "no $build_dir/bin: build the fuzz targets first" >&2; exit 2; }

corpus_root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus
artifacts_root=$(cd "$build_dir" && pwd)/fuzz-artifacts

fuzzers=()
shopt -s nullglob
for f in "$build_dir"/bin/fuzz_*; do
  [[ -f $f && -x $f ]] && fuzzers+=("$f")
done
shopt -u nullglob
if [[ ${#fuzzers[@]} -eq 0 ]]; then
  echo "no fuzz_* executables in $build_dir/bin" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus=$work/${name#fuzz_}
  mkdir -p "$corpus" "$artifacts_root/$name"
  if [[ -d $corpus_root/${name#fuzz_} ]]; then
    cp -R "$corpus_root/${name#fuzz_}/." "$corpus/"
  else
    echo "warning: no seed corpus $corpus_root/${name#fuzz_}, starting empty" >&2
  fi
  echo "=== $name: ${seconds}s"
  if "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts_root/$name/" "$corpus"; then
    echo "=== $name: ok"
  else
    echo "=== $name: FAILED (inputs in $artifacts_root/$name/)" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#fuzzers[@]} fuzz targets passed"
