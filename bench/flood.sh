#!/usr/bin/env bash
# A handshake flood against a running tunnel, our device and wireguard-go side by side in one run.
#
# Three namespaces: A and B hold the two ends of a tunnel (both ours, or both wireguard-go) over
# one veth pair; F reaches B over a second pair and sends B handshake initiations with a valid
# mac1 (tests/tools/wgflood) at each rate of RATES. For each kind and rate:
#   cpu      B's CPU time during the flood alone (no traffic in the tunnel), in % of one core
#   cookies  cookie replies F received then, as a fraction of the initiations it sent
#   allocs   (ours) B's heap allocations then, per initiation sent
#   kept     iperf3 TCP A -> B through the tunnel during a second flood, as a fraction of without
# and once per kind, during a flood at the first rate: A restarts, so B must accept a new
# handshake from it (under load: first a cookie reply, then the initiation again with mac2);
# rekey=ok when a ping through the tunnel succeeds within 25 s.
# Prints one line per rate:
#   BENCH flood rate=<n> ours-kept=<f> wg-kept=<f> rekey=ok|failed allocs-per-flood-packet=<n>
#     ours-cpu=<%> wg-cpu=<%> ours-cookies=<f> wg-cookies=<f> wg-rekey=ok|failed
# Needs root; scripts/bench.sh flood builds the tools and runs this with HARNESS and FLOOD set.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ] || [ -z "${HARNESS:-}" ] || [ -z "${FLOOD:-}" ]; then
  echo "usage (as root): HARNESS=<wgharness> FLOOD=<wgflood> bench/flood.sh, or scripts/bench.sh flood" >&2
  exit 1
fi
source tests/netns/lib.sh

RATES=${RATES:-20000 100000}
SECS=${SECS:-6}
id=$(( $$ % 100000 ))
NSA=qmfl-a-$id NSB=qmfl-b-$id NSF=qmfl-f-$id
TMP=$(mktemp -d /tmp/qmflood.XXXXXX)
PIDS=()
cleanup() {
  stop_pids "${PIDS[@]}"
  for ns in "$NSA" "$NSB" "$NSF"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f /var/run/wireguard/qmfl*"$id".sock
  rm -rf "$TMP"
}
trap cleanup EXIT
FAIL_FILES=("$TMP/*.log")

veth_namespaces "$NSA" qmflva$id 192.168.88.1/24 "$NSB" qmflvb$id 192.168.88.2/24
ip netns add "$NSF"
ip link add qmflvf$id netns "$NSF" type veth peer name qmflvg$id netns "$NSB"
ip -n "$NSF" addr add 192.168.89.2/24 dev qmflvf$id
ip -n "$NSB" addr add 192.168.89.1/24 dev qmflvg$id
ip -n "$NSF" link set lo up
ip -n "$NSF" link set qmflvf$id up
ip -n "$NSB" link set qmflvg$id up

privA=$(wg genkey); pubA=$(echo "$privA" | wg pubkey)
privB=$(wg genkey); pubB=$(echo "$privB" | wg pubkey)

# start_side <ours|go> <ns> <ifname> <priv> <port> <peer pub> <peer endpoint> <peer ip> <own ip>:
# the side's pid in SIDE_PID.
start_side() {
  start_wg_side "$1" "$HARNESS" "$TMP" "${@:2}" || fail "wireguard-go did not start"
  PIDS+=("$SIDE_PID")
}

