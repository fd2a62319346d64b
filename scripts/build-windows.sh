#!/usr/bin/env bash
# Cross-builds the Windows executable and the Windows test binaries into build-windows/:
#   scripts/build-windows.sh [extra CMake arguments...]
#   scripts/build-windows.sh --deps-only     only the cross-built libraries below (scripts/test.sh
#                                            builds them beside the Linux trees)
# The tree is built in Release (what is shipped), unless the arguments name another build type.
#
# libsodium, libb2 and GoogleTest have no MinGW packages: they are cross-built once from Debian's
# source packages (and /usr/src/googletest) into a cache outside the clone, one directory per set of
# source versions (/var/cache/quellmark/windeps/<versions> for root, ~/.cache/quellmark/windeps
# otherwise, or QM_WINDEPS_CACHE), and rebuilt when that directory is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mingw=x86_64-w64-mingw32
# Raised when the way the libraries are built changes, so old caches are not reused.
recipe=1
deps_only=0
if [ "${1:-}" = --deps-only ]; then
  deps_only=1
  shift
fi

scripts/install-deps.sh

if [ "$(id -u)" = 0 ]; then
  cache=${QM_WINDEPS_CACHE:-/var/cache/quellmark/windeps}
else
  cache=${QM_WINDEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellmark/windeps}
fi

srcver() { dpkg-query -W -f='${source:Version}' "$1"; }
sodium_ver=$(srcver libsodium-dev)
b2_ver=$(srcver libb2-dev)
gtest_ver=$(srcver googletest)
deps=$cache/r$recipe-sodium-$sodium_ver-b2-$b2_ver-gtest-$gtest_ver
jobs=$(nproc)

# apt-get source needs a deb-src entry for the suite the system runs.
ensure_deb_src() {
  if apt-get source --print-uris libsodium="$sodium_ver" >/dev/null 2>&1; then
    return
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "build-windows: no deb-src entry for the Debian sources; run once as root" >&2
    exit 1
  fi
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat >/etc/apt/sources.list.d/quellmark-src.sources <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq
}

build_deps() {
  local work dest
  ensure_deb_src
  work=$(mktemp -d "$cache/build.XXXXXX")
  # Built for their final prefix (pkg-config files and libtool archives name it), installed into
  # a staging root, and moved into place when all three are there.
  dest=$work/dest
  trap 'rm -rf "$work"' RETURN
  local host=(--host=$mingw --prefix="$deps" --disable-shared --enable-static
              CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib)

  echo "== windeps: libsodium $sodium_ver"
  (cd "$work" && apt-get source -qq --download-only libsodium="$sodium_ver" >/dev/null &&
     dpkg-source -x --no-check libsodium_*.dsc sodium >/dev/null)
  (cd "$work/sodium" && ./autogen.sh -s >/dev/null 2>&1 &&
     ./configure "${host[@]}" --disable-ssp >/dev/null &&
     make -j"$jobs" >/dev/null && make install DESTDIR="$dest" >/dev/null)

  echo "== windeps: libb2 $b2_ver"
  (cd "$work" && apt-get source -qq --download-only libb2="$b2_ver" >/dev/null &&
     dpkg-source -x --no-check libb2_*.dsc b2 >/dev/null)
  (cd "$work/b2" && autoreconf -fi >/dev/null 2>&1 &&
     ./configure "${host[@]}" --enable-fat --disable-native --disable-openmp >/dev/null &&
     make -j"$jobs" >/dev/null && make install DESTDIR="$dest" >/dev/null)

  echo "== windeps: googletest $gtest_ver"
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
  DESTDIR="$dest" ninja -C "$work/gtest" install >/dev/null

  mv -T "$dest$deps" "$deps"
}

if [ ! -d "$deps" ]; then
  mkdir -p "$cache"
  # One builder at a time (several clones may share the cache); the others wait and reuse it.
  exec 9>"$cache/.lock"
  flock 9
  if [ ! -d "$deps" ]; then
    start=$(date +%s)
    build_deps
    echo "== windeps built in $(($(date +%s) - start)) s: $deps"
  fi
  exec 9>&-
fi

[ "$deps_only" = 1 ] && exit 0

source scripts/ccache-env.sh
cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQM_WINDEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release "${QM_LAUNCHER[@]}" "$@" >/dev/null
ninja -C build-windows
