#!/usr/bin/env bash
# Full-tunnel mode with the endpoint on the client's own link (a server at home): the endpoint's
# host route stays on the link, while a disallowed address behind the gateway is routed via the
# gateway and stays reachable outside the tunnel. The topology is tests/netns/fullnet.sh's, with
# the peer reached at the gateway's address on the client's link (wireguard-go listens on all).
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip

fullnet_up "n$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err" "$FN_DIR/web.log")
FAIL_COMMANDS=("ip -n $FN_C route show")
sed -i 's/^Endpoint = .*/Endpoint = 10.201.1.1:51820/' "$FN_DIR/client.conf"

engine_up "$FN_C" "$FN_DIR/client.conf" "$FN_DIR/out" "$FN_DIR/err"
qm_pid=$ENGINE_PID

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
ENGINE_PID=
[ "$rc" = 0 ] || fail "exit status $rc"
[ -z "$(ip -n "$FN_C" route show 10.201.1.1/32)" ] || fail "endpoint bypass route left behind"
[ -z "$(ip -n "$FN_C" route show 10.201.2.3/32)" ] || fail "disallowed bypass route left behind"
echo "PASS"
