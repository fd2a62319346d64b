#!/usr/bin/env bash
# Whole-system benchmarks that print figures. Usage: scripts/bench.sh <what>
#   wireguard   iperf3 TCP through our WireGuard device and wireguard-go on one veth topology
#   split       iperf3 TCP through split mode, full-tunnel mode, direct, and direct while split
#               mode diverts every packet (bench/split.sh)
#   full        iperf3 TCP over IPv4 and over IPv6 (iperf3 -6) through one full-tunnel run of a
#               dual-stack configuration (tests/netns/fullnet.sh with fullnet_ipv6), side by side;
#               last line "BENCH full ipv4=... ipv6=... ipv6/ipv4=..."
#   split6      iperf3 TCP through split mode over IPv6 beside IPv4, one engine carrying both
#               (bench/split6.sh)
#   flood       a handshake flood against our device and wireguard-go, side by side: the tunnel's
#               throughput kept, CPU, cookie replies, allocations, a new handshake during it
#               (bench/flood.sh)
#   storm       split mode while one tunnelled program opens 50,000 UDP flows: the engine's memory,
#               a tunnelled and a direct transfer beside it, the engine afterwards (bench/storm.sh)
#   micro       Google Benchmark of packet rewrites, flow tables, site decision and DNS learning
#               (bench/micro.cpp, build-micro/); last line "BENCH micro ..."
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=../tests/netns/lib.sh
source "$ROOT/tests/netns/lib.sh"

# A release build of the helper programs, apart from the test trees.
bench_build() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=OFF >/dev/null
  ninja -C build-bench -j2 "$@" >/dev/null
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

bench_wireguard() {
  [ "$(id -u)" = 0 ] || { echo "bench wireguard: needs root" >&2; exit 1; }
  bench_build wgharness
  local harness=$ROOT/build-bench/tests/wgharness
  local rounds=${ROUNDS:-3} secs=${SECS:-10}
  id=$(( $$ % 100000 ))
  nsa=qmwg-ba-$id nsb=qmwg-bb-$id va=qmwgbva$id vb=qmwgbvb$id
  tmp=$(mktemp -d /tmp/qmwg-bench.XXXXXX)
  pids=()
  stop_all() {
    stop_pids "${pids[@]}"
    pids=()
    rm -f /var/run/wireguard/qmwgb*"$id".sock
  }
  cleanup() {
    stop_all
    ip netns del "$nsa" 2>/dev/null || true
    ip netns del "$nsb" 2>/dev/null || true
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  veth_namespaces "$nsa" "$va" 192.168.88.1/24 "$nsb" "$vb" 192.168.88.2/24

  local privA privB pubA pubB
  privA=$(wg genkey); pubA=$(echo "$privA" | wg pubkey)
  privB=$(wg genkey); pubB=$(echo "$privB" | wg pubkey)

  # start_side <ours|go> <ns> <ifname> <priv> <port> <peer pub> <peer endpoint> <peer tunnel ip> <own tunnel ip>
  start_side() {
    start_wg_side "$1" "$harness" "$tmp" "${@:2}" || true  # wireguard-go's failure shows as 0 Mbit/s
    pids+=("$SIDE_PID")
    LAST_PID=$SIDE_PID
  }

  # run_round <client kind> <server kind>: prints "<Mbit/s> <client peak RSS in KiB>"
  run_round() {
    local ck=$1 sk=$2 n=$3
    local ifa=qmwgba$n$id ifb=qmwgbb$n$id
    start_side "$sk" "$nsb" "$ifb" "$privB" 51902 "$pubA" 192.168.88.1:51901 10.88.0.1 10.88.0.2
    start_side "$ck" "$nsa" "$ifa" "$privA" 51901 "$pubB" 192.168.88.2:51902 10.88.0.2 10.88.0.1
    local cpid=$LAST_PID
    ip netns exec "$nsa" ping -c 1 -W 5 10.88.0.2 >/dev/null || true
    ip netns exec "$nsb" iperf3 -s -1 -B 10.88.0.2 >/dev/null 2>&1 &
    local srv=$!
    sleep 0.3
    local mbps
    mbps=$(ip netns exec "$nsa" iperf3 -c 10.88.0.2 -t "$secs" -J 2>/dev/null |
      python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' ||
      echo 0)
    wait $srv 2>/dev/null || true
    local rss
    rss=$(awk '/VmHWM/ {print $2}' "/proc/$cpid/status" 2>/dev/null || echo 0)
    stop_all
    echo "$mbps ${rss:-0}"
  }

  : >"$tmp/ours" ; : >"$tmp/interop" ; : >"$tmp/wg"
  for r in $(seq "$rounds"); do
    read -r m k < <(run_round ours ours "$r")
    echo "round $r ours<->ours: $m Mbit/s, client RSS $((k / 1024)) MiB"
    echo "$m $k" >>"$tmp/ours"
    read -r m k < <(run_round ours go "$r")
    echo "round $r ours->wireguard-go: $m Mbit/s, client RSS $((k / 1024)) MiB"
    echo "$m $k" >>"$tmp/interop"
    read -r m k < <(run_round go go "$r")
    echo "round $r wireguard-go<->wireguard-go: $m Mbit/s, client RSS $((k / 1024)) MiB"
    echo "$m $k" >>"$tmp/wg"
  done
  local ours interop wgm rssOurs rssWg
  ours=$(awk '{print $1}' "$tmp/ours" | median)
  interop=$(awk '{print $1}' "$tmp/interop" | median)
  wgm=$(awk '{print $1}' "$tmp/wg" | median)
  rssOurs=$(awk '{print $2/1024}' "$tmp/ours" | median)
  rssWg=$(awk '{print $2/1024}' "$tmp/wg" | median)
  awk -v o="$ours" -v i="$interop" -v w="$wgm" -v ro="$rssOurs" -v rw="$rssWg" 'BEGIN {
    printf "BENCH wireguard ours=%.0f interop=%.0f wireguard-go=%.0f ours/wg=%.2f interop/wg=%.2f rss-ours=%.1f rss-wg=%.1f\n",
      o, i, w, (w > 0 ? o / w : 0), (w > 0 ? i / w : 0), ro, rw }'
}

