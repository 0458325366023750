#!/usr/bin/env bash
# Installs the package tessel the way the README says, with pip from the
# source tree into a fresh virtual environment, offline and with Debian's
# setuptools, then imports it there and sends a reading through. The library
# of this build goes into the wheel (LX_LIBRARY), so the test does not build
# it again; the sources are copied so that pip's in-tree build leaves the
# source tree alone.
# The environment names the build (see CMakeLists.txt beside this file).
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONPATH LD_LIBRARY_PATH

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

src=$work/src
mkdir -p "$src/python" "$src/cmake"
cp -r "$LX_SOURCE/include" "$src/"
cp -r "$LX_SOURCE/python/tessel" "$src/python/"
cp "$LX_SOURCE/pyproject.toml" "$LX_SOURCE/setup.py" "$LX_SOURCE/README.md" "$src/"
cp "$LX_SOURCE/cmake/copyright" "$src/cmake/"

echo "== venv"
# Debian's setuptools lives in the system's site-packages.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py=$work/venv/bin/python

echo "== pip install --no-build-isolation --no-index"
LX_LIBRARY=$LX_BUILD/lib/liblumbravexion_tessel.so.$LX_MAJOR PYTHONDONTWRITEBYTECODE=1 \
  "$py" -m pip install --no-build-isolation --no-index --no-cache-dir "$src" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install"; }

echo "== a Python that cannot build wheels is told what to do"
# A venv without the system's site-packages has setuptools but not wheel,
# as has another python3 first on PATH (pyenv, conda): pip alone would say
# only "invalid command 'bdist_wheel'".
/usr/bin/python3 -m venv "$work/bare"
bare=$work/bare/bin/python
if "$bare" -c 'import importlib.util as u, sys
sys.exit(u.find_spec("wheel") is None and u.find_spec("setuptools.command.bdist_wheel") is None)'
then
  echo "(this venv can build wheels: nothing to check)"
elif LX_LIBRARY=$LX_BUILD/lib/liblumbravexion_tessel.so.$LX_MAJOR PYTHONDONTWRITEBYTECODE=1 \
    "$bare" -m pip install --no-build-isolation --no-index --no-cache-dir "$src" \
    >"$work/bare.log" 2>&1; then
  fail "pip install without wheel support succeeded"
else
  grep -q "cannot build wheels.*/usr/bin/python3 -m venv --system-site-packages venv" \
    <(tr '\n' ' ' <"$work/bare.log") || { cat "$work/bare.log" >&2; fail "no hint after the failure"; }
fi

echo "== import and round trip"
cd "$work"
got=$("$py" - <<'PY'
import ctypes, os, sys, sysconfig
import tessel, lumbravexion_tessel
site = sysconfig.get_paths()["platlib"]
# The package and the module come from the venv, and are one file.
assert tessel.__file__.startswith(site), tessel.__file__
assert lumbravexion_tessel.__file__.startswith(site), lumbravexion_tessel.__file__
assert os.path.samefile(tessel.library_path, lumbravexion_tessel.__file__)
ctypes.CDLL(lumbravexion_tessel.__file__)
s, r = tessel.Sender(1), tessel.Receiver(2)
got = r.receive(s.send("7;D1.1.AYvP5WgA|t1>K.C:TVK|"))
print(tessel.__version__, got["id"], got["s1_v"], got["__packet_meta__"]["source_aid"])
PY
)
[ "$got" = "$LX_VERSION D1 21.5 7" ] || fail "the installed package printed: $got"
echo "pip install works"
