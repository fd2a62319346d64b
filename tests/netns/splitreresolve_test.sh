#!/usr/bin/env bash
# Split mode with an endpoint named by a host name (tests/netns/splittopo.sh): dnsmasq on the
# gateway's address of the client's link answers "peer.test" from a hosts file, and the client
# namespace's resolver points at it; the tunnel's resolver (203.0.113.53, reached through the
# tunnel) does not know the name. The tunnel comes up on 198.51.100.7; then the peer moves to
# 198.51.100.8 (the old address goes, and the peer sends from the new address only), the hosts
# file follows and dnsmasq re-reads it. The engine, with its look-up wait shortened by
# QUELLMARK_RERESOLVE_AFTER, asks the client's own name server directly (every other program's
# DNS goes through the tunnel), says so, and a tunnelled program's traffic flows again.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up

OLD=198.51.100.7
NEW=198.51.100.8
ip -n "$GW" addr add "$OLD/32" dev lo

# The client's own name server, outside the tunnel.
echo "$OLD peer.test" >"$TMP/hosts"
start_dnsmasq "$GW" 10.91.1.1 "$TMP/localdns.log" --addn-hosts="$TMP/hosts"
LOCAL_DNS_PID=$DNS_PID
PIDS+=("$LOCAL_DNS_PID")
echo "nameserver 10.91.1.1" >"/etc/netns/$CLI/resolv.conf"
for _ in $(seq 50); do
  ip netns exec "$CLI" getent ahostsv4 peer.test >/dev/null && break
  sleep 0.1
done
ip netns exec "$CLI" getent ahostsv4 peer.test | grep -q "^$OLD " || fail "peer.test does not resolve"

write_config "$TMP/block.conf" "DisallowedApps = curl"
sed -i "s/^Endpoint = .*/Endpoint = peer.test:51820/" "$TMP/block.conf"
OUT=$TMP/engine-reresolve.out
QUELLMARK_RERESOLVE_AFTER=10 start_engine "$TMP/block.conf" "$OUT"
engine_wait TUNNEL_UP "$OUT" || fail "no TUNNEL_UP within 15 s"
grep -qxF "[core] endpoint host looked up again after 10 s without a handshake (QUELLMARK_RERESOLVE_AFTER)" \
  "$OUT" || fail "the shortened wait is not on the console"
fetch othercurl http://203.0.113.10/before-move
expect_from "$TMP/web.log" /before-move 203.0.113.1 "before the move: an unlisted program goes through the tunnel"

# The move. The peer sends from the new address only (wireguard-go would otherwise answer from
# the gateway's link address and the device would follow it there): the look-up is the one way
# back.
ip -n "$GW" addr add "$NEW/32" dev lo
ip netns exec "$GW" iptables -w -A OUTPUT -p udp --sport 51820 ! -s "$NEW" -j DROP
ip -n "$GW" addr del "$OLD/32" dev lo
echo "$NEW peer.test" >"$TMP/hosts"
kill -HUP "$LOCAL_DNS_PID"
start=$SECONDS
line="[core] endpoint peer.test now resolves to $NEW (was $OLD)"
fetch othercurl http://203.0.113.10/moved-away
if [ "$(who "$TMP/web.log" /moved-away)" != none ] && ! grep -qxF "$line" "$OUT"; then
  fail "traffic through the tunnel after the move, before the look-up"
fi
until grep -qxF "$line" "$OUT"; do
  [ $((SECONDS - start)) -lt 150 ] || fail "no re-resolution line within 150 s"
  sleep 0.5
done
ok=$(through_tunnel_again 60 $((start + 150)))
[ -n "$ok" ] || fail "no traffic of a tunnelled program through the tunnel within 150 s of the move"
echo "ok: looked up again and traffic through the tunnel $((SECONDS - start)) s after the move"
# The engine's query reached the client's own name server directly, from the client's address.
grep -q "query\[A\] peer.test from 10.91.1.2" "$TMP/localdns.log" ||
  fail "the engine's query did not reach the local name server directly"
grep -q "peer.test" "$TMP/dns.log" && fail "the engine's query went to the tunnel's resolver"
grep -q "could not look up endpoint host" "$OUT" && fail "a look-up failed: $(grep "could not look up" "$OUT")"
echo "ok: the look-up went to the local name server outside the tunnel"
stop_engine "$OUT"

echo "--- quellmark-core stdout"
cat "$OUT"
echo "PASS"
