#!/usr/bin/env bash
# Checks that binaries carry the hardening Debian builds with: read-only
# relocations (-z relro), immediate binding (-z now), the stack protector
# and _FORTIFY_SOURCE (both seen as calls of their libc checks). Uses
# hardening-check too where it is installed (devscripts). Stack clash and
# control-flow protection are not part of Debian 12's default flags, so
# they are not asked for.
# Usage: check_hardening.sh FILE...
set -euo pipefail
status=0
for f in "$@"; do
  headers=$(readelf -lW "$f")
  dynamic=$(readelf -dW "$f")
  symbols=$(readelf --dyn-syms -W "$f")
  grep -q 'GNU_RELRO' <<<"$headers" || { echo "$f: no GNU_RELRO segment (-z relro)"; status=1; }
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
    { echo "$f: no BIND_NOW (-z now)"; status=1; }
  grep -q ' UND __stack_chk_fail' <<<"$symbols" ||
    { echo "$f: calls no __stack_chk_fail (-fstack-protector-strong)"; status=1; }
  grep -Eq ' UND __[a-z0-9_]+_chk(@|$)' <<<"$symbols" ||
    { echo "$f: calls no fortified libc function (_FORTIFY_SOURCE)"; status=1; }
done
if command -v hardening-check >/dev/null; then
  hardening-check --quiet --nocfprotection "$@" || status=1
fi
[ $status -eq 0 ] && echo "hardened: $*"
exit $status
