#!/usr/bin/env bash
# iperf3 TCP on the split-mode topology (tests/netns/splittopo.sh), side by side in one run:
#   split            split mode, iperf3 allow-listed (through the tunnel)
#   full             full-tunnel mode
#   direct           no engine running
#   direct-diverted  split mode running, iperf3 not listed (direct, but every packet diverted)
# Each figure is the median of three 4-second runs. Needs root; scripts/bench.sh split builds the
# binary and runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ] || [ -z "${QM_BIN:-}" ]; then
  echo "usage (as root): QM_BIN=<quellmark-core> bench/split.sh, or scripts/bench.sh split" >&2
  exit 1
fi
source tests/netns/lib.sh
splittopo_up

cp "$(command -v iperf3)" "$TMP/iperf3"
ip netns exec "$WEB" iperf3 -s -B 203.0.113.10 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

# Median of three runs, in Mbit/s.
measure() {
  local runs=()
  for _ in 1 2 3; do
    runs+=("$(ip netns exec "$CLI" "$TMP/iperf3" -c 203.0.113.10 -t 4 -J |
      "$PY" -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
wait_up() {  # <engine output>
  for _ in $(seq 100); do
    grep -q TUNNEL_UP "$1" && return
    # Traffic through the tunnel starts the handshake.
    ip netns exec "$CLI" "$TMP/curl" -s -m 1 -o /dev/null http://203.0.113.10:5201/ || true
    sleep 0.2
  done
  fail "no handshake"
}

direct=$(measure)
echo "direct:          $direct Mbit/s"

write_config "$TMP/split.conf" "AllowedApps = iperf3, curl"
start_engine "$TMP/split.conf" "$TMP/engine-split.out"
wait_up "$TMP/engine-split.out"
split=$(measure)
echo "split:           $split Mbit/s"
stop_engine "$TMP/engine-split.out" >/dev/null

write_config "$TMP/diverted.conf" "AllowedApps = curl"
start_engine "$TMP/diverted.conf" "$TMP/engine-diverted.out"
diverted=$(measure)
echo "direct-diverted: $diverted Mbit/s"
stop_engine "$TMP/engine-diverted.out" >/dev/null

write_config "$TMP/full.conf"
start_engine "$TMP/full.conf" "$TMP/engine-full.out"
wait_up "$TMP/engine-full.out"
full=$(measure)
echo "full:            $full Mbit/s"
stop_engine "$TMP/engine-full.out" >/dev/null

ratio() { "$PY" -c "print('%.2f' % ($1 / $2 if $2 else 0))"; }
echo "BENCH split split=$split full=$full direct=$direct direct-diverted=$diverted" \
  "split/full=$(ratio "$split" "$full") diverted/direct=$(ratio "$diverted" "$direct")"
