#!/usr/bin/env bash
# The end of the Windows session (logoff, shutdown) reaches a console program that has loaded
# user32 only as WM_QUERYENDSESSION and WM_ENDSESSION to its top-level windows; Wine sends them
# with `wineboot --end-session`. ctrlwait_windows registers through the Windows console-and-commands
# back-end, says "ready", and must then fire its shutdown request, finish its stand-in teardown
# ("teardown done") before the session end lets go of it, and exit with status 0.
set -uo pipefail
set -m

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QM_BUILD_DIR:-$src/build-windows}
tool=$build/tests/ctrlwait_windows.exe
[ -f "$tool" ] || { echo "not built: $tool"; exit 1; }
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d)
# A prefix of this test's own, a full copy: ending the session ends every program of the prefix's
# wineserver (other tests' included), and the registry change below must not reach the shared
# prefix (a hard-linked copy's wineserver saves the registry into the shared files).
if [ "$(id -u)" = 0 ]; then
    base=/var/cache/quellmark/wine
else
    base=${XDG_CACHE_HOME:-$HOME/.cache}/quellmark/wine
fi
[ -f "$base/system.reg" ] || "$src/scripts/wine.sh" cmd /c exit </dev/null >/dev/null 2>&1
export QM_WINEPREFIX=$work/prefix
pid=
: >"$work/out"
: >"$work/err"
: >"$work/boot"
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    WINEPREFIX=$QM_WINEPREFIX timeout 30 "$wineserver" -k </dev/null >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat -A "$work/out"
    echo "--- stderr"; cat -A "$work/err"
    echo "--- wineboot"; cat -A "$work/boot"
    exit 1
}

source "$src/tests/wine/lib.sh"

cp -a "$base" "$QM_WINEPREFIX" || fail "cannot copy the Wine prefix"
# Without a display Wine makes no windows unless its graphics driver is the null one.
"$src/scripts/wine.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    </dev/null >/dev/null 2>&1 || fail "cannot choose the null graphics driver"

"$src/scripts/wine.sh" "$tool" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
waitfor 120 grep -q '^ready$' "$work/out" || fail "ctrlwait_windows never got ready"
# The window is made on a thread of its own just after "ready": give it a moment.
sleep 1
WINEPREFIX=$QM_WINEPREFIX WINEDEBUG=-all timeout 60 "$wine" wineboot --end-session \
    </dev/null >"$work/boot" 2>&1 || fail "wineboot --end-session failed ($?)"
waitfor 60 bash -c "! kill -0 $pid 2>/dev/null" || fail "the session's end did not end ctrlwait_windows"
wait "$pid"
status=$?
pid=
[ "$(cat "$work/out")" = "$(printf 'ready\nshutdown requested\nteardown done')" ] || fail "output"
[ "$status" = 0 ] || fail "status $status, want 0"
echo "ok"
