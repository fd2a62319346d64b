#!/usr/bin/env bash
# The kill switch in split mode, end to end on Linux (tests/netns/splittopo.sh): once the tunnel
# is up, the gateway's WireGuard peer is stopped and the client's link towards it is made slow
# (only the WireGuard port is shaped), so the device's sends block and the tunnel queue fills;
# then a tunnelled program sends a few thousand UDP datagrams to the web host. Without the switch
# (the default) the datagrams the tunnel queue refuses go on directly and reach the web host from
# the client's own address; with it, none does.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up

# The web host counts, in a netfilter rule, the datagrams that reach it from the client's own
# address; the sender is a program named "flood".
ip netns exec "$WEB" iptables -w -A INPUT -p udp --dport 9999 -s 10.91.1.2 -j DROP
cat >"$TMP/flood.py" <<'PYEOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = int(sys.argv[1])
for i in range(n):
    try:
        s.sendto(b"q" * 1000, ("203.0.113.10", 9999))
    except OSError:
        pass
print("sent", n)
PYEOF
cp "$(readlink -f /usr/bin/python3)" "$TMP/flood"

# from_client: datagrams the web host saw from the client's own address since the last call.
from_client() {
  sleep 1
  ip netns exec "$WEB" iptables -w -L INPUT -v -x -n -Z | awk '/10.91.1.2/ {print $1; exit}'
}
flood() {
  from_client >/dev/null
  ip netns exec "$CLI" "$TMP/flood" "$TMP/flood.py" 12000 >/dev/null
}
# A slow link for the WireGuard port only: a queue that holds up to 10000 packets at 64 kbit/s,
# so the device's socket buffer fills and its sends wait; everything else passes at full speed.
shape() {
  local tc="ip netns exec $CLI tc"
  $tc qdisc add dev "qmnfc$ID" root handle 1: htb default 10
  $tc class add dev "qmnfc$ID" parent 1: classid 1:10 htb rate 10gbit quantum 200000
  $tc class add dev "qmnfc$ID" parent 1: classid 1:30 htb rate 64kbit ceil 64kbit quantum 1514
  $tc qdisc add dev "qmnfc$ID" parent 1:30 handle 30: pfifo limit 10000
  $tc filter add dev "qmnfc$ID" parent 1: protocol ip u32 match ip dport 51820 0xffff flowid 1:30
}
unshape() { ip netns exec "$CLI" tc qdisc del dev "qmnfc$ID" root 2>/dev/null || true; }
server_up() {
  start_wireguard_go "$GW" "$WGIF" "$TMP/wg.log" || fail "wireguard-go did not start"
  PIDS+=("$GO_PID")
  ip netns exec "$GW" wg set "$WGIF" listen-port 51820 private-key "$TMP/gw.key" \
    peer "$CLIPUB" allowed-ips 10.66.0.2/32
  ip -n "$GW" addr add 10.66.0.1/24 dev "$WGIF"
  ip -n "$GW" link set "$WGIF" mtu 1420 up
}
# run_case <config> <engine output>: the tunnel comes up, then the server stops and the link
# slows down, then the flood; prints the datagrams the web host saw from the client's address.
run_case() {
  start_engine "$1" "$2"
  ip netns exec "$CLI" "$TMP/flood" "$TMP/flood.py" 1 >/dev/null  # starts the handshake
  for _ in $(seq 100); do grep -q TUNNEL_UP "$2" && break; sleep 0.1; done
  grep -q TUNNEL_UP "$2" || fail "no TUNNEL_UP before the server stopped"
  stop_pids "$GO_PID"
  shape
  flood
  N=$(from_client)
  unshape
  stop_engine "$2"
}

write_config "$TMP/open.conf" "AllowedApps = flood"
QUELLMARK_DEBUG=1 run_case "$TMP/open.conf" "$TMP/engine-open.out"
[ "$N" -gt 0 ] || fail "without the kill switch no datagram went on directly (fail-open expected)"
echo "ok: without the kill switch $N of 12000 datagrams went on directly"

server_up
write_config "$TMP/kill.conf" "AllowedApps = flood"
sed -i 's/^MTU = 1420$/MTU = 1420\nKillSwitch = on/' "$TMP/kill.conf"
QUELLMARK_DEBUG=1 run_case "$TMP/kill.conf" "$TMP/engine-kill.out"
grep -q "kill-switch=on" "$TMP/engine-kill.out" || fail "the config line does not show the kill switch"
[ "$N" = 0 ] || fail "with the kill switch $N datagrams reached the web host from the client's address"
grep -q "^\[dbg\] KILL   UDP 203.0.113.10:9999 from local port" "$TMP/engine-kill.out" ||
  fail "no debug line for the dropped flow"
echo "ok: with the kill switch no datagram left directly"

echo "PASS"
