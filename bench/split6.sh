#!/usr/bin/env bash
# iperf3 TCP through split mode over IPv6 beside IPv4, in one run of one engine, on the split-mode
# topology with IPv6 through the tunnel (tests/netns/splittopo.sh: splittopo_ipv6,
# splittopo_carry6): the configuration gives the tunnel an IPv6 address and lists iperf3, which
# sends to the web host once over IPv4 and once over IPv6. Each figure is the median of three
# 4-second runs; the last line gives both, their ratio and the load average at the start. Needs
# root; scripts/bench.sh split6 builds the binary and runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ] || [ -z "${QM_BIN:-}" ]; then
  echo "usage (as root): QM_BIN=<quellmark-core> bench/split6.sh, or scripts/bench.sh split6" >&2
  exit 1
fi
source tests/netns/lib.sh
splittopo_up
splittopo_ipv6
splittopo_carry6
load=$(cut -d' ' -f1 /proc/loadavg)

cp "$(command -v iperf3)" "$TMP/iperf3"
ip netns exec "$WEB" iperf3 -s >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

# Median of three runs to <address>, in Mbit/s.
measure() {
  local runs=()
  for _ in 1 2 3; do
    runs+=("$(ip netns exec "$CLI" "$TMP/iperf3" -c "$1" -t 4 -J |
      "$PY" -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

write_config "$TMP/split6.conf" "AllowedApps = iperf3, curl"
sed -i 's|^Address = 10.66.0.2/32$|Address = 10.66.0.2/32, 2001:db8:66::2/128|' "$TMP/split6.conf"
start_engine "$TMP/split6.conf" "$TMP/engine-split6.out"
for _ in $(seq 100); do
  grep -q TUNNEL_UP "$TMP/engine-split6.out" && break
  # Traffic through the tunnel starts the handshake.
  ip netns exec "$CLI" "$TMP/curl" -s -m 1 -o /dev/null http://203.0.113.10:5201/ || true
  sleep 0.2
done
grep -q TUNNEL_UP "$TMP/engine-split6.out" || fail "no handshake"
# Bytes the gateway's tunnel interface received: each run must have gone through the tunnel.
tunnel_rx() { ip netns exec "$GW" cat "/sys/class/net/$WGIF/statistics/rx_bytes"; }
through() {  # <bytes before> <what>
  [ $(($(tunnel_rx) - $1)) -gt 10000000 ] || fail "$2 did not go through the tunnel"
}
rx=$(tunnel_rx)
split4=$(measure 203.0.113.10)
through "$rx" IPv4
echo "split IPv4: $split4 Mbit/s"
rx=$(tunnel_rx)
split6=$(measure 2001:db8:113::10)
through "$rx" IPv6
echo "split IPv6: $split6 Mbit/s"
stop_engine "$TMP/engine-split6.out" >/dev/null

ratio=$("$PY" -c "print('%.2f' % ($split6 / $split4 if $split4 else 0))")
echo "BENCH split6 split4=$split4 split6=$split6 split6/split4=$ratio load=$load"
