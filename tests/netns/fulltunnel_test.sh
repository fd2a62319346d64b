#!/usr/bin/env bash
# quellmark-core in full-tunnel mode, end to end: the real binary in a client namespace whose
# default route leads to a gateway namespace running wireguard-go, with NAT towards a web host.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip

FN_DNS="10.66.0.1, 2001:db8::53"
fullnet_up "$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err" "$FN_DIR/web.log")

# Direct traffic before the tunnel: the web host sees the client itself.
[ "$(fullnet_get 10.201.2.2 before)" = "hello from the web host" ] || fail "no direct path"
[ "$(fullnet_seen before)" = 10.201.1.2 ] || fail "direct request came from $(fullnet_seen before)"

# A stand-in resolvectl on PATH records the DNS-cache flushes.
mkdir -p "$FN_DIR/bin"
cat >"$FN_DIR/bin/resolvectl" <<STUB
#!/bin/sh
echo "\$*" >> "$FN_DIR/resolvectl.log"
STUB
chmod 755 "$FN_DIR/bin/resolvectl"

engine_up "$FN_C" "$FN_DIR/client.conf" "$FN_DIR/out" "$FN_DIR/err" \
    PATH="$FN_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin"
[ "$(grep '^\[STATUS\]' "$FN_DIR/out" | head -n 2 | tr '\n' ' ')" = \
  "[STATUS] TUNNEL_DOWN [STATUS] TUNNEL_UP " ] || fail "status words out of order"
grep -qx '\[core\] full-tunnel engine started (all traffic), waiting for handshake with 10.201.9.1' \
    "$FN_DIR/out" || fail "no start line"
grep -qx '\[core\] handshake ok, tunnel healthy' "$FN_DIR/out" || fail "no healthy line"
for i in $(seq 1 50); do
    grep -qx '\[core\] system DNS cache flushed' "$FN_DIR/out" && break
    sleep 0.1
done
grep -qx '\[core\] system DNS cache flushed' "$FN_DIR/out" || fail "no DNS flush line"
# The adapter's DNS server (IPv4 only) was set, then the cache flushed.
[ "$(cat "$FN_DIR/resolvectl.log" | tr '\n' ';')" = "dns Quellmark 10.66.0.1;flush-caches;" ] ||
    fail "resolvectl ran with: $(cat "$FN_DIR/resolvectl.log")"

# The adapter and the routes while it runs.
ip -n "$FN_C" -o link show Quellmark | grep -q 'mtu 1380' || fail "adapter missing or wrong MTU"
ip -n "$FN_C" -o addr show dev Quellmark | grep -q 'inet 10.66.0.2/32' || fail "adapter address"
ip -n "$FN_C" route show 0.0.0.0/1 | grep -q 'dev Quellmark' || fail "no 0.0.0.0/1 route"
ip -n "$FN_C" route show 128.0.0.0/1 | grep -q 'dev Quellmark' || fail "no 128.0.0.0/1 route"
ip -n "$FN_C" route show 10.201.9.1/32 | grep -q 'via 10.201.1.1 dev qmlfc0.*metric 5' ||
    fail "no endpoint bypass route"
ip -n "$FN_C" route show 10.201.2.3/32 | grep -q 'via 10.201.1.1 dev qmlfc0.*metric 5' ||
    fail "no DisallowedIPs bypass route"

# Through the tunnel: the web host sees the gateway's NAT address; the disallowed address is
# still reached directly.
[ "$(fullnet_get 10.201.2.2 during)" = "hello from the web host" ] || fail "no path through the tunnel"
[ "$(fullnet_seen during)" = 10.201.2.1 ] || fail "tunnelled request came from $(fullnet_seen during)"
[ "$(fullnet_get 10.201.2.3 disallowed)" = "hello from the web host" ] || fail "no path to the disallowed address"
[ "$(fullnet_seen disallowed)" = 10.201.1.2 ] || fail "disallowed request came from $(fullnet_seen disallowed)"

# SIGTERM: orderly shutdown, status 0, everything it added gone.
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
rc=$?
ENGINE_PID=
[ "$rc" = 0 ] || fail "exit status $rc"
[ "$(tail -n 1 "$FN_DIR/out")" = "[core] shutdown requested" ] || fail "last line: $(tail -n 1 "$FN_DIR/out")"
[ ! -s "$FN_DIR/err" ] || fail "standard error not empty"
ip -n "$FN_C" link show Quellmark >/dev/null 2>&1 && fail "adapter still there"
[ -z "$(ip -n "$FN_C" route show 10.201.9.1/32)" ] || fail "endpoint bypass route left behind"
[ -z "$(ip -n "$FN_C" route show 10.201.2.3/32)" ] || fail "DisallowedIPs bypass route left behind"
[ -z "$(ip -n "$FN_C" route show 0.0.0.0/1)" ] || fail "tunnel route left behind"
[ "$(fullnet_get 10.201.2.2 after)" = "hello from the web host" ] || fail "no direct path after shutdown"
[ "$(fullnet_seen after)" = 10.201.1.2 ] || fail "request after shutdown came from $(fullnet_seen after)"

echo "--- quellmark-core stdout"
cat "$FN_DIR/out"
echo "PASS"
