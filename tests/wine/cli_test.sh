#!/usr/bin/env bash
# quellmark-core.exe under Wine, compared byte for byte: usage texts and exit codes, configuration
# errors, the build and "config loaded" lines, relative and non-ASCII configuration paths resolved
# beside the executable, the start failures without the driver libraries, and a wintun.dll planted
# in the working directory and on PATH that must never load. No "\r" on either stream.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QM_BUILD_DIR:-$src/build-windows}
exe=$build/quellmark-core.exe
planted=$build/standin/planted.dll
wine=$src/scripts/wine.sh
for f in "$exe" "$planted"; do
    [ -f "$f" ] || { echo "not built: $f"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app=$work/app      # the executable's directory
other=$work/other  # the working directory it is started from
mkdir -p "$app" "$other"
cp "$exe" "$app/quellmark-core.exe"
cp "$planted" "$other/wintun.dll"

keys='PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.66.0.2/32
[Peer]
PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=
Endpoint = 203.0.113.7:51820'
printf '[Interface]\n%s\nAllowedApps = curl, firefox\nAllowedDomains = a.example.com b.example.com c.example.com\nAllowedCIDRs = 198.51.100.0/24\n' "$keys" >"$app/my.conf"
nonascii=$'konfig-\xc3\xa9-\xe9\x85\x8d\xe7\xbd\xae.conf'  # konfig-é-配置.conf
printf '[Interface]\n%s\nDisallowedApps = steam.exe\n' "$keys" >"$app/$nonascii"
printf '[Interface]\n%s\n' "$keys" >"$app/full.conf"
printf '[Interface]\nPrivateKey = x\n' >"$app/noaddr.conf"

usage='usage: quellmark-core run -config <file>\n'
flags='Usage of run:\n  -config string\n    \tpath to the WireGuard configuration file\n'
build_line='[core] quellmark-core build 2026-09-25 site-routing\n'
loaded='[core] config loaded: endpoint=203.0.113.7:51820 mode=allowlist apps=2 sites=3 site-ranges=1\n'

failures=0
fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat -A "$work/out"
    echo "--- stderr"; cat -A "$work/err"
    failures=$((failures + 1))
}

# run <args...>: the executable from the other directory; sets status, out and err.
run() {
    (cd "$other" && PATH="$other:$PATH" QUELLMARK_DEBUG= timeout -s KILL 120 \
        "$wine" "$app/quellmark-core.exe" "$@" </dev/null >"$work/out" 2>"$work/err")
    status=$?
    out=$(cat "$work/out"; echo x)
    out=${out%x}
    err=$(cat "$work/err"; echo x)
    err=${err%x}
    if grep -q $'\r' "$work/out" "$work/err"; then fail "carriage return in the output of: $*"; fi
}

# expect <status> <stdout> <stderr> <args...>: exact streams (printf escapes in the texts).
expect() {
    local want_status=$1 want_out want_err
    want_out=$(printf "$2"; echo x)
    want_err=$(printf "$3"; echo x)
    shift 3
    run "$@"
    [ "$status" = "$want_status" ] || { fail "status $status, want $want_status: $*"; return; }
    [ "$out" = "${want_out%x}" ] || { fail "stdout of: $*"; return; }
    [ "$err" = "${want_err%x}" ] || { fail "stderr of: $*"; return; }
}

# Usage errors and exit codes.
expect 2 '' "$usage"
expect 2 '' "$usage" RUN -config my.conf
expect 2 '' "$usage" start
expect 2 '' 'error: -config is required\n' run
expect 2 '' 'error: -config is required\n' run -config=
expect 2 '' 'error: -config is required\n' run stray -config my.conf
expect 2 '' "flag needs an argument: -config\n$flags" run -config
expect 2 '' "flag provided but not defined: -verbose\n$flags" run -verbose
expect 0 '' "$flags" run -h
expect 0 '' "$flags" run --help

# Configuration errors: one "[FATAL] " line after the build line.
expect 1 "$build_line" '[FATAL] cannot read config: open missing.conf: no such file or directory\n' \
    run -config missing.conf
expect 1 "$build_line" "[FATAL] cannot read config: open $work/none/x.conf: no such file or directory\n" \
    run -config "$work/none/x.conf"
expect 1 "$build_line" '[FATAL] config missing Interface Address\n' run -config noaddr.conf
missing=$'fehlt-\xc3\xb1.conf'
expect 1 "$build_line" "[FATAL] cannot read config: open $missing: no such file or directory\n" \
    run -config "$missing"

# Split mode without WinDivert.dll: every flag form loads the configuration (relative to the
# executable's directory), then the driver cannot be opened.
blocked='[FATAL] split tunnel: open network handle: Failed to load WinDivert.dll: '
for args in "-config my.conf" "--config my.conf" "-config=my.conf ignored" "--config=my.conf"; do
    # shellcheck disable=SC2086
    run run $args
    [ "$status" = 1 ] || fail "status $status, want 1: run $args"
    want_out=$(printf "$build_line$loaded[STATUS] DRIVER_BLOCKED\n"; echo x)
    [ "$out" = "${want_out%x}" ] || fail "stdout of: run $args"
    [ "$(grep -c '' "$work/err")" = 1 ] && [[ $err == "$blocked"?*$'\n' ]] ||
        fail "stderr of: run $args"
    grep -q TUNNEL_DOWN "$work/out" && fail "TUNNEL_DOWN after a failed start: run $args"
done

# A configuration path with non-ASCII characters.
run run -config "$nonascii"
[ "$status" = 1 ] && [[ $out == *"mode=blocklist apps=1 sites=0 site-ranges=0"* ]] &&
    [[ $err == "$blocked"* ]] || fail "non-ASCII configuration path"

# Full mode without wintun.dll (the copy in the working directory and on PATH must not load):
# the default gateway is found first, from the routing table Wine mirrors.
run run -config full.conf
if ip -4 route show default | grep -q via; then
    want='[FATAL] create wintun adapter: Failed to load wintun.dll: '
else
    want='[FATAL] find default gateway: no active default gateway'
fi
[ "$status" = 1 ] || fail "full mode: status $status, want 1"
[[ $out == "$build_line"*"mode=all apps=0"*$'\n' ]] || fail "full mode: stdout"
[[ $err == "$want"* ]] && [ "$(grep -c '' "$work/err")" = 1 ] || fail "full mode: stderr"
grep -q 'planted library loaded' "$work/err" && fail "the planted wintun.dll was loaded"

# The same library beside the executable is loaded (it announces itself there), so its silence
# above was the loader's doing.
if ip -4 route show default | grep -q via; then
    cp "$planted" "$app/wintun.dll"
    run run -config full.conf
    [ "$status" = 1 ] || fail "wintun.dll beside the executable: status $status"
    grep -q "planted library loaded: .*app.wintun.dll" "$work/err" ||
        fail "wintun.dll beside the executable was not loaded"
    rm "$app/wintun.dll"
fi

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "ok"
