#!/usr/bin/env bash
# Split-mode start failures of quellmark-core.exe under Wine with the test stand-in of
# WinDivert.dll beside it, set to report another driver version or to refuse every open with a
# system error code: each prints DRIVER_BLOCKED and the driver's reason, exits 1 and never
# reports TUNNEL_DOWN. (Without the library at all: tests/wine/cli_test.sh.)
set -euo pipefail

BUILD=${QM_BUILD_DIR:?the Windows build tree}
SRC=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$SRC/tests/wine/lib.sh"
need_split_app

TMP=$(mktemp -d /tmp/qm-wdstart.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
split_app_dir "$TMP" 192.0.2.1:51820

fails=0
# <name> <settings> <expected reason after "[FATAL] split tunnel: open network handle: ">
check() {
  local name=$1 reason=$3 rc=0
  (cd "$TMP" && env $2 timeout 120 "$SRC/scripts/wine.sh" "$TMP/quellmark-core.exe" run \
    -config split.conf >"$TMP/$name.out" 2>"$TMP/$name.err") || rc=$?
  local want="[FATAL] split tunnel: open network handle: $reason"
  if [ "$rc" != 1 ]; then
    echo "FAIL $name: exit status $rc, want 1"
  elif ! grep -qx '\[STATUS\] DRIVER_BLOCKED' "$TMP/$name.out"; then
    echo "FAIL $name: no DRIVER_BLOCKED line"
  elif grep -q TUNNEL_DOWN "$TMP/$name.out"; then
    echo "FAIL $name: TUNNEL_DOWN after a failed start"
  elif [ "$(cat "$TMP/$name.err")" != "$want" ]; then
    echo "FAIL $name: want \"$want\""
  else
    echo "ok: $name: $(cat "$TMP/$name.err")"
    return
  fi
  fails=$((fails + 1))
  sed 's/^/  out: /' "$TMP/$name.out"
  sed 's/^/  err: /' "$TMP/$name.err"
}

check version-2.3 QM_WINDIVERT_VERSION=2.3 "unsupported windivert version: 2.3"
check version-1.4 QM_WINDIVERT_VERSION=1.4 "unsupported windivert version: 1.4"
check access-denied QM_WINDIVERT_OPEN_ERROR=5 \
  "The calling application does not have Administrator privileges"
check driver-blocked QM_WINDIVERT_OPEN_ERROR=1275 \
  "This error occurs for various reasons, including: the WinDivert driver is blocked by security software; or you are using a virtualization environment that does not support drivers"
check not-signed QM_WINDIVERT_OPEN_ERROR=577 \
  "The WinDivert32.sys or WinDivert64.sys driver does not have a valid digital signature (see the driver signing requirements above)"

[ "$fails" = 0 ] || exit 1
echo PASS