# IPv4 and IPv6 through the tunnel in full mode, in one run of the engine on a dual-stack
# configuration (its endpoint IPv6): iperf3 from the client to the web host behind the gateway's
# NAT and NAT66, each figure the median of three 4-second runs (as bench/split.sh measures IPv4),
# the families taking turns.
bench_full() {
  [ "$(id -u)" = 0 ] || { echo "bench full: needs root" >&2; exit 1; }
  bench_build quellmark-core
  QM_BIN=$ROOT/build-bench/quellmark-core
  # The topology's clean-up (an exit trap) waits for the processes it kills, which answer
  # non-zero: it runs, as in the namespace tests, without errexit.
  set +e
  fullnet_test_start wireguard-go wg python3 curl iptables ip6tables ip iperf3
  fullnet_up "b$$"
  fullnet_ipv6
  # The adapter's DNS servers take no part in the figures, and a resolver service of the host
  # must not hear of them.
  sed -i '/^DNS = /d' "$FN_DIR/client6.conf"
  FAIL_FILES=("$FN_DIR/out")
  ip netns exec "$FN_W" iperf3 -s >/dev/null 2>&1 &
  FN_PIDS+=($!)
  engine_up "$FN_C" "$FN_DIR/client6.conf" "$FN_DIR/out" "$FN_DIR/out"
  sleep 0.5
  once() {  # <-4|-6> <address>: one 4-second run, in Mbit/s
    ip netns exec "$FN_C" iperf3 "$1" -c "$2" -t 4 -J |
      python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
  }
  median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
  # The two families take turns, so a change of the machine's load falls on both.
  local r4=() r6=() v4 v6 _
  for _ in 1 2 3; do
    r4+=("$(once -4 10.201.2.2)")
    r6+=("$(once -6 2001:db8:2::2)")
  done
  v4=$(median3 "${r4[@]}")
  v6=$(median3 "${r6[@]}")
  echo "full ipv4: $v4 Mbit/s (runs ${r4[*]})"
  echo "full ipv6: $v6 Mbit/s (runs ${r6[*]})"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  kill -TERM "$ENGINE_PID"
  wait "$ENGINE_PID" || true
  ENGINE_PID=
  python3 -c "print('BENCH full ipv4=$v4 ipv6=$v6 ipv6/ipv4=%.2f' % ($v6 / $v4 if $v4 else 0))"
}

# Per-packet cost and allocations of the split engine's outbound and inbound paths, on an
# in-memory platform (Google Benchmark, its own optimised build tree).
bench_engine() {
  cmake -S . -B build-bench-engine -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF \
    -DQM_BENCH=ON >/dev/null
  ninja -C build-bench-engine -j2 bench_engine >/dev/null
  build-bench-engine/bench/bench_engine --benchmark_report_aggregates_only=true
}

# IPv6 through the tunnel in split mode beside IPv4 in split mode (bench/split6.sh).
bench_split6() {
  [ "$(id -u)" = 0 ] || { echo "bench split6: needs root" >&2; exit 1; }
  bench_build quellmark-core
  QM_BIN=$ROOT/build-bench/quellmark-core bench/split6.sh
}

case "${1:-}" in
  wireguard) bench_wireguard ;;
  micro)
    # Release at -O2, the optimisation level of the default (CI) build.
    cmake -S . -B build-micro -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
    ninja -C build-micro -j2 bench_micro >/dev/null
    build-micro/bench/bench_micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      "${@:2}"
    ;;
  split)
    [ "$(id -u)" = 0 ] || { echo "bench split: needs root" >&2; exit 1; }
    bench_build quellmark-core
    QM_BIN=$ROOT/build-bench/quellmark-core bench/split.sh
    ;;
  split6) bench_split6 ;;
  flood)
    [ "$(id -u)" = 0 ] || { echo "bench flood: needs root" >&2; exit 1; }
    bench_build wgharness wgflood
    HARNESS=$ROOT/build-bench/tests/wgharness FLOOD=$ROOT/build-bench/tests/wgflood bench/flood.sh
    ;;
  storm)
    [ "$(id -u)" = 0 ] || { echo "bench storm: needs root" >&2; exit 1; }
    bench_build quellmark-core
    QM_BIN=$ROOT/build-bench/quellmark-core bench/storm.sh
    ;;
  full) bench_full ;;
  engine) bench_engine ;;
  *)
    echo "usage: scripts/bench.sh wireguard|split|split6|full|flood|storm|engine|micro" >&2
    exit 2
    ;;
esac
