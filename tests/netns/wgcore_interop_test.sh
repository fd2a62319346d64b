#!/usr/bin/env bash
# The protocol core alone (tests/tools/wgcore_peer over a UDP socket) against wireguard-go, in a
# namespace of its own over loopback: handshakes started from either side, with and without a
# preshared key, and ICMP echoes through the tunnel.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v wireguard-go >/dev/null && command -v wg >/dev/null || { echo "no wireguard-go"; exit 77; }
build=${QM_BUILD_DIR:-build}
tool=$build/tests/wgcore_peer
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

id=$$
ns=qmwgc-ns$id
ifc=qmwgc$((id % 100000))
work=$(mktemp -d)
gopid=
cleanup() {
  [ -n "$gopid" ] && kill "$gopid" 2>/dev/null && wait "$gopid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -f "/var/run/wireguard/$ifc.sock"
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
start_wireguard_go "$ns" "$ifc" "$work/wg-go.log" || true  # the address below fails without it
gopid=$GO_PID
ip -n "$ns" addr add 10.77.0.1/24 dev "$ifc"
ip -n "$ns" link set "$ifc" up

wg genkey >"$work/go.key"
ours=$(wg genkey)
ourpub=$(echo "$ours" | wg pubkey)
gopub=$(wg pubkey <"$work/go.key")
wg genpsk >"$work/psk"

configure() {  # $1: psk file or empty
  ip netns exec "$ns" wg set "$ifc" peer "$ourpub" remove 2>/dev/null || true
  local pskarg=()
  [ -n "$1" ] && pskarg=(preshared-key "$1")
  ip netns exec "$ns" wg set "$ifc" listen-port 51820 private-key "$work/go.key" \
    peer "$ourpub" allowed-ips 10.77.0.2/32 endpoint 127.0.0.1:51821 "${pskarg[@]}"
}

FAIL_FILES=("$work/wg-go.log")

for psk in none file; do
  pskfile=; pskval=-
  if [ $psk = file ]; then pskfile=$work/psk; pskval=$(cat "$work/psk"); fi

  echo "== core initiates (psk: $psk)"
  configure "$pskfile"
  ip netns exec "$ns" "$tool" initiate "$ours" "$gopub" "$pskval" 51821 51820 \
    || fail "core-initiated handshake and echo"

  echo "== wireguard-go initiates (psk: $psk)"
  configure "$pskfile"
  ip netns exec "$ns" "$tool" respond "$ours" "$gopub" "$pskval" 51821 51820 >"$work/peer.log" 2>&1 &
  peer=$!
  sleep 0.3
  ip netns exec "$ns" ping -c 3 -i 0.3 -W 5 10.77.0.2 || { cat "$work/peer.log"; fail "ping"; }
  wait "$peer" || { cat "$work/peer.log"; fail "responder"; }
  ip netns exec "$ns" wg show "$ifc" | tee "$work/show"
  grep -q "latest handshake" "$work/show" || fail "no handshake in wg show"
  grep -q "transfer:" "$work/show" || fail "no transfer in wg show"
done

echo "== wireguard-go initiates to a peer under load: cookie reply, then mac2"
configure ""
ip netns exec "$ns" "$tool" respond-loaded "$ours" "$gopub" - 51821 51820 >"$work/peer.log" 2>&1 &
peer=$!
sleep 0.3
ip netns exec "$ns" ping -c 3 -i 0.3 -w 20 10.77.0.2 >/dev/null || { cat "$work/peer.log"; fail "ping"; }
wait "$peer" || { cat "$work/peer.log"; fail "responder under load"; }
cat "$work/peer.log"
grep -q "sent a cookie reply" "$work/peer.log" || fail "no cookie reply was sent"
echo "PASS"
