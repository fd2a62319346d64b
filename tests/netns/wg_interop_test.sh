#!/usr/bin/env bash
# Interoperability of our WireGuard device (tests/tools/wgharness on a TUN interface) with
# wireguard-go configured through wg, in two network namespaces joined by a veth pair.
# Scenarios: handshake started by either side, with and without a preshared key; in each, ping
# and a TCP transfer in both directions, then wg show on the wireguard-go side must report the
# handshake and the bytes. A file sent each way over IPv4 and over IPv6 must arrive intact, and our TUN interface must
# have carried the traffic through its offloads (TCP super-packets split, received segments
# coalesced), as the harness's counters show.
# test-labels: cpu (iperf3 transfers in both directions keep both cores busy)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for tool in wireguard-go wg iperf3 ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
BUILD=${QM_BUILD_DIR:-build}
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
HARNESS=$BUILD/tests/wgharness
[ -x "$HARNESS" ] || { echo "no $HARNESS"; exit 1; }

id=$(( $$ % 100000 ))
NSA=qmwg-a-$id
NSB=qmwg-b-$id
VA=qmwgva$id
VB=qmwgvb$id
TUNA=qmwgt$id
WGB=qmwgg$id
TMP=$(mktemp -d /tmp/qmwg-interop.XXXXXX)
PIDS=()

stop_peers() {
  stop_pids "${PIDS[@]}"
  PIDS=()
}
cleanup() {
  stop_peers
  ip netns del "$NSA" 2>/dev/null || true
  ip netns del "$NSB" 2>/dev/null || true
  rm -f "/var/run/wireguard/$WGB.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT

FAIL_FILES=("$TMP/*.log")

veth_namespaces "$NSA" "$VA" 192.168.77.1/24 "$NSB" "$VB" 192.168.77.2/24

head -c 8388608 /dev/urandom >"$TMP/blob"
BLOBSUM=$(sha256sum <"$TMP/blob" | cut -d' ' -f1)

# Sends the blob by TCP from namespace $1 to $3:5202 in namespace $2; the receiver's digest of
# what arrived must be the blob's.
send_blob() {
  local from=$1 to=$2 addr=$3
  ip netns exec "$to" python3 -c '
import hashlib, socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5202)); s.listen(1); s.settimeout(30)
c, _ = s.accept(); c.settimeout(30); h = hashlib.sha256()
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b)
print(h.hexdigest())' "$addr" >"$TMP/blob.sum" 2>"$TMP/blob-server.log" &
  local srv=$!
  # The receiver may still be starting: connecting is retried for up to 30 s.
  ip netns exec "$from" python3 -c '
import socket, sys, time
for _ in range(300):
    try:
        c = socket.create_connection((sys.argv[1], 5202), timeout=30)
        break
    except ConnectionRefusedError:
        time.sleep(0.1)
c.sendall(open(sys.argv[2], "rb").read()); c.close()' "$addr" "$TMP/blob" ||
    { kill $srv 2>/dev/null; fail "blob to $addr not sent"; }
  wait $srv || fail "blob receiver at $addr failed"
  [ "$(cat "$TMP/blob.sum")" = "$BLOBSUM" ] || fail "blob to $addr arrived changed"
}

