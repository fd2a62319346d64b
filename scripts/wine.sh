#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's own Wine prefix and passes its exit status
# through: scripts/wine.sh <program.exe> [args...]. It is the ctest emulator of the Windows tree.
#
# The prefix is created on first use (about 15 s) and then reused: /var/cache/quellmark/wine for
# root, ~/.cache/quellmark/wine otherwise, or QM_WINEPREFIX when set. A QM_WINEPREFIX that does not
# exist yet is made as a hard-linked copy of the default prefix (a second wineserver, e.g. in
# another network namespace: Wine mirrors the routes of the namespace its wineserver started in).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <program.exe> [args...]" >&2
  exit 2
fi

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [ "$(id -u)" = 0 ]; then
  template=/var/cache/quellmark/wine
else
  template=${XDG_CACHE_HOME:-$HOME/.cache}/quellmark/wine
fi
export WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Every process that may start a wineserver runs with its standard streams closed: a wineserver
# that inherits a pipe keeps it open for as long as it lives, and whoever reads that pipe (ctest,
# a shell's command substitution) waits for ever.
make_prefix() { # <dir>
  local dir=$1 tmp
  tmp=$(mktemp -d "$dir.new.XXXXXX")
  WINEPREFIX=$tmp "$wine" wineboot --init </dev/null >/dev/null 2>&1
  WINEPREFIX=$tmp "$wineserver" -w </dev/null >/dev/null 2>&1
  mv -T "$tmp" "$dir"
}

with_lock() { # <dir> <command...>: one creator at a time; the others wait and then find it
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    [ -f "$dir/system.reg" ] || "$@"
  ) 9>"$dir.lock"
}

[ -f "$template/system.reg" ] || with_lock "$template" make_prefix "$template"
# A hard-linked copy, except the registry files: a wineserver saves the registry into its files in
# place, which would change the shared prefix through the links.
copy_prefix() { # <from> <to>
  cp -al "$1" "$2"
  local f
  for f in system.reg user.reg userdef.reg; do
    [ -f "$1/$f" ] && cp --remove-destination "$1/$f" "$2/$f"
  done
  return 0
}

prefix=${QM_WINEPREFIX:-$template}
if [ ! -f "$prefix/system.reg" ]; then
  with_lock "$prefix" copy_prefix "$template" "$prefix"
fi
export WINEPREFIX=$prefix

# A persistent server, started here with closed streams; when one already runs for this prefix
# this start fails harmlessly and the program attaches to the running one.
"$wineserver" -p60 </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
