#!/usr/bin/env bash
# The Windows build of our WireGuard device on the Wintun adapter binding, its Winsock transport
# and its UAPI, under Wine, against wireguard-go.
#
# Two network namespaces joined by a veth pair. In the first ("win") run a wineserver of its own
# (Wine mirrors the routes and sockets of the namespace its wineserver started in), the Windows
# harness tests/tools/wintun_harness_windows with the stand-in wintun.dll beside it, and the Linux
# relay tests/tools/wintun_relay, which owns the TUN interface that stands for the adapter and
# passes its packets to the stand-in over loopback UDP. The second ("peer") runs wireguard-go.
#
# Checked: the default gateway chosen from Wine's routing table; handshake (reported by both
# UAPIs); ping both ways; a TCP transfer each way with the bytes compared; a restarted
# wireguard-go gets a new handshake and traffic flows again; the peer moved to an IPv6 address
# is followed there and traffic flows over IPv6.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for tool in wireguard-go wg ip ping python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
[ -x /usr/lib/wine/wine64 ] || { echo "no wine64"; exit 77; }
SRC=${QM_SOURCE_DIR:-.}
WINBUILD=${QM_BUILD_DIR:-build-windows}
LINBUILD=${QM_LINUX_BUILD_DIR:-build}
HARNESS=$WINBUILD/tests/wintun_harness_windows.exe
STANDIN=$WINBUILD/standin/wintun.dll
RELAY=$LINBUILD/tests/wintun_relay
for f in "$HARNESS" "$STANDIN" "$RELAY"; do [ -f "$f" ] || { echo "no $f"; exit 1; }; done
# shellcheck source=../netns/lib.sh
source "$SRC/tests/netns/lib.sh"

id=$(( $$ % 100000 ))
NSW=qmwt-w-$id
NSP=qmwt-p-$id
VW=qmwtvw$id
VP=qmwtvp$id
TUNW=qmwtt$id
WGP=qmwtg$id
TMP=$(mktemp -d /tmp/qmwt-interop.XXXXXX)
PREFIX=/var/cache/quellmark/wine-wintun-$id
PIDS=()
GO_PID=
HARNESS_PID=

cleanup() {
  exec 7>&- 2>/dev/null || true
  local p
  for p in "${PIDS[@]}" $GO_PID $HARNESS_PID; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}" $GO_PID $HARNESS_PID; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ -d "$PREFIX" ] && WINEPREFIX=$PREFIX timeout 20 /usr/lib/wine/wineserver -k 2>/dev/null || true
  ip netns del "$NSW" 2>/dev/null || true
  ip netns del "$NSP" 2>/dev/null || true
  rm -f "/var/run/wireguard/$WGP.sock"
  rm -rf "$TMP" "$PREFIX" "$PREFIX.lock" "$PREFIX.server.lock"
}
trap cleanup EXIT

FAIL_FILES=("$TMP/*.log")

# Runs a Windows program in the win namespace with that namespace's own prefix and wineserver.
wine_w() {
  ip netns exec "$NSW" env QM_WINEPREFIX="$PREFIX" QM_WINTUN_RELAY=127.0.0.1:5555 \
    timeout 240 bash "$SRC/scripts/wine.sh" "$@"
}