# One scenario: $1 = who starts the handshake (ours|go), $2 = psk|nopsk.
scenario() {
  local first=$1 psk=$2
  echo "== scenario: $first starts, $psk"
  local privA privB pubA pubB pskKey
  privA=$(wg genkey); pubA=$(echo "$privA" | wg pubkey)
  privB=$(wg genkey); pubB=$(echo "$privB" | wg pubkey)
  pskKey=$(wg genpsk)

  # Our side: knows wireguard-go's endpoint only when it starts the handshake.
  {
    echo "private_key=$(hexkey "$privA")"
    echo "listen_port=51821"
    echo "public_key=$(hexkey "$pubB")"
    [ "$psk" = psk ] && echo "preshared_key=$(hexkey "$pskKey")"
    [ "$first" = ours ] && echo "endpoint=192.168.77.2:51822"
    echo "allowed_ip=10.77.0.2/32"
    echo "allowed_ip=fd77::2/128"
  } >"$TMP/ours.conf"
  ip netns exec "$NSA" "$HARNESS" "$TUNA" "$TMP/ours.conf" >"$TMP/ours.log" 2>&1 &
  PIDS+=($!)
  # wg set below fails when wireguard-go did not come up.
  start_wireguard_go "$NSB" "$WGB" "$TMP/go.log" || true
  PIDS+=("$GO_PID")
  for _ in $(seq 100); do ip -n "$NSA" link show "$TUNA" >/dev/null 2>&1 && break; sleep 0.1; done
  grep -q "wgharness: up" "$TMP/ours.log" || sleep 0.5
  grep -q "wgharness: up" "$TMP/ours.log" || fail "our device did not come up"
  ip -n "$NSA" addr add 10.77.0.1/24 dev "$TUNA"
  ip -n "$NSA" addr add fd77::1/64 dev "$TUNA" nodad

  echo "$privB" >"$TMP/b.key"
  echo "$pskKey" >"$TMP/psk.key"
  local args=(peer "$pubA" allowed-ips 10.77.0.1/32,fd77::1/128)
  [ "$psk" = psk ] && args+=(preshared-key "$TMP/psk.key")
  [ "$first" = go ] && args+=(endpoint 192.168.77.1:51821)
  ip netns exec "$NSB" wg set "$WGB" private-key "$TMP/b.key" listen-port 51822 "${args[@]}"
  ip -n "$NSB" addr add 10.77.0.2/24 dev "$WGB"
  ip -n "$NSB" addr add fd77::2/64 dev "$WGB" nodad
  ip -n "$NSB" link set "$WGB" up

  if [ "$first" = ours ]; then
    ip netns exec "$NSA" ping -c 3 -i 0.2 -W 5 10.77.0.2 >"$TMP/ping.log" || fail "ping ours -> go"
    ip netns exec "$NSB" ping -c 3 -i 0.2 -W 5 10.77.0.1 >>"$TMP/ping.log" || fail "ping go -> ours"
  else
    ip netns exec "$NSB" ping -c 3 -i 0.2 -W 5 10.77.0.1 >"$TMP/ping.log" || fail "ping go -> ours"
    ip netns exec "$NSA" ping -c 3 -i 0.2 -W 5 10.77.0.2 >>"$TMP/ping.log" || fail "ping ours -> go"
  fi

  # TCP both ways: ours sends, then ours receives (-R).
  for dir in "" "-R"; do
    ip netns exec "$NSB" iperf3 -s -1 -B 10.77.0.2 -p 5201 >"$TMP/iperf-server.log" 2>&1 &
    local srv=$!
    sleep 0.5
    ip netns exec "$NSA" iperf3 -c 10.77.0.2 -p 5201 -t 2 $dir >"$TMP/iperf.log" 2>&1 ||
      { kill $srv 2>/dev/null; fail "iperf3 $dir"; }
    wait $srv || true
    grep receiver "$TMP/iperf.log" | tail -1
  done

  send_blob "$NSA" "$NSB" 10.77.0.2
  send_blob "$NSB" "$NSA" 10.77.0.1
  send_blob "$NSA" "$NSB" fd77::2
  send_blob "$NSB" "$NSA" fd77::1

  local hs rx tx
  hs=$(ip netns exec "$NSB" wg show "$WGB" latest-handshakes | awk '{print $2}')
  read -r _ rx tx < <(ip netns exec "$NSB" wg show "$WGB" transfer)
  echo "wg show: latest handshake $hs, rx $rx, tx $tx"
  [ "${hs:-0}" -gt 0 ] || fail "no handshake reported by wg show"
  [ "${rx:-0}" -gt 1000000 ] || fail "wg show reports little received: $rx"
  [ "${tx:-0}" -gt 1000000 ] || fail "wg show reports little sent: $tx"
  if grep -q "ERROR: \[wg\]" "$TMP/ours.log"; then fail "our device logged errors"; fi
  stop_peers
  rm -f "/var/run/wireguard/$WGB.sock"
  local offl split coalesced
  offl=$(grep "wgharness: tun offloads" "$TMP/ours.log" | tail -1)
  echo "${offl:-no offload counters}"
  [[ "$offl" == *"offloads on"* ]] || fail "our TUN interface runs without offloads"
  read -r split coalesced < <(echo "$offl" | sed -E 's/.*split ([0-9]+), coalesced writes ([0-9]+)/\1 \2/')
  [ "${split:-0}" -gt 0 ] || fail "no TCP super-packet from the kernel was split"
  [ "${coalesced:-0}" -gt 0 ] || fail "no received TCP segments were coalesced"
}

scenario ours nopsk
scenario go psk
scenario go nopsk
scenario ours psk
echo "PASS"
