#!/usr/bin/env bash
# Installs the build into a scratch prefix, then uses the installation as an
# outside host would: a C program built with pkg-config and plain cc, the
# same program built by a CMake project through find_package, the Python
# module and package, an install under DESTDIR, the Debian package, and a
# configuration without the test and benchmark packages.
# The environment names the build (see CMakeLists.txt beside this file).
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
libdir=$prefix/$LX_LIBDIR
consumer=$LX_SOURCE/tests/install/consumer
unset PKG_CONFIG_PATH PYTHONPATH LD_LIBRARY_PATH DESTDIR

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command with its output in a log that is shown when it fails.
quiet() {
  local log=$work/$1.log
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

expect_output() {
  local name=$1 want=$2
  shift 2
  local got
  got=$("$@") || fail "$name exited with $?"
  [ "$got" = "$want" ] || fail "$name printed:"$'\n'"$got"$'\n'"instead of:"$'\n'"$want"
}

# The loader must take the library from the prefix, not from the build.
expect_loaded_from() {
  local program=$1 lib=$2 libs
  libs=$(ldd "$program")
  grep -qF "$lib => $libdir/$lib " <<<"$libs" ||
    fail "$program does not load $libdir/$lib:"$'\n'"$libs"
}

soname=liblumbravexion_tessel.so.$LX_MAJOR
kestrane_soname=libkestrane.so.$LX_MAJOR

# A library's SONAME as its dynamic section gives it.
soname_of() {
  readelf -dW "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p'
}

# `link` is a symbolic link whose text is `target`.
expect_link() {
  local link=$1 target=$2
  [ -L "$link" ] && [ "$(readlink "$link")" = "$target" ] ||
    fail "$link is not a link to $target"
}

main_output="version lumbravexion_tessel/1.2.0
crc16 29b1
crc8 f4"
kestrane_output="kestrane crc8 f4
kestrane crc16 29b1"

echo "== install into $prefix"
quiet install "$LX_CMAKE" --install "$LX_BUILD" --prefix "$prefix"
docs=share/doc/lumbravexion-tessel
for f in "$LX_INCLUDEDIR/lumbravexion_tessel.h" "$LX_INCLUDEDIR/kestrane.h" \
  "$LX_LIBDIR/$soname.$LX_MINOR_PATCH" "$LX_LIBDIR/$kestrane_soname.$LX_MINOR_PATCH" \
  "$LX_LIBDIR/pkgconfig/lumbravexion_tessel.pc" "$LX_LIBDIR/pkgconfig/kestrane.pc" \
  "$LX_LIBDIR/cmake/lumbravexion_tessel/lumbravexion_tesselConfig.cmake" \
  "$LX_LIBDIR/cmake/lumbravexion_tessel/lumbravexion_tesselConfigVersion.cmake" \
  "$LX_PYTHONDIR/lumbravexion_tessel.so" "$LX_PYTHONDIR/tessel/__init__.py" \
  "$LX_PYTHONDIR/tessel/py.typed" "$docs/copyright" "$docs/changelog.gz" "$docs/README.md" \
  "$docs/loss.md" "$docs/tool.md" share/man/man1/tessel.1.gz bin/tessel; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# Each library: the file, its SONAME link (which the file names as its
# SONAME) and the unversioned link for linkers.
for lib in "$soname" "$kestrane_soname"; do
  expect_link "$libdir/$lib" "$lib.$LX_MINOR_PATCH"
  expect_link "$libdir/${lib%.*}" "$lib"
  [ "$(soname_of "$libdir/$lib")" = "$lib" ] || fail "$lib has the SONAME $(soname_of "$libdir/$lib")"
done
# The Python module is the library itself, through a link to its SONAME.
[ "$prefix/$LX_PYTHONDIR/lumbravexion_tessel.so" -ef "$libdir/$soname" ] ||
  fail "the installed module is not the installed library"
if grep -rlF -e "$LX_SOURCE" -e "$LX_BUILD" "$libdir/cmake" "$libdir/pkgconfig"; then
  fail "installed package files name the source or build tree"
fi

echo "== pkg-config and cc"
export PKG_CONFIG_PATH=$libdir/pkgconfig
for pc in lumbravexion_tessel kestrane; do
  [ "$(pkg-config --modversion "$pc")" = 1.2.0 ] || fail "$pc.pc version"
done
# shellcheck disable=SC2046 # pkg-config prints several words
quiet cc-main "$LX_CC" -std=c99 -Wall -Werror "$consumer/main.c" -o "$work/pc_main" \
  $(pkg-config --cflags --libs lumbravexion_tessel)
# shellcheck disable=SC2046
quiet cc-kestrane "$LX_CC" -std=c99 -Wall -Werror "$consumer/kestrane_main.c" \
  -o "$work/pc_kestrane" $(pkg-config --cflags --libs kestrane)
export LD_LIBRARY_PATH=$libdir
expect_loaded_from "$work/pc_main" "$soname"
expect_loaded_from "$work/pc_kestrane" "$kestrane_soname"
# A host records the major version it was linked against.
readelf -dW "$work/pc_main" | grep -qF "(NEEDED)             Shared library: [$soname]" ||
  fail "pc_main does not need $soname"
expect_output pc_main "$main_output" "$work/pc_main"
expect_output pc_kestrane "$kestrane_output" "$work/pc_kestrane"
unset LD_LIBRARY_PATH

echo "== find_package(lumbravexion_tessel CONFIG)"
quiet cmake-configure "$LX_CMAKE" -S "$consumer" -B "$work/consumer" -G "$LX_GENERATOR" \
  -DCMAKE_C_COMPILER="$LX_CC" -DCMAKE_PREFIX_PATH="$prefix"
grep -qF "lumbravexion_tessel 1.2.0 in $libdir/cmake/lumbravexion_tessel" \
  "$work/cmake-configure.log" || fail "find_package did not use the installed package"
quiet cmake-build "$LX_CMAKE" --build "$work/consumer"
# No LD_LIBRARY_PATH: the imported targets give the consumers their run path.
expect_loaded_from "$work/consumer/consumer" "$soname"
expect_loaded_from "$work/consumer/kestrane_consumer" "$kestrane_soname"
expect_output consumer "$main_output" "$work/consumer/consumer"
expect_output kestrane_consumer "$kestrane_output" "$work/consumer/kestrane_consumer"

echo "== Python module"
expect_output python "lumbravexion_tessel c-api+pyxt
$prefix/$LX_PYTHONDIR/lumbravexion_tessel.so" \
  env PYTHONPATH="$prefix/$LX_PYTHONDIR" PYTHONDONTWRITEBYTECODE=1 "$LX_PYTHON" -c \
  'import lumbravexion_tessel as m; print(m.abi_info_py()); print(m.__file__)'

# The package tessel loads the library beside it and sends a reading through.
tessel_check='import tessel
s, r = tessel.Sender(1), tessel.Receiver(2)
got = r.receive(s.send("7;D1.1.AYvP5WgA|t1>K.C:TVK|"))
print(tessel.library_path)
print(got["id"], got["s1_v"], got["__packet_meta__"]["source_aid"])'
expect_output tessel "$prefix/$LX_PYTHONDIR/lumbravexion_tessel.so
D1 21.5 7" \
  env PYTHONPATH="$prefix/$LX_PYTHONDIR" PYTHONDONTWRITEBYTECODE=1 \
  "$LX_PYTHON" -c "$tessel_check"

echo "== DESTDIR"
# The prefix lies inside the scratch folder, so a DESTDIR that is ignored
# shows as a folder that must not exist rather than as files in the system.
quiet destdir env DESTDIR="$work/stage" "$LX_CMAKE" --install "$LX_BUILD" --prefix "$work/target"
[ ! -e "$work/target" ] || fail "files installed outside DESTDIR"
staged=$work/stage$work/target
expect_link "$staged/$LX_LIBDIR/liblumbravexion_tessel.so" "$soname"
[ "$staged/$LX_PYTHONDIR/lumbravexion_tessel.so" -ef "$staged/$LX_LIBDIR/$soname" ] ||
  fail "the module under DESTDIR is not the library under DESTDIR"

echo "== Debian package"
quiet cpack "$LX_CPACK" --config "$LX_BUILD/CPackConfig.cmake" -B "$work/package"
debs=("$work"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = lumbravexion-tessel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.2.0 ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in python3 libc6 libstdc++6 libsimdjson14; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ :].*//' | grep -qxF "$dep" ||
    fail "the package does not depend on $dep: $depends"
done
# Debian's python3 imports packages below /usr from here.
debian_pythondir=lib/python3/dist-packages
dpkg-deb -c "$deb" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }' >"$work/contents"
for f in "$LX_INCLUDEDIR/lumbravexion_tessel.h" "$LX_INCLUDEDIR/kestrane.h" \
  "$LX_LIBDIR/$soname.$LX_MINOR_PATCH" "$LX_LIBDIR/$kestrane_soname.$LX_MINOR_PATCH" \
  "$LX_LIBDIR/pkgconfig/lumbravexion_tessel.pc" "$LX_LIBDIR/pkgconfig/kestrane.pc" \
  "$LX_LIBDIR/cmake/lumbravexion_tessel/lumbravexion_tesselTargets.cmake" \
  "$debian_pythondir/tessel/__init__.py" "$debian_pythondir/tessel/py.typed" \
  "$docs/copyright" "$docs/changelog.gz" "$docs/loss.md" share/man/man1/tessel.1.gz bin/tessel; do
  grep -qxF "./usr/$f" "$work/contents" || fail "not in the package: /usr/$f"
