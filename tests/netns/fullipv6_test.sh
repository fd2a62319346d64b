#!/usr/bin/env bash
# BlockIPv6 in full-tunnel mode, end to end (tests/netns/fullnet.sh with IPv6 addresses on the
# client, the gateway and the web host): without the switch IPv6 keeps its usual path; with it,
# an IPv6 connection beyond the LAN fails within a second and the web host sees nothing of it,
# while on-link and link-local IPv6 and IPv4 through the tunnel keep working; after stop IPv6
# works again and no route of the engine is left. A killed run's routes are replaced and removed
# by the next full-tunnel start.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip

fullnet_up "v$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err")
FAIL_COMMANDS=("ip -n $FN_C -6 route")
sed -i 's/^MTU = 1380$/MTU = 1380\nBlockIPv6 = yes/' "$FN_DIR/client.conf"
sed '/^BlockIPv6/d' "$FN_DIR/client.conf" >"$FN_DIR/plain.conf"

# IPv6 on both links: the client's LAN 2001:db8:1::/64 with the gateway as its router, the web
# host behind it on 2001:db8:2::/64.
ip -n "$FN_C" addr add 2001:db8:1::2/64 dev qmlfc0 nodad
ip -n "$FN_G" addr add 2001:db8:1::1/64 dev qmlfg0 nodad
ip -n "$FN_G" addr add 2001:db8:2::1/64 dev qmlfg1 nodad
ip -n "$FN_W" addr add 2001:db8:2::2/64 dev qmlfw0 nodad
ip -n "$FN_C" -6 route add default via 2001:db8:1::1
ip -n "$FN_W" -6 route add default via 2001:db8:2::1
ip netns exec "$FN_G" sysctl -qw net.ipv6.conf.all.forwarding=1
gw_ll=$(ip -n "$FN_G" -6 -o addr show dev qmlfg0 scope link | awk '{print $4}' | cut -d/ -f1)
[ -n "$gw_ll" ] || fail "the gateway has no link-local address"

# Web servers over IPv6: one behind the gateway, one on the client's LAN (the gateway itself).
ip netns exec "$FN_W" python3 -m http.server 8086 --bind 2001:db8:2::2 --directory "$FN_DIR/www" \
    >"$FN_DIR/web6.log" 2>&1 &
FN_PIDS+=($!)
ip netns exec "$FN_G" python3 -m http.server 8087 --bind :: --directory "$FN_DIR/www" \
    >"$FN_DIR/lan6.log" 2>&1 &
FN_PIDS+=($!)
for _ in $(seq 50); do
    ip netns exec "$FN_W" ss -ltn | grep -q '2001:db8:2::2\]:8086' &&
        ip netns exec "$FN_G" ss -ltn | grep -q ':8087' && break
    sleep 0.1
done

get6() {  # <url> <mark>: fetches from the client; prints the body
    ip netns exec "$FN_C" curl -6 -s --max-time 5 "$1/?$2"
}
seen6() {  # <mark>: whether the web host behind the gateway logged it
    grep -qF "GET /?$1 " "$FN_DIR/web6.log"
}
start() {  # <config>
    engine_up "$FN_C" "$1" "$FN_DIR/out" "$FN_DIR/err"
}
stop() {
    kill -TERM "$ENGINE_PID"
    wait "$ENGINE_PID" || fail "exit status $? after SIGTERM"
    ENGINE_PID=
}
engine_routes() {
    ip -n "$FN_C" -6 route show proto 241 | grep -c . || true
}
hello="hello from the web host"

[ "$(get6 'http://[2001:db8:2::2]:8086' before)" = "$hello" ] || fail "no IPv6 path before the run"
seen6 before || fail "the web host did not see the IPv6 request before the run"
echo "ok: IPv6 reaches the web host before the run"

# Without the switch IPv6 keeps its usual path.
start "$FN_DIR/plain.conf"
[ "$(get6 'http://[2001:db8:2::2]:8086' plain)" = "$hello" ] || fail "IPv6 failed without the switch"
seen6 plain || fail "the web host did not see the IPv6 request without the switch"
stop
echo "ok: without BlockIPv6 IPv6 keeps its usual path"

start "$FN_DIR/client.conf"
grep -q 'block-ipv6=on' "$FN_DIR/out" || fail "the config line does not show the switch"
grep -q 'BlockIPv6: not enforced' "$FN_DIR/out" && fail "the switch said it is not enforced"
[ "$(engine_routes)" = 2 ] || fail "want two unreachable routes of the engine, have $(engine_routes)"
t0=$(date +%s%N)
body=$(get6 'http://[2001:db8:2::2]:8086' blocked)
ms=$((($(date +%s%N) - t0) / 1000000))
[ -z "$body" ] || fail "the IPv6 request went through with the switch on"
[ "$ms" -lt 1000 ] || fail "the IPv6 connection attempt took $ms ms, want under 1000"
sleep 0.3
seen6 blocked && fail "the web host saw the IPv6 request with the switch on"
echo "ok: with BlockIPv6 an IPv6 connection beyond the LAN fails after $ms ms and never arrives"
[ "$(get6 'http://[2001:db8:1::1]:8087' onlink)" = "$hello" ] || fail "on-link IPv6 failed"
[ "$(get6 "http://[${gw_ll}%qmlfc0]:8087" linklocal)" = "$hello" ] || fail "link-local IPv6 failed"
echo "ok: on-link and link-local IPv6 still work"
[ "$(fullnet_get 10.201.2.2 v4during)" = "$hello" ] || fail "no IPv4 path through the tunnel"
[ "$(fullnet_seen v4during)" = 10.201.2.1 ] || fail "IPv4 came from $(fullnet_seen v4during), not the tunnel"
echo "ok: IPv4 goes through the tunnel"
stop
[ "$(engine_routes)" = 0 ] || fail "routes of the engine left after stop"
[ "$(get6 'http://[2001:db8:2::2]:8086' after)" = "$hello" ] || fail "IPv6 failed after stop"
seen6 after || fail "the web host did not see the IPv6 request after stop"
echo "ok: after stop IPv6 works again and no route of the engine is left"

# A killed run leaves its routes; the next full-tunnel start (without the switch) removes them.
start "$FN_DIR/client.conf"
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" 2>/dev/null
ENGINE_PID=
[ "$(engine_routes)" = 2 ] || fail "the killed run left $(engine_routes) routes, want 2"
start "$FN_DIR/plain.conf"
[ "$(engine_routes)" = 0 ] || fail "the next start left the killed run's routes"
stop
echo "ok: the next full-tunnel start removes the routes of a killed run"

echo "PASS"
