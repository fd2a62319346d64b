#!/usr/bin/env bash
# Full-tunnel mode with the endpoint on the client's own link (a server at home): the endpoint's
# host route stays on the link, while a disallowed address behind the gateway is routed via the
# gateway and stays reachable outside the tunnel. The topology is tests/netns/fullnet.sh's, with
# the peer reached at the gateway's address on the client's link (wireguard-go listens on all).
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=fullnet.sh
. "$src/tests/netns/fullnet.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip

fail() {
    echo "FAIL: $*"
    echo "--- client routes"; ip -n "$FN_C" route show 2>/dev/null
    echo "--- quellmark-core stdout"; cat "$FN_DIR/out" 2>/dev/null
    echo "--- quellmark-core stderr"; cat "$FN_DIR/err" 2>/dev/null
    echo "--- web host"; cat "$FN_DIR/web.log" 2>/dev/null
    exit 1
}

fullnet_up "n$$"
sed -i 's/^Endpoint = .*/Endpoint = 10.201.1.1:51820/' "$FN_DIR/client.conf"

ip netns exec "$FN_C" "$bin" run -config "$FN_DIR/client.conf" >"$FN_DIR/out" 2>"$FN_DIR/err" &
qm_pid=$!
up=
for i in $(seq 1 150); do
    grep -q '^\[STATUS\] TUNNEL_UP$' "$FN_DIR/out" && { up=1; break; }
    kill -0 "$qm_pid" 2>/dev/null || fail "quellmark-core ended early"
    sleep 0.1
done
[ -n "$up" ] || fail "no TUNNEL_UP within 15 s"

ip -n "$FN_C" route show 10.201.1.1/32 | grep -q 'dev qmlfc0 .*scope link' ||
    fail "the endpoint's host route is not on the link: $(ip -n "$FN_C" route show 10.201.1.1/32)"
ip -n "$FN_C" route show 10.201.2.3/32 | grep -q 'via 10.201.1.1 dev qmlfc0' ||
    fail "the disallowed address is not routed via the gateway: $(ip -n "$FN_C" route show 10.201.2.3/32)"
# The disallowed address is reached directly (the web host sees the client's own address), the
# rest through the tunnel (it sees the gateway's).
[ "$(fullnet_get 10.201.2.3 disallowed)" = "hello from the web host" ] ||
    fail "the disallowed address is unreachable"
[ "$(fullnet_seen disallowed)" = 10.201.1.2 ] ||
    fail "the disallowed request came from $(fullnet_seen disallowed)"
[ "$(fullnet_get 10.201.2.2 tunnel)" = "hello from the web host" ] || fail "no path through the tunnel"
[ "$(fullnet_seen tunnel)" = 10.201.2.1 ] || fail "the tunnelled request came from $(fullnet_seen tunnel)"

kill -TERM "$qm_pid"
wait "$qm_pid"
rc=$?
qm_pid=
[ "$rc" = 0 ] || fail "exit status $rc"
[ -z "$(ip -n "$FN_C" route show 10.201.1.1/32)" ] || fail "endpoint bypass route left behind"
[ -z "$(ip -n "$FN_C" route show 10.201.2.3/32)" ] || fail "disallowed bypass route left behind"
echo "PASS"