done
for link in "$LX_LIBDIR/$soname -> $soname.$LX_MINOR_PATCH" \
  "$LX_LIBDIR/liblumbravexion_tessel.so -> $soname" \
  "$debian_pythondir/lumbravexion_tessel.so -> $(realpath -m \
    --relative-to="/usr/$debian_pythondir" "/usr/$LX_LIBDIR/$soname")"; do
  grep -qxF "./usr/$link" "$work/contents" || fail "no link in the package: /usr/$link"
done
if grep -F "site-packages" "$work/contents"; then
  fail "the package has files in a site-packages folder, which Debian's python3 does not read"
fi
if command -v lintian >/dev/null; then
  # Every tag lintian may still report is explained in lintian-overrides.txt.
  lintian --fail-on error,warning,info --suppress-tags-from-file \
    "$LX_SOURCE/tests/install/lintian-overrides.txt" "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
fi

# The packaged module and package, unpacked, under Debian's own python3.
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 -c 'import sys; sys.exit("/usr/'"$debian_pythondir"'" not in sys.path)' ||
    fail "Debian's python3 does not read /usr/$debian_pythondir"
  dpkg-deb -x "$deb" "$work/root"
  expect_output deb-tessel "$work/root/usr/$debian_pythondir/lumbravexion_tessel.so
D1 21.5 7" \
    env PYTHONPATH="$work/root/usr/$debian_pythondir" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c "$tessel_check"
fi

echo "== configuring without the test and benchmark packages"
quiet configure-bare "$LX_CMAKE" -S "$LX_SOURCE" -B "$work/bare" -G "$LX_GENERATOR" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
for option in LX_TESTS LX_BENCH; do
  grep -qxF "$option:BOOL=OFF" "$work/bare/CMakeCache.txt" ||
    fail "$option is not off by default without its package"
done
# A from-source build warns without stopping, and an optimised one is hardened.
grep -qxF "LX_WERROR:BOOL=OFF" "$work/bare/CMakeCache.txt" || fail "LX_WERROR is on by default"
grep -qxF "LX_HARDENING:BOOL=ON" "$work/bare/CMakeCache.txt" ||
  fail "LX_HARDENING is off in a default (optimised) build"

echo "installed package works"
