#!/usr/bin/env bash
# quellmark-core in full-tunnel mode with an endpoint named by a host name (tests/netns/fullnet.sh
# topology): dnsmasq on the gateway's client-side address answers "peer.test" from a hosts file,
# and the client namespace's resolver points at it. The tunnel comes up on 10.201.9.1; then the
# peer moves to 10.201.9.2 (the old address goes), the hosts file follows and dnsmasq re-reads it.
# The engine, with its look-up wait shortened by QUELLMARK_RERESOLVE_AFTER, looks the name up
# again, says so, points the device there, moves the endpoint host route once a handshake there
# has succeeded and the tunnel carries traffic again. After SIGTERM no route of the engine is left.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip dnsmasq
resolv_dir=
cleanup() {
    fullnet_test_cleanup
    [ -n "$resolv_dir" ] && rm -rf "$resolv_dir"
}
trap cleanup EXIT

fullnet_up "rres$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err" "$FN_DIR/dns.log")
FAIL_COMMANDS=("ip -n $FN_C route show")
# The name server, on the gateway's address of the client's link (reached directly: the
# connected route is longer than the tunnel's two halves).
echo "10.201.9.1 peer.test" >"$FN_DIR/hosts"
start_dnsmasq "$FN_G" 10.201.1.1 "$FN_DIR/dns.log" --addn-hosts="$FN_DIR/hosts"
dns_pid=$DNS_PID
FN_PIDS+=("$dns_pid")
resolv_dir=/etc/netns/$FN_C
mkdir -p "$resolv_dir"
echo "nameserver 10.201.1.1" >"$resolv_dir/resolv.conf"
for _ in $(seq 1 50); do
    ip netns exec "$FN_C" getent ahostsv4 peer.test >/dev/null && break
    sleep 0.1
done
ip netns exec "$FN_C" getent ahostsv4 peer.test | grep -q '^10.201.9.1 ' || fail "peer.test does not resolve"
sed -i 's/^Endpoint = .*/Endpoint = peer.test:51820/' "$FN_DIR/client.conf"

tunnelled_get() {
    [ "$(fullnet_get 10.201.2.2 "$1")" = "hello from the web host" ] &&
        [ "$(fullnet_seen "$1")" = 10.201.2.1 ]
}
route_to() { ip -n "$FN_C" route show "$1/32"; }

engine_up "$FN_C" "$FN_DIR/client.conf" "$FN_DIR/out" "$FN_DIR/err" \
    PATH="/usr/sbin:/usr/bin:/sbin:/bin" QUELLMARK_RERESOLVE_AFTER=10
grep -qxF "[core] endpoint host looked up again after 10 s without a handshake (QUELLMARK_RERESOLVE_AFTER)" \
    "$FN_DIR/out" || fail "the shortened wait is not on the console"
route_to 10.201.9.1 | grep -q 'via 10.201.1.1 dev qmlfc0' || fail "endpoint route: $(route_to 10.201.9.1)"
tunnelled_get before || fail "no traffic through the tunnel before the move"
echo "ok: the tunnel is up on 10.201.9.1, the address peer.test had at start"

# The move: the peer's new address, the old one gone, the name server's answer changed. The peer
# sends from the new address only (wireguard-go would otherwise answer from another address of
# the gateway once the old one is gone, and the device would follow it there): the look-up is
# the one way back.
ip -n "$FN_G" addr add 10.201.9.2/32 dev lo
ip netns exec "$FN_G" iptables -w -A OUTPUT -p udp --sport 51820 ! -s 10.201.9.2 -j DROP
ip -n "$FN_G" addr del 10.201.9.1/32 dev lo
echo "10.201.9.2 peer.test" >"$FN_DIR/hosts"
kill -HUP "$dns_pid"
start=$SECONDS
line="[core] endpoint peer.test now resolves to 10.201.9.2 (was 10.201.9.1)"
# Until the look-up the tunnel carries nothing.
if tunnelled_get moved-away && ! grep -qxF "$line" "$FN_DIR/out"; then
    fail "traffic through the tunnel after the move, before the look-up"
fi
until grep -qxF "$line" "$FN_DIR/out"; do
    [ $((SECONDS - start)) -lt 150 ] || fail "no re-resolution line within 150 s"
    sleep 0.5
done
# The device tries the new address over its bound socket; the host route waits for a handshake
# there (seen at the engine's next poll, 5 s after the look-up at the earliest).
[ -z "$(route_to 10.201.9.2)" ] || fail "endpoint route before a handshake: $(route_to 10.201.9.2)"
route_to 10.201.9.1 | grep -q 'via 10.201.1.1 dev qmlfc0' || fail "the old endpoint route went early"
echo "ok: right after the look-up the host route is still on the old address"
n=0
until tunnelled_get "after-$n"; do
    [ $((SECONDS - start)) -lt 150 ] || fail "no traffic through the tunnel within 150 s of the move"
    n=$((n + 1))
    sleep 0.5
done
echo "ok: looked up again and traffic through the tunnel $((SECONDS - start)) s after the move"
moved=$SECONDS
until route_to 10.201.9.2 | grep -q 'via 10.201.1.1 dev qmlfc0'; do
    [ $((SECONDS - moved)) -lt 15 ] || fail "endpoint route: $(route_to 10.201.9.2)"
    sleep 0.5
done
[ -z "$(route_to 10.201.9.1)" ] || fail "the old endpoint route stayed: $(route_to 10.201.9.1)"
echo "ok: the endpoint host route moved to 10.201.9.2"

kill -TERM "$ENGINE_PID"
wait "$ENGINE_PID"
rc=$?
ENGINE_PID=
[ "$rc" = 0 ] || fail "exit status $rc"
[ ! -s "$FN_DIR/err" ] || fail "standard error not empty"
[ -z "$(route_to 10.201.9.2)" ] || fail "endpoint route left behind: $(route_to 10.201.9.2)"
[ -z "$(ip -n "$FN_C" route show 0.0.0.0/1)" ] || fail "tunnel route left behind"
echo "ok: nothing of the engine left after SIGTERM"

echo "--- quellmark-core stdout"
cat "$FN_DIR/out"
echo "PASS"
