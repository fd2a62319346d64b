# shellcheck shell=bash
# The library of the namespace tests, also sourced by the Wine tests on these topologies,
# scripts/bench.sh, bench/*.sh and scripts/demo.sh: failure reports, the start of a test, the
# engine's start, the wireguard-go peer, and (from fullnet.sh and splittopo.sh) the topologies.
# Sourcing it defines functions and creates nothing; a topology is built when its *_up function
# is called. Everything a run creates is named by its pid, so tests may run side by side; the
# iptables calls wait for the machine-wide xtables lock (-w).

# fail <message>: the test failed. Prints the message, the last lines of every file that matches
# a pattern of FAIL_FILES (patterns are expanded at the failure: set them once the names are
# known) and the output of every command line of FAIL_COMMANDS, then exits 1.
FAIL_FILES=()
FAIL_COMMANDS=()
fail() {
  echo "FAIL: $*"
  local pattern f c
  for pattern in "${FAIL_FILES[@]}"; do
    for f in $pattern; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
    done
  done
  for c in "${FAIL_COMMANDS[@]}"; do
    echo "--- $c"
    eval "$c" 2>&1
  done
  exit 1
}

# netns_test_start <tool...>: the common start of a test that runs quellmark-core: skipped
# (exit 77) unless run as root with every tool named; QM_BIN is the binary under test
# ($QM_BUILD_DIR, or build/ of this source tree, unless QM_BIN is set already).
netns_test_start() {
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
  done
  if [ -z "${QM_BIN:-}" ]; then
    QM_BIN=${QM_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}/quellmark-core
  fi
  [ -x "$QM_BIN" ] || { echo "quellmark-core not built at $QM_BIN"; exit 1; }
}

# engine_start <ns> <config> <out> <err> [NAME=value...]: quellmark-core ($QM_BIN) runs the
# configuration in namespace ns in the background, with these variables added to its
# environment; its standard output goes to out, its standard error to err (which may be out).
# Its pid is in ENGINE_PID.
ENGINE_PID=
engine_start() {
  local ns=$1 config=$2 out=$3 err=$4
  shift 4
  : >"$out"  # now, not when the background job opens it: engine_wait must not read an old run
  if [ "$err" = "$out" ]; then
    ip netns exec "$ns" env "$@" "$QM_BIN" run -config "$config" >"$out" 2>&1 &
  else
    ip netns exec "$ns" env "$@" "$QM_BIN" run -config "$config" >"$out" 2>"$err" &
  fi
  ENGINE_PID=$!
}

# engine_wait <word> <out> [seconds]: waits until the engine ENGINE_PID has written the line
# "[STATUS] <word>" to out; false when it ended first or the time (15 s) ran out.
engine_wait() {
  local word=$1 out=$2 tries=$((${3:-15} * 10)) _
  for _ in $(seq "$tries"); do
    grep -qxF "[STATUS] $word" "$out" 2>/dev/null && return 0
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -qxF "[STATUS] $word" "$out" 2>/dev/null
}

# engine_up <ns> <config> <out> <err> [NAME=value...]: engine_start, then waits for TUNNEL_UP;
# fails the test when the engine ended first or did not come up within 15 s.
engine_up() {
  engine_start "$@"
  engine_wait TUNNEL_UP "$3" && return 0
  kill -0 "$ENGINE_PID" 2>/dev/null || fail "quellmark-core ended before TUNNEL_UP"
  fail "no TUNNEL_UP within 15 s"
}

# hexkey <base64 key>: the key in hex, as the UAPI takes it.
hexkey() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }

# veth_namespaces <ns a> <if a> <address a> <ns b> <if b> <address b>: two new namespaces joined
# by a veth pair with these addresses (prefix included), loopback and veth links up.
veth_namespaces() {
  local nsa=$1 ifa=$2 addra=$3 nsb=$4 ifb=$5 addrb=$6 ns
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add "$ifa" netns "$nsa" type veth peer name "$ifb" netns "$nsb"
  ip -n "$nsa" addr add "$addra" dev "$ifa"
  ip -n "$nsb" addr add "$addrb" dev "$ifb"
  for ns in "$nsa" "$nsb"; do ip -n "$ns" link set lo up; done
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
}

# start_wireguard_go <ns> <ifname> <log>: wireguard-go in the background in namespace ns (its pid
# in GO_PID, its output appended to log); waits up to 10 s for its UAPI socket and fails when it
# did not appear.
start_wireguard_go() {
  ip netns exec "$1" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$2" >>"$3" 2>&1 &
  GO_PID=$!
  local _
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$2.sock" ] && return 0; sleep 0.1; done
  return 1
}

# start_dnsmasq <ns> <listen address> <query log> [dnsmasq options...]: a name server in the
# background in namespace ns that answers only from the options given (no resolv.conf, no
# /etc/hosts) and logs every query; its pid in DNS_PID.
start_dnsmasq() {
  local ns=$1 addr=$2 log=$3
  shift 3
  ip netns exec "$ns" dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address="$addr" \
    --bind-interfaces --user=root --pid-file= --log-queries --log-facility="$log" "$@" &
  DNS_PID=$!
}

# start_wg_side <ours|go> <harness> <dir> <ns> <ifname> <priv> <port> <peer pub> <peer endpoint>
#   <peer tunnel ip> <own tunnel ip>: one end of a tunnel in the background, our device (the
# wgharness program `harness`) or wireguard-go, with one peer; its files and log ($dir/<ifname>.log)
# in dir, its pid in SIDE_PID. Returns 1 when wireguard-go did not start.
start_wg_side() {
  local kind=$1 harness=$2 dir=$3 ns=$4 ifn=$5 priv=$6 port=$7 peer=$8 ep=$9 peerip=${10} ownip=${11}
  if [ "$kind" = ours ]; then
    printf 'private_key=%s\nlisten_port=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=%s/32\n' \
      "$(hexkey "$priv")" "$port" "$(hexkey "$peer")" "$ep" "$peerip" >"$dir/$ifn.conf"
    ip netns exec "$ns" "$harness" "$ifn" "$dir/$ifn.conf" >>"$dir/$ifn.log" 2>&1 &
    SIDE_PID=$!
    local _
    for _ in $(seq 100); do ip -n "$ns" link show "$ifn" >/dev/null 2>&1 && break; sleep 0.05; done
  else
    start_wireguard_go "$ns" "$ifn" "$dir/$ifn.log" || return 1
    SIDE_PID=$GO_PID
    echo "$priv" >"$dir/$ifn.key"
    ip netns exec "$ns" wg set "$ifn" private-key "$dir/$ifn.key" listen-port "$port" \
      peer "$peer" endpoint "$ep" allowed-ips "$peerip/32"
    ip -n "$ns" link set "$ifn" up
  fi
  ip -n "$ns" addr add "$ownip/24" dev "$ifn"
}

# stop_pids <pid>...: ends these background processes of this shell and waits for each.
stop_pids() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# The topologies.
# shellcheck source=fullnet.sh
source "$(dirname "${BASH_SOURCE[0]}")/fullnet.sh"
# shellcheck source=splittopo.sh
source "$(dirname "${BASH_SOURCE[0]}")/splittopo.sh"
