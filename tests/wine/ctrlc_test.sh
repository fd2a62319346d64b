#!/usr/bin/env bash
# SIGINT under Wine reaches a Windows program as a console control event and fires its shutdown
# request: ctrlwait_windows registers through the Windows console-and-commands back-end, says "ready",
# and must then end with "shutdown requested", "teardown done" and status 0.
set -uo pipefail
set -m  # background jobs keep the default SIGINT disposition

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QM_BUILD_DIR:-$src/build-windows}
tool=$build/tests/ctrlwait_windows.exe
[ -f "$tool" ] || { echo "not built: $tool"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat -A "$work/out"
    echo "--- stderr"; cat -A "$work/err"
    exit 1
}

source "$src/tests/wine/lib.sh"

"$src/scripts/wine.sh" "$tool" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
waitfor 120 grep -q '^ready$' "$work/out" || fail "ctrlwait_windows never got ready"
kill -INT "$pid"
waitfor 60 bash -c "! kill -0 $pid 2>/dev/null" || fail "SIGINT did not end ctrlwait_windows"
wait "$pid"
status=$?
pid=
[ "$status" = 0 ] || fail "status $status, want 0"
[ "$(cat "$work/out")" = "$(printf 'ready\nshutdown requested\nteardown done')" ] || fail "output"
echo "ok"
