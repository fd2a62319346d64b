#!/usr/bin/env bash
# quellmark-core in full-tunnel mode following the network: a client with two uplinks to the
# gateway namespace of fullnet.sh (A: 10.201.1.0/24, B: 10.201.3.0/24). The tunnel comes up on A;
# the default route moves to B and A goes down; the tunnel must carry traffic again within 30 s
# with the endpoint and DisallowedIPs routes via B's gateway. A change that leaves the endpoint's
# way alone moves nothing; then back to A with B down. After SIGTERM nothing of the engine is left
# on either link.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip

fullnet_up "roam$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err")
FAIL_COMMANDS=("ip -n $FN_C route show")
# Uplink B.
ip link add qmlfc1 netns "$FN_C" type veth peer name qmlfg2 netns "$FN_G"
ip -n "$FN_C" addr add 10.201.3.2/24 dev qmlfc1
ip -n "$FN_G" addr add 10.201.3.1/24 dev qmlfg2
ip -n "$FN_C" link set qmlfc1 up
ip -n "$FN_G" link set qmlfg2 up

# tunnelled_get <word>: true when the web host answers through the tunnel (seen from the
# gateway's NAT address).
tunnelled_get() {
    [ "$(fullnet_get 10.201.2.2 "$1")" = "hello from the web host" ] &&
        [ "$(fullnet_seen "$1")" = 10.201.2.1 ]
}
# moved_within <seconds> <line> <word>: waits for the console line, then for traffic through the
# tunnel; prints the seconds it took.
moved_within() {
    local limit=$1 line=$2 word=$3 start=$SECONDS n=0
    until grep -qxF "$line" "$FN_DIR/out"; do
        [ $((SECONDS - start)) -lt "$limit" ] || return 1
        sleep 0.2
    done
    until tunnelled_get "$word-$n"; do
        [ $((SECONDS - start)) -lt "$limit" ] || return 1
        n=$((n + 1))
        sleep 0.2
    done
    echo $((SECONDS - start))
}
endpoint_route() { ip -n "$FN_C" route show 10.201.9.1/32; }
disallowed_route() { ip -n "$FN_C" route show 10.201.2.3/32; }
moves() { grep -c '^\[core\] network changed: ' "$FN_DIR/out"; }

engine_up "$FN_C" "$FN_DIR/client.conf" "$FN_DIR/out" "$FN_DIR/err" PATH="/usr/sbin:/usr/bin:/sbin:/bin"
endpoint_route | grep -q 'via 10.201.1.1 dev qmlfc0' || fail "endpoint route not on A: $(endpoint_route)"
tunnelled_get start || fail "no traffic through the tunnel on A"
# The device's socket is kept on A.
socket_dev() { ip netns exec "$FN_C" ss -Hunap | grep quellmark | grep -o '%[a-z0-9]*:' | sort -u | tr -d '%:'; }
[ "$(socket_dev)" = qmlfc0 ] || fail "device socket on '$(socket_dev)', not on qmlfc0"

# The endpoint host route deleted by hand: the socket's binding still keeps the encrypted
# datagrams on A (checked at once, before the watcher puts the route back).
ip -n "$FN_C" route del 10.201.9.1/32
ip netns exec "$FN_C" ping -c 1 -W 1 10.201.2.2 >/dev/null ||
    fail "no traffic through the tunnel without the endpoint route"

# To B: the default route moves, then A goes down.
ip -n "$FN_C" route add default via 10.201.3.1 metric 50
ip -n "$FN_C" route del default via 10.201.1.1
ip -n "$FN_C" link set qmlfc0 down
took=$(moved_within 30 "[core] network changed: endpoint route now via 10.201.3.1 (qmlfc1)" toB) ||
    fail "no traffic through the tunnel via B within 30 s"
echo "moved to B: traffic again after ${took} s"
[ "$(socket_dev)" = qmlfc1 ] || fail "device socket on '$(socket_dev)', not on qmlfc1"
endpoint_route | grep -q 'via 10.201.3.1 dev qmlfc1 .*metric 5' || fail "endpoint route: $(endpoint_route)"
disallowed_route | grep -q 'via 10.201.3.1 dev qmlfc1 .*metric 5' ||
    fail "DisallowedIPs route: $(disallowed_route)"
[ "$(endpoint_route | wc -l)" = 1 ] || fail "more than one endpoint route: $(endpoint_route)"

# A change that leaves the endpoint's way alone: no move.
before=$(moves)
ip -n "$FN_C" route add 172.30.0.0/16 via 10.201.3.1
ip -n "$FN_C" addr add 10.201.3.9/24 dev qmlfc1
sleep 5
[ "$(moves)" = "$before" ] || fail "a change elsewhere moved the routes: $(tail -n 1 "$FN_DIR/out")"
endpoint_route | grep -q 'via 10.201.3.1 dev qmlfc1' || fail "endpoint route: $(endpoint_route)"

# Back to A: A comes up with the preferred default route, B goes down.
ip -n "$FN_C" link set qmlfc0 up
ip -n "$FN_C" route add default via 10.201.1.1 metric 10
ip -n "$FN_C" link set qmlfc1 down
took=$(moved_within 30 "[core] network changed: endpoint route now via 10.201.1.1 (qmlfc0)" toA) ||
    fail "no traffic through the tunnel via A within 30 s"
echo "back to A: traffic again after ${took} s"
endpoint_route | grep -q 'via 10.201.1.1 dev qmlfc0 .*metric 5' || fail "endpoint route: $(endpoint_route)"
disallowed_route | grep -q 'via 10.201.1.1 dev qmlfc0 .*metric 5' ||
    fail "DisallowedIPs route: $(disallowed_route)"

# SIGTERM: nothing of the engine left on either link.
ip -n "$FN_C" link set qmlfc1 up
kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
rc=$?
ENGINE_PID=
[ "$rc" = 0 ] || fail "exit status $rc"
[ ! -s "$FN_DIR/err" ] || fail "standard error not empty"
ip -n "$FN_C" link show Quellmark >/dev/null 2>&1 && fail "adapter still there"
[ -z "$(endpoint_route)" ] || fail "endpoint route left behind: $(endpoint_route)"
[ -z "$(disallowed_route)" ] || fail "DisallowedIPs route left behind: $(disallowed_route)"
[ -z "$(ip -n "$FN_C" route show 0.0.0.0/1)" ] || fail "tunnel route left behind"

echo "--- quellmark-core stdout"
cat "$FN_DIR/out"
echo "PASS"
