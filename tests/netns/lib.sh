# Sourced by the namespace tests, the Wine interop test and scripts/bench.sh: the two-namespace
# topology and the wireguard-go peer they share.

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

# fail_with_logs <message>: prints the message and the end of every $TMP/*.log, then exits 1.
fail_with_logs() {
  echo "FAIL: $*"
  for f in "$TMP"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 30 "$f"; }; done
  exit 1
}
