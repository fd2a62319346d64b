#!/usr/bin/env bash
# The debug switch of quellmark-core.exe under Wine: "[dbg] " lines appear when a file named
# debug.txt lies beside the exe or QUELLMARK_DEBUG is set, and never otherwise. Split mode
# starts on the test stand-in of WinDivert.dll (which captures nothing), prints its debug legend
# when debugging is on, and is stopped by SIGINT.
set -uo pipefail
set -m  # background jobs keep the default SIGINT disposition
SRC=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${QM_BUILD_DIR:?the Windows build tree}
source "$SRC/tests/wine/lib.sh"
need_split_app

TMP=$(mktemp -d /tmp/qm-wdebug.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir "$TMP/app" "$TMP/cwd"
split_app_dir "$TMP/app" 127.0.0.1:9

fails=0
# check <name> <debug.txt: yes|no> <QUELLMARK_DEBUG value> <want [dbg] lines: yes|no>
check() {
  local name=$1 file=$2 var=$3 want=$4 out=$TMP/$1.out err=$TMP/$1.err status
  rm -f "$TMP/app/debug.txt"
  [ "$file" = yes ] && : >"$TMP/app/debug.txt"
  # Started from another directory with a relative config path: it is read beside the exe.
  (cd "$TMP/cwd" && exec env QUELLMARK_DEBUG="$var" "$SRC/scripts/wine.sh" \
    "$TMP/app/quellmark-core.exe" run -config split.conf </dev/null >"$out" 2>"$err") &
  pid=$!
  if ! waitfor 120 grep -qx '\[STATUS\] TUNNEL_DOWN' "$out"; then
    echo "FAIL $name: no TUNNEL_DOWN"
  else
    kill -INT "$pid"
    if ! waitfor 60 bash -c "! kill -0 $pid 2>/dev/null"; then
      echo "FAIL $name: still running after SIGINT"
    else
      wait "$pid"
      status=$?
      pid=
      local got=no
      grep -q '^\[dbg\] ' "$out" && got=yes
      if [ "$status" != 0 ]; then
        echo "FAIL $name: exit status $status, want 0"
      elif [ "$got" != "$want" ]; then
        echo "FAIL $name: [dbg] lines: $got, want $want"
      elif [ "$want" = yes ] && ! grep -qx '\[dbg\] ---- debug log guide ----' "$out"; then
        echo "FAIL $name: no debug legend"
      else
        echo "ok: $name"
        return
      fi
    fi
  fi
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  pid=
  fails=$((fails + 1))
  sed 's/^/  out: /' "$out"
  sed 's/^/  err: /' "$err"
}

check off no "" no
check debug-file yes "" yes
check debug-variable no 1 yes

[ "$fails" = 0 ] || exit 1
echo PASS