iperf() {  # prints Mbit/s of one run A -> B
  ip netns exec "$NSA" iperf3 -c 10.88.0.2 -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' ||
    echo 0
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
allocs() {  # <harness pid> <log>: the harness's allocation count now
  local before
  before=$(grep -c "wgharness: allocations" "$2" || true)
  kill -USR1 "$1"
  local _
  for _ in $(seq 50); do
    [ "$(grep -c "wgharness: allocations" "$2" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  grep "wgharness: allocations" "$2" | tail -1 | awk '{print $3}'
}
# flood <rate> <seconds>: F floods B's port in the background (pid in FLOOD_PID).
flood() {
  ip netns exec "$NSF" "$FLOOD" 192.168.89.1 51902 "$pubB" "$1" "$2" >"$TMP/flood.out" &
  FLOOD_PID=$!
}

hz=$(getconf CLK_TCK)
for kind in ours go; do
  ifa=qmfla$id ifb=qmflb$id
  start_side "$kind" "$NSB" "$ifb" "$privB" 51902 "$pubA" 192.168.88.1:51901 10.88.0.1 10.88.0.2
  bpid=$SIDE_PID
  start_side "$kind" "$NSA" "$ifa" "$privA" 51901 "$pubB" 192.168.88.2:51902 10.88.0.2 10.88.0.1
  apid=$SIDE_PID
  ip netns exec "$NSA" ping -c 1 -W 5 10.88.0.2 >/dev/null || fail "$kind: no tunnel"
  ip netns exec "$NSB" iperf3 -s -B 10.88.0.2 >/dev/null 2>&1 &
  PIDS+=($!)
  srv=$!
  sleep 0.3
  base=$(iperf)
  echo "$kind without flood: $base Mbit/s"
  for rate in $RATES; do
    # The flood alone: what it costs the device.
    # Asking for the count allocates too: what one question costs is taken off.
    a0=0 ask=0
    if [ "$kind" = ours ]; then
      ask=$(allocs "$bpid" "$TMP/$ifb.log")
      a0=$(allocs "$bpid" "$TMP/$ifb.log")
      ask=$((a0 - ask))
    fi
    c0=$(cpu_ticks "$bpid")
    flood "$rate" "$SECS"
    wait "$FLOOD_PID" || fail "wgflood failed"
    c1=$(cpu_ticks "$bpid")
    read -r _ _ sent _ cookies <"$TMP/flood.out"
    a1=0
    [ "$kind" = ours ] && a1=$(($(allocs "$bpid" "$TMP/$ifb.log") - ask))
    # The flood during a transfer: what it leaves of the tunnel's throughput.
    flood "$rate" $((SECS + 1))
    sleep 0.5
    m=$(iperf)
    wait "$FLOOD_PID" || fail "wgflood failed"
    awk -v k="$kind" -v r="$rate" -v m="$m" -v b="$base" -v c=$((c1 - c0)) -v hz="$hz" \
      -v s="$SECS" -v sent="$sent" -v ck="$cookies" -v a=$((a1 - a0)) 'BEGIN {
        printf "%s flood %d/s: alone cpu %.0f%%, sent %d, cookie replies %d, allocations %d; during iperf3 %.1f Mbit/s (kept %.2f)\n",
          k, r, 100 * c / hz / s, sent, ck, a, m, (b > 0 ? m / b : 0) }'
    echo "$kind $rate $m $base $((c1 - c0)) $sent $cookies $((a1 - a0))" >>"$TMP/results"
  done

  # A legitimate new handshake during a flood: A starts again and must get through to B.
  flood "${RATES%% *}" 40
  sleep 1
  stop_pids "$apid"
  ip netns exec "$NSA" ip link del "$ifa" 2>/dev/null || true
  start_side "$kind" "$NSA" "$ifa" "$privA" 51901 "$pubB" 192.168.88.2:51902 10.88.0.2 10.88.0.1
  apid=$SIDE_PID
  rekey=failed
  start=$(date +%s)
  while [ $(($(date +%s) - start)) -lt 25 ]; do
    if ip netns exec "$NSA" ping -c 1 -W 1 10.88.0.2 >/dev/null 2>&1; then rekey=ok; break; fi
  done
  echo "$kind new handshake during the flood: $rekey after $(($(date +%s) - start)) s"
  echo "$kind $rekey" >>"$TMP/rekey"
  kill "$FLOOD_PID" 2>/dev/null || true
  wait "$FLOOD_PID" 2>/dev/null || true
  stop_pids "$apid" "$bpid" "$srv"
  ip netns exec "$NSA" ip link del "$ifa" 2>/dev/null || true
  ip netns exec "$NSB" ip link del "$ifb" 2>/dev/null || true
done

for rate in $RATES; do
  awk -v r="$rate" -v hz="$hz" -v s="$SECS" '
    FILENAME ~ /rekey$/ { rk[$1] = $2; next }
    $2 == r { kept[$1] = ($4 > 0 ? $3 / $4 : 0); cpu[$1] = 100 * $5 / hz / s
              ck[$1] = ($6 > 0 ? $7 / $6 : 0); al[$1] = ($6 > 0 ? $8 / $6 : 0) }
    END {
      printf "BENCH flood rate=%d ours-kept=%.2f wg-kept=%.2f rekey=%s allocs-per-flood-packet=%.3f ours-cpu=%.0f wg-cpu=%.0f ours-cookies=%.2f wg-cookies=%.2f wg-rekey=%s\n",
        r, kept["ours"], kept["go"], rk["ours"], al["ours"], cpu["ours"], cpu["go"], ck["ours"], ck["go"], rk["go"] }' \
    "$TMP/rekey" "$TMP/results"
done