# Waits up to 30 s for a pattern in a file.
wait_for() { # <file> <pattern>
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Our UAPI's last_handshake_time_sec, read through the harness.
our_handshake() {
  local before
  before=$(grep -c -- "--- end" "$TMP/ours.log" || true)
  echo get >&7
  for _ in $(seq 100); do
    [ "$(grep -c -- "--- end" "$TMP/ours.log" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep "last_handshake_time_sec=" "$TMP/ours.log" | tail -1 | cut -d= -f2
}

# TCP transfer of 2 MB from one namespace to a sink in the other, bytes compared.
transfer() { # <from-ns> <to-ns> <to-address> <port> <name>
  local from=$1 to=$2 addr=$3 port=$4 name=$5
  head -c 2000000 /dev/urandom >"$TMP/$name.in"
  ip netns exec "$to" timeout 120 python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
open(sys.argv[3] + ".ready", "w").close()
c, _ = s.accept()
with open(sys.argv[3], "wb") as f:
    while True:
        d = c.recv(65536)
        if not d:
            break
        f.write(d)
' "$addr" "$port" "$TMP/$name.out" 2>"$TMP/$name-sink.log" &
  local sink=$!
  for _ in $(seq 100); do [ -f "$TMP/$name.out.ready" ] && break; sleep 0.1; done
  ip netns exec "$from" timeout 120 bash -c "cat '$TMP/$name.in' >/dev/tcp/$addr/$port" ||
    { kill $sink 2>/dev/null; fail "TCP transfer $name: send failed"; }
  wait $sink || fail "TCP transfer $name: sink failed"
  [ "$(sha256sum <"$TMP/$name.in")" = "$(sha256sum <"$TMP/$name.out")" ] ||
    fail "TCP transfer $name: bytes differ ($(stat -c %s "$TMP/$name.out") received)"
  echo "TCP $name: 2000000 bytes, identical"
}

start_go() {
  start_wireguard_go "$NSP" "$WGP" "$TMP/go.log" || fail "wireguard-go did not start"
  ip netns exec "$NSP" wg set "$WGP" private-key "$TMP/p.key" listen-port 51822 \
    peer "$PUBW" allowed-ips 10.78.0.1/32 endpoint 192.168.78.1:51821
  ip -n "$NSP" addr add 10.78.0.2/24 dev "$WGP"
  ip -n "$NSP" link set "$WGP" up
}

go_handshake() {
  ip netns exec "$NSP" wg show "$WGP" latest-handshakes | awk '{print $2}'
}

veth_namespaces "$NSW" "$VW" 192.168.78.1/24 "$NSP" "$VP" 192.168.78.2/24
# Known default routes: the one with the lower metric must be chosen.
ip -n "$NSW" route add default via 192.168.78.2 metric 35
ip -n "$NSW" route add default via 192.168.78.3 metric 25

mkdir "$TMP/win"
cp "$HARNESS" "$STANDIN" "$TMP/win/"

echo "== default gateway from Wine's routing table"
wine_w "$TMP/win/wintun_harness_windows.exe" gateway >"$TMP/gateway.log" 2>&1 ||
  fail "gateway lookup"
index=$(ip netns exec "$NSW" cat "/sys/class/net/$VW/ifindex")
grep -qx "gateway 192.168.78.3 index $index" "$TMP/gateway.log" ||
  fail "expected gateway 192.168.78.3 on index $index, got: $(cat "$TMP/gateway.log")"
cat "$TMP/gateway.log"

echo "== device under Wine against wireguard-go"
PRIVW=$(wg genkey); PUBW=$(echo "$PRIVW" | wg pubkey)
PRIVP=$(wg genkey); PUBP=$(echo "$PRIVP" | wg pubkey)
echo "$PRIVP" >"$TMP/p.key"
{
  echo "private_key=$(hexkey "$PRIVW")"
  echo "listen_port=51821"
  echo "public_key=$(hexkey "$PUBP")"
  echo "endpoint=192.168.78.2:51822"
  echo "allowed_ip=10.78.0.2/32"
} >"$TMP/ours.conf"

ip netns exec "$NSW" "$RELAY" "$TUNW" 5555 >"$TMP/relay.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/relay.log" "relay: up" || fail "relay did not start"
ip -n "$NSW" addr add 10.78.0.1/24 dev "$TUNW"

mkfifo "$TMP/cmd"
wine_w "$TMP/win/wintun_harness_windows.exe" "Z:$TMP/ours.conf" <"$TMP/cmd" >"$TMP/ours.log" 2>&1 &
HARNESS_PID=$!
exec 7>"$TMP/cmd"
wait_for "$TMP/ours.log" "harness: up" || fail "our device did not come up under Wine"
start_go

ip netns exec "$NSW" ping -c 3 -i 0.2 -W 10 10.78.0.2 >"$TMP/ping.log" || fail "ping ours -> go"
ip netns exec "$NSP" ping -c 3 -i 0.2 -W 10 10.78.0.1 >>"$TMP/ping.log" || fail "ping go -> ours"
echo "ping both ways: ok"
hs1=$(our_handshake)
[ "${hs1:-0}" -gt 0 ] || fail "our UAPI reports no handshake"
[ "$(go_handshake)" -gt 0 ] || fail "wireguard-go reports no handshake"
echo "handshake: ours $hs1"

transfer "$NSW" "$NSP" 10.78.0.2 5301 ours-to-go
transfer "$NSP" "$NSW" 10.78.0.1 5302 go-to-ours

echo "== wireguard-go restart"
sleep 1.1  # handshake times are in whole seconds
kill "$GO_PID"
wait "$GO_PID" 2>/dev/null || true
GO_PID=
rm -f "/var/run/wireguard/$WGP.sock"
start_go
ip netns exec "$NSP" ping -c 3 -i 0.2 -W 10 10.78.0.1 >>"$TMP/ping.log" ||
  fail "ping go -> ours after restart"
ip netns exec "$NSW" ping -c 3 -i 0.2 -W 10 10.78.0.2 >>"$TMP/ping.log" ||
  fail "ping ours -> go after restart"
hs2=$(our_handshake)
[ "${hs2:-0}" -gt "$hs1" ] || fail "no new handshake after the restart ($hs1, then ${hs2:-none})"
[ "$(go_handshake)" -gt 0 ] || fail "restarted wireguard-go reports no handshake"
echo "new handshake: ours $hs2"
transfer "$NSW" "$NSP" 10.78.0.2 5303 ours-to-go-again

echo "== the peer over IPv6"
# wireguard-go moves to our IPv6 address; our device follows the peer's authenticated packets
# to its IPv6 address and sends there from its dual-stack Winsock socket.
ip -n "$NSW" addr add fd78::1/64 dev "$VW" nodad
ip -n "$NSP" addr add fd78::2/64 dev "$VP" nodad
ip netns exec "$NSP" wg set "$WGP" peer "$PUBW" endpoint "[fd78::1]:51821"
ip netns exec "$NSP" ping -c 3 -i 0.2 -W 10 10.78.0.1 >>"$TMP/ping.log" ||
  fail "ping go -> ours over IPv6"
ip netns exec "$NSW" ping -c 3 -i 0.2 -W 10 10.78.0.2 >>"$TMP/ping.log" ||
  fail "ping ours -> go over IPv6"
our_handshake >/dev/null
ours_ep=$(grep "^endpoint=" "$TMP/ours.log" | tail -1 | cut -d= -f2)
[ "$ours_ep" = "[fd78::2]:51822" ] || fail "our device sends to $ours_ep, want [fd78::2]:51822"
transfer "$NSW" "$NSP" 10.78.0.2 5304 ours-to-go-ipv6
transfer "$NSP" "$NSW" 10.78.0.1 5305 go-to-ours-ipv6
echo "peer over IPv6: $ours_ep"

if grep -q "ERROR: \[wg\]" "$TMP/ours.log"; then fail "our device logged errors"; fi
echo quit >&7
exec 7>&-
wait "$HARNESS_PID" || fail "harness exit status $?"
HARNESS_PID=
grep -q "harness: closed" "$TMP/ours.log" || fail "harness did not close the device"

# The executable's full-tunnel mode on the same stand-in: gateway from Wine's table, adapter,
# device up; Wine lacks the IP Helper functions that write routes and addresses, so the bypass
# route is a warning and the address ends the start, which then undoes itself.
echo "== full-tunnel mode of the executable under Wine"
cp "$WINBUILD/quellmark-core.exe" "$TMP/win/"
printf '%s\n' "[Interface]" "PrivateKey = $PRIVW" "Address = 10.78.0.1/32" "DNS = 1.1.1.1" "" \
  "[Peer]" "PublicKey = $PUBP" "Endpoint = 192.168.78.2:51822" >"$TMP/win/full.conf"
set +e
wine_w "$TMP/win/quellmark-core.exe" run -config full.conf >"$TMP/full.log" 2>"$TMP/full-err.log"
code=$?
set -e
cat "$TMP/full.log" "$TMP/full-err.log"
[ "$code" = 1 ] || fail "full mode exit status $code, want 1"
missing="[A-Za-z0-9]+ is not available on this system"
grep -Eqx "\[core\] warning: could not add endpoint bypass route: $missing" "$TMP/full.log" ||
  fail "no bypass route warning naming the missing function"
grep -Eqx "\[FATAL\] set adapter IP: $missing" "$TMP/full-err.log" ||
  fail "no set adapter IP failure naming the missing function"
if grep -q "TUNNEL_" "$TMP/full.log"; then fail "a status word was printed"; fi
echo "PASS"
