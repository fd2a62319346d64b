# Sourced by the build scripts (after cd to the clone's top): the compiler cache that every tree
# (g++, clang++ sanitizer and fuzz trees, MinGW-w64) and every clone on this machine share, so a
# second run recompiles only what changed. Sets QM_LAUNCHER to the CMake arguments that use it
# (empty when ccache is not installed).
#
# The cache lives outside the clone (/var/cache/quellmark/ccache for root,
# ~/.cache/quellmark/ccache otherwise, or CCACHE_DIR). Paths below the clone are hashed relative
# to it and the working directory is not hashed, so a fresh clone in another directory (as CI
# makes) hits what this one stored; no build puts the clone's own path into a compiled file.
QM_LAUNCHER=()
if command -v ccache >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/quellmark/ccache}
  else
    export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quellmark/ccache}
  fi
  export CCACHE_BASEDIR=$PWD
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
  QM_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
