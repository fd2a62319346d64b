#!/usr/bin/env bash
# Split mode when the peer moves to another address (tests/netns/splittopo.sh): the configured
# endpoint 198.51.100.7 is an address of the gateway namespace; the tunnel comes up on it, then
# the gateway gains 198.51.100.8, loses 198.51.100.7 and its wireguard-go answers from the new
# address, so the client's device follows the peer there. In block-list mode every program but
# the listed one is tunnelled, and the capture filter keeps out only the configured endpoint: the
# device's own datagrams to the new address are captured like any program's. They must go on
# directly: a tunnelled program's traffic keeps flowing, the datagrams reach the new address on
# the gateway's link, none arrives inside the tunnel and the engine never routes one through it.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up

OLD=198.51.100.7
NEW=198.51.100.8
ip -n "$GW" addr add "$OLD/32" dev lo
# Counters on the gateway: the client's datagrams to the new address on the link, and any
# datagram to the WireGuard port that comes out of the tunnel (a loop would put them there).
ip netns exec "$GW" iptables -w -A INPUT -i "qmnfg$ID" -s 10.91.1.2 -d "$NEW" -p udp --dport 51820
ip netns exec "$GW" iptables -w -A INPUT -i "$WGIF" -p udp --dport 51820
ip netns exec "$GW" iptables -w -A FORWARD -i "$WGIF" -d 198.51.100.0/24
counted() {  # <chain> <match>: packets of the rule whose line holds match
  ip netns exec "$GW" iptables -w -L "$1" -v -x -n | awk -v m="$2" 'index($0, m) {print $1; exit}'
}

write_config "$TMP/block.conf" "DisallowedApps = curl"
sed -i "s/^Endpoint = .*/Endpoint = $OLD:51820/" "$TMP/block.conf"
QUELLMARK_DEBUG=1 start_engine "$TMP/block.conf" "$TMP/engine-roam.out"
fetch othercurl http://203.0.113.10/before-move
expect_from "$TMP/web.log" /before-move 203.0.113.1 "before the move: an unlisted program goes through the tunnel"
ip netns exec "$CLI" iptables -w -t mangle -S | grep -q -- "$OLD" ||
  fail "the capture filter does not keep the configured endpoint out"

# The move: the new address, a route that makes it the source of what the gateway sends to the
# client, the peer sending keepalives (so it speaks first from there), and the old address gone.
# wireguard-go's remembered source address then fails and the kernel picks the new one.
ip -n "$GW" addr add "$NEW/32" dev lo
ip -n "$GW" route add 10.91.1.2/32 dev "qmnfg$ID" src "$NEW"
ip netns exec "$GW" wg set "$WGIF" peer "$CLIPUB" persistent-keepalive 1
ip -n "$GW" addr del "$OLD/32" dev lo
# wireguard-go sends from the source address it last used until it notices a route change or a
# handshake of its own fails. When the deletion comes before it noticed the new route, every send
# fails with "network is unreachable" until its keys expire (about 180 s after the handshake).
# Setting the client's endpoint again leaves it no remembered source, as a peer that really
# moved would have none.
client_ep=$(ip netns exec "$GW" wg show "$WGIF" endpoints | awk '{print $2}')
ip netns exec "$GW" wg set "$WGIF" peer "$CLIPUB" endpoint "$client_ep"

ok=$(through_tunnel_again 30)
[ -n "$ok" ] || fail "after the move: no traffic of a tunnelled program through the tunnel"
echo "ok: after the move a tunnelled program's traffic goes through the tunnel again (try $ok)"
# A few more exchanges, so a loop that needs a moment has one.
for i in 1 2 3; do
  fetch othercurl "http://203.0.113.10/later-$i"
  expect_from "$TMP/web.log" "/later-$i" 203.0.113.1 "later exchange $i through the tunnel"
done

direct=$(counted INPUT "$NEW")
[ "${direct:-0}" -gt 0 ] || fail "no datagram of the client reached $NEW on the link"
echo "ok: the device's datagrams reach the new address directly ($direct)"
inside=$(counted INPUT "$WGIF")
forwarded=$(counted FORWARD "$WGIF")
if [ "${inside:-0}" != 0 ] || [ "${forwarded:-0}" != 0 ]; then
  fail "datagrams to the peer came out of the tunnel: $inside to the WireGuard port, $forwarded forwarded"
fi
grep -q "VPN    UDP 198.51.100" "$TMP/engine-roam.out" &&
  fail "the engine routed its own datagrams through the tunnel: $(grep "VPN    UDP 198.51.100" "$TMP/engine-roam.out")"
echo "ok: no datagram of the device entered the tunnel"
# The engine saw them (the filter keeps out only the old address) and sent them on directly: its
# statistics line counts direct UDP.
direct_udp() { grep -o 'direct=[0-9]*(udp=[0-9]*)' "$TMP/engine-roam.out" | tail -n 1 | sed 's/.*udp=\([0-9]*\))/\1/'; }
for _ in $(seq 60); do
  [ "$(direct_udp)" -gt 0 ] 2>/dev/null && break
  sleep 0.1
done
[ "$(direct_udp)" -gt 0 ] 2>/dev/null || fail "the engine counted no direct UDP: $(grep STATS "$TMP/engine-roam.out" | tail -n 1)"
echo "ok: the engine captured the device's datagrams and sent them on directly ($(direct_udp))"
stop_engine "$TMP/engine-roam.out"

echo "PASS"
