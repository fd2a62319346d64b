#!/usr/bin/env bash
# A flow storm in split mode, on the split-mode topology (tests/netns/splittopo.sh): one tunnelled
# program ("stormer") opens FLOWS UDP sockets within a few seconds, each sending one datagram from
# its own local port (a port scan, a torrent client), and holds them open while two TCP transfers
# run side by side: iperf3 (listed: through the tunnel) and iperf3d (not listed: direct).
# Measured, with and without the storm: both transfers (SECS seconds each); the engine's resident
# memory before the storm and its peak during it; after the storm, that the engine still carries
# a tunnelled HTTP request and a direct one. Prints
#   BENCH storm flows=<n> rss-growth-mib=<x> tunnel-kept=<f> direct-kept=<f> after=ok|failed
#     storm-tunnelled=<n> storm-direct=<n>
# (the storm's datagrams that reached the web host through the tunnel and directly: without
# KillSwitch a tunnelled program's packet that the full tunnel queue refuses goes on directly, the
# engine's fail-open default; with it, it is dropped).
# Needs root; scripts/bench.sh storm builds the binary and runs this with QM_BIN set.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ] || [ -z "${QM_BIN:-}" ]; then
  echo "usage (as root): QM_BIN=<quellmark-core> bench/storm.sh, or scripts/bench.sh storm" >&2
  exit 1
fi
FLOWS=${FLOWS:-50000}
SECS=${SECS:-6}
source tests/netns/lib.sh
splittopo_up

cp "$(command -v iperf3)" "$TMP/iperf3"
cp "$(command -v iperf3)" "$TMP/iperf3d"
# The interpreter itself (python3 on PATH may be a wrapper script), under the listed name.
cp "$("$PY" -c 'import os, sys; print(os.path.realpath(sys.executable))')" "$TMP/stormer"
cat >"$TMP/storm.py" <<'EOF'
import socket, sys, time
n, hold = int(sys.argv[1]), float(sys.argv[2])
socks, t0 = [], time.time()
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    try:
        s.sendto(b"storm", ("203.0.113.11", 9000 + i % 1000))
    except OSError:
        pass
    socks.append(s)
print("opened %d sockets in %.1f s" % (len(socks), time.time() - t0), flush=True)
time.sleep(hold)
for s in socks:
    s.close()
EOF
# Room for the storm's sockets: local ports beyond the default range.
ip netns exec "$CLI" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
for port in 5201 5202; do
  ip netns exec "$WEB" iperf3 -s -p "$port" -B 203.0.113.10 >/dev/null 2>&1 &
  PIDS+=($!)
done
# Where the storm's datagrams arrive from: the tunnel's NAT address or the client's own.
for src in 203.0.113.1 10.91.1.2; do
  ip netns exec "$WEB" iptables -w -A INPUT -p udp --dport 9000:9999 -s "$src" -j ACCEPT
done
arrived() {  # <source>: storm datagrams the web host received from it
  ip netns exec "$WEB" iptables -w -nvxL INPUT | awk -v s="$1" '$8 == s {print $1}'
}
sleep 0.5

write_config "$TMP/storm.conf" "AllowedApps = iperf3, stormer, curl"
start_engine "$TMP/storm.conf" "$TMP/engine-storm.out"
for _ in $(seq 100); do
  grep -q TUNNEL_UP "$TMP/engine-storm.out" && break
  fetch curl http://203.0.113.10/ >/dev/null
  sleep 0.2
done
grep -q TUNNEL_UP "$TMP/engine-storm.out" || fail "no handshake"

# Both transfers at once; prints "<tunnel Mbit/s> <direct Mbit/s>".
transfers() {
  local out=$TMP/transfer
  ip netns exec "$CLI" "$TMP/iperf3" -c 203.0.113.10 -p 5201 -t "$SECS" -J >"$out.t" 2>/dev/null &
  local t=$!
  ip netns exec "$CLI" "$TMP/iperf3d" -c 203.0.113.10 -p 5202 -t "$SECS" -J >"$out.d" 2>/dev/null || true
  wait "$t" || true
  for f in "$out.t" "$out.d"; do
    "$PY" -c 'import json,sys; print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$f" 2>/dev/null || echo 0
  done | paste -sd' '
}
rss() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$ENGINE_PID/status"; }  # <VmRSS|VmHWM> in KiB

read -r tBase dBase < <(transfers)
echo "without storm: tunnel $tBase Mbit/s, direct $dBase Mbit/s"
rss0=$(rss VmRSS)

# Processes of at most 15,000 sockets each: the descriptor limit here may be as low as 20,000.
storms=()
left=$FLOWS
while [ "$left" -gt 0 ]; do
  n=$((left < 15000 ? left : 15000))
  left=$((left - n))
  ip netns exec "$CLI" "$TMP/stormer" "$TMP/storm.py" "$n" $((SECS + 4)) >>"$TMP/storm.log" 2>&1 &
  storms+=($!)
done
sleep 0.5
read -r tStorm dStorm < <(transfers)
for p in "${storms[@]}"; do wait "$p" || fail "a storm program failed: $(cat "$TMP/storm.log")"; done
echo "storm: $(paste -sd';' "$TMP/storm.log")"
echo "during storm: tunnel $tStorm Mbit/s, direct $dStorm Mbit/s"
stormTunnel=$(arrived 203.0.113.1) stormDirect=$(arrived 10.91.1.2)
echo "storm datagrams at the web host: $stormTunnel through the tunnel, $stormDirect direct"
peak=$(rss VmHWM)
echo "engine RSS: $((rss0 / 1024)) MiB before, peak $((peak / 1024)) MiB"

after=ok
web_before=$(grep -c "GET /after-tunnel " "$TMP/web.log" || true)
fetch curl http://203.0.113.10/after-tunnel
fetch othercurl http://203.0.113.10/after-direct
[ "$(who "$TMP/web.log" /after-tunnel)" = 203.0.113.1 ] || after=failed
[ "$(who "$TMP/web.log" /after-direct)" = 10.91.1.2 ] || after=failed
[ "$web_before" = 0 ] || after=failed
echo "after the storm: $after"
stop_engine "$TMP/engine-storm.out" >/dev/null

awk -v f="$FLOWS" -v r0="$rss0" -v p="$peak" -v tb="$tBase" -v ts="$tStorm" -v db="$dBase" \
  -v ds="$dStorm" -v a="$after" -v st="$stormTunnel" -v sd="$stormDirect" 'BEGIN {
    printf "BENCH storm flows=%d rss-growth-mib=%.1f tunnel-kept=%.2f direct-kept=%.2f after=%s storm-tunnelled=%d storm-direct=%d\n",
      f, (p - r0) / 1024, (tb > 0 ? ts / tb : 0), (db > 0 ? ds / db : 0), a, st, sd }'
