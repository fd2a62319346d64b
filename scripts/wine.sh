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

# Every process that may start a wineserver runs with its standard streams closed, and with every
# other descriptor it inherited closed too: a wineserver keeps whatever it inherits open for as
# long as it lives (60 s after its last client), and whoever waits for that descriptor (ctest, which
# waits for the end of its test's output; a shell's command substitution) waits as long.
detached() { # <command...>
  (
    local fd
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ] && [ "$fd" != 255 ]; then eval "exec $fd>&-"; fi
    done
    exec "$@" </dev/null >/dev/null 2>&1
  )
}

make_prefix() { # <dir>
  local dir=$1 tmp
  tmp=$(mktemp -d "$dir.new.XXXXXX")
  WINEPREFIX=$tmp detached "$wine" wineboot --init
  WINEPREFIX=$tmp detached "$wineserver" -w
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

# A persistent server (it lingers 60 s after its last client), started here detached. Wine's own
# processes (services, the device manager, ...) live as long as the server, and would inherit the
# descriptors of the program that first needs them: so a new server gets them from a program of
# its own, detached too, before the real program runs. The lock makes every other caller wait until
# that is done; when a server already runs, its start fails harmlessly.
(
  flock 9
  if detached "$wineserver" -p60; then
    detached "$wine" cmd /c exit 0 || true
  fi
) 9>"$prefix.server.lock"
exec "$wine" "$@"
