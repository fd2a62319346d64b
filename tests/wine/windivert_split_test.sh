#!/usr/bin/env bash
# Split mode of quellmark-core.exe end to end under Wine: the exe runs in the client namespace of
# tests/netns/splittopo.sh with the test stand-in of WinDivert.dll beside it; the stand-in relays
# every handle to tests/tools/divert_relay, which captures, re-injects and injects the
# namespace's real packets on a netfilter queue. The exe's WireGuard device talks to
# wireguard-go in the gateway namespace over Winsock. Wine reports the owner of a Linux program's
# connection as process 0, which the block-list rule tunnels and the allow-list rule keeps direct;
# a UDP socket of a Windows program under Wine has its real process, so udpask_windows.exe run as
# listed.exe goes through the tunnel and the same program as unlisted.exe goes direct. With
# BlockIPv6 the block-list run refuses curl's IPv6 (a tunnelled program there) through the exe's
# own IPv6 handle and an injected reset. With an IPv6 address in the configuration (the gateway
# carrying IPv6 as splittopo_carry6 sets it up) a block-list run sends curl's IPv6 and the IPv6 UDP
# of listed.exe through the tunnel, keeps unique-local IPv6 direct and sends the IPv6 UDP of
# unlisted.exe, the program it names, direct.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
BUILD=${QM_BUILD_DIR:?the Windows build tree}
SRC=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
LBUILD=${QM_LINUX_BUILD_DIR:-$SRC/build}
EXE=$BUILD/quellmark-core.exe
DLL=$BUILD/standin/WinDivert.dll
ASK=$BUILD/tests/udpask_windows.exe
RELAY=$LBUILD/tests/divert_relay
for f in "$EXE" "$DLL" "$ASK" "$RELAY" /usr/lib/wine/wine64; do
  [ -f "$f" ] || { echo "skipped: $f missing"; exit 77; }
done
for tool in wireguard-go wg dnsmasq curl iptables ip6tables getent; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done

QM_BIN=$EXE
# shellcheck source=../netns/lib.sh
source "$SRC/tests/netns/lib.sh"
splittopo_up
splittopo_ipv6

# The Wine prefix of this namespace: a hard-linked copy of the project's prefix, with a
# wineserver of its own started inside the namespace (Wine mirrors the routes of the namespace
# its wineserver runs in).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
timeout 300 "$SRC/scripts/wine.sh" cmd /c exit 0 </dev/null >/dev/null 2>&1 ||
  fail "the project's Wine prefix cannot be made"
TEMPLATE=/var/cache/quellmark/wine
[ -n "${QM_WINEPREFIX:-}" ] && TEMPLATE=$QM_WINEPREFIX
[ -d "$TEMPLATE" ] || fail "no Wine prefix at $TEMPLATE"
PFX=$TMP/wineprefix
cp -al "$TEMPLATE" "$PFX"
# The registry files as copies of their own: the namespace's wineserver saves the registry in
# place, which through hard links would change the project's prefix.
for f in system.reg user.reg userdef.reg; do cp --remove-destination "$TEMPLATE/$f" "$PFX/$f"; done
stop_wineserver() {
  WINEPREFIX=$PFX timeout 30 /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap 'stop_wineserver; splittopo_down' EXIT
timeout 30 ip netns exec "$CLI" env WINEPREFIX="$PFX" /usr/lib/wine/wineserver -p 60 </dev/null \
  >/dev/null 2>&1

mkdir -p "$TMP/win"
cp "$EXE" "$DLL" "$TMP/win/"
cp "$ASK" "$TMP/win/listed.exe"
cp "$ASK" "$TMP/win/unlisted.exe"

# A UDP server on the web side that answers every datagram with the address it came from.
ip netns exec "$WEB" "$PY" -u -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("203.0.113.11", 7777))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    s.sendto(a[0].encode(), a)
' >"$TMP/udpecho.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$TMP/udpecho.log" && break; sleep 0.1; done
grep -q ready "$TMP/udpecho.log" || fail "UDP answering server did not start"
# ask <program> [<address> <port>]: what the UDP server (by default the IPv4 one above, which
# answers with the address it saw) answered to the program's datagram "from <program>".
ask() {
  ip netns exec "$CLI" env WINEPREFIX="$PFX" timeout 60 /usr/lib/wine/wine64 "$TMP/win/$1" \
    "${2:-203.0.113.11}" "${3:-7777}" "from $1" </dev/null 2>>"$TMP/ask.err" | tr -d '\r'
}

# The helper on the client namespace's loopback.
PORT=47911
ip netns exec "$CLI" "$RELAY" "$PORT" >"$TMP/relay.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$TMP/relay.log" && break; sleep 0.1; done
grep -q ready "$TMP/relay.log" || fail "relay did not start"

WINE_ENGINE=
start_wine_engine() { # <config name> <output file>
  ip netns exec "$CLI" env WINEPREFIX="$PFX" QM_WINDIVERT_RELAY="$PORT" QUELLMARK_DEBUG=1 \
    timeout -s INT 600 /usr/lib/wine/wine64 "$TMP/win/quellmark-core.exe" run -config "$1" \
    </dev/null >"$2" 2>&1 &
  WINE_ENGINE=$!
  PIDS+=("$WINE_ENGINE")
  for _ in $(seq 600); do
    grep -q "TUNNEL_UP" "$2" 2>/dev/null && break
    kill -0 "$WINE_ENGINE" 2>/dev/null || fail "engine ended at start"
    sleep 0.1
  done
  grep -q "TUNNEL_UP" "$2" || fail "no handshake within 60 s"
  echo "ok: $1: TUNNEL_UP"
}
stop_wine_engine() { # <output file>
  # timeout passes SIGINT on to Wine, which hands it to the exe as a console interrupt.
  kill -INT "$WINE_ENGINE"
  local rc=0
  for _ in $(seq 300); do kill -0 "$WINE_ENGINE" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$WINE_ENGINE" 2>/dev/null && fail "engine still running 30 s after SIGINT"
  wait "$WINE_ENGINE" || rc=$?
  [ "$rc" = 0 ] || fail "engine exit status $rc after SIGINT"
  grep -q "^\[core\] shutdown requested" "$1" || fail "no shutdown line"
  echo "ok: SIGINT: shutdown requested, status 0"
  local left=1
  for _ in $(seq 50); do
    left=$( (ip netns exec "$CLI" iptables -w -t mangle -S; ip netns exec "$CLI" ip6tables -w -t mangle -S) |
      grep -c quellmark || true)
    [ "$left" = 0 ] && ! ip -n "$CLI" -o link show | grep -q quellmark && break
    sleep 0.1
  done
  [ "$left" = 0 ] || fail "capture rules left behind after the exe ended"
  ip -n "$CLI" -o link show | grep -q quellmark && fail "inject device left behind"
  echo "ok: no capture rule or inject device left behind"
}

# --- block-list: every owner is process 0 under Wine, and so tunnelled; BlockIPv6 on ----------
[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?wine-before' | cut -d' ' -f1)" = 200 ] ||
  fail "no IPv6 path before the run"
write_config "$TMP/win/block.conf" "DisallowedApps = othercurl.exe"
sed -i 's/^MTU = 1420$/MTU = 1420\nBlockIPv6 = true/' "$TMP/win/block.conf"
start_wine_engine block.conf "$TMP/engine-block.out"
grep -q "block-ipv6=on" "$TMP/engine-block.out" || fail "the config line does not show BlockIPv6"
grep -q "not enforced" "$TMP/engine-block.out" && fail "BlockIPv6 said it is not enforced"
fetch curl http://203.0.113.10/wine-block
expect_from "$TMP/web.log" /wine-block 203.0.113.1 "block-list: curl goes through the tunnel"
# The exe's IPv6 filter, compiled by the relay's netfilter back-end into ip6tables rules.
ip netns exec "$CLI" ip6tables -w -t mangle -S |
  grep -q -- "--dst-range ::-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" ||
  fail "no IPv6 capture below fc00:: while BlockIPv6 is on"
read -r code secs <<<"$(get6 curl 'http://[2001:db8:113::10]:8086/?wine-blocked')"
[ "$code" = 000 ] || fail "BlockIPv6: curl's IPv6 request got HTTP $code"
awk -v s="$secs" 'BEGIN {exit !(s < 1.0)}' || fail "BlockIPv6: the IPv6 connection attempt took $secs s"
sleep 0.5
[ -z "$(seen6 wine-blocked)" ] || fail "BlockIPv6: the web host saw curl's IPv6 request"
grep -q "^\[dbg\] BLOCK6 TCP \[2001:db8:113::10\]:8086 from local port" "$TMP/engine-block.out" ||
  fail "BlockIPv6: no debug line for the refused connection"
echo "ok: BlockIPv6: a tunnelled program's IPv6 TCP is reset by the exe after $secs s and never arrives"
[ "$(get6 curl 'http://[fd00:91::1]:8087/?wine-ula' | cut -d' ' -f1)" = 200 ] ||
  fail "BlockIPv6: unique-local IPv6 failed"
echo "ok: BlockIPv6: unique-local IPv6 stays direct"
# Echo requests are captured too, but the Windows back-end cannot tell a ping's program: it goes
# on, so the pings of programs that are not tunnelled keep working.
ip netns exec "$CLI" ip6tables -w -t mangle -S | grep -q -- "-p ipv6-icmp -m icmp6 --icmpv6-type 128" ||
  fail "BlockIPv6: no capture of ICMPv6 echo requests"
ip netns exec "$CLI" ping -6 -n -c 1 -W 2 2001:db8:113::10 >"$TMP/wine-ping.out" 2>&1 ||
  fail "BlockIPv6: a ping failed: $(cat "$TMP/wine-ping.out")"
echo "ok: BlockIPv6: echo requests are captured and, their program unknown, go on"
stop_wine_engine "$TMP/engine-block.out"

# --- allow-list: a site range through the tunnel, the rest direct; DNS and a listed domain ---
write_config "$TMP/win/allow.conf" "AllowedApps = listed.exe" "AllowedCIDRs = 203.0.113.20/32" \
  "AllowedDomains = other.test"
start_wine_engine allow.conf "$TMP/engine-allow.out"
grep -q "IPv6 DNS guard unavailable" "$TMP/engine-allow.out" && fail "the IPv6 DNS guard did not open"
fetch curl http://203.0.113.11/wine-direct
expect_from "$TMP/web.log" /wine-direct 10.91.1.2 "allow-list: an address outside the range goes direct"
fetch curl http://203.0.113.20/wine-range
expect_from "$TMP/web.log" /wine-range 203.0.113.1 "allow-list: the listed range goes through the tunnel"
timeout 20 ip netns exec "$CLI" getent hosts other.test >"$TMP/getent.out" ||
  fail "name lookup through the tunnel failed"
grep -q "query\[A\] other.test from 203.0.113.1" "$TMP/dns.log" ||
  fail "DNS query did not come through the tunnel"
echo "ok: DNS goes through the tunnel to the resolver ($(cat "$TMP/getent.out"))"
fetch curl http://other.test/wine-domain
expect_from "$TMP/web.log" /wine-domain 203.0.113.1 "allow-list: a listed domain learned from DNS goes through the tunnel"
# A listed Windows program: its socket's owner, found in the UDP owner table, is a process named
# listed.exe. An unlisted copy of the same program goes direct.
got=$(ask listed.exe)
[ "$got" = 203.0.113.1 ] || fail "allow-list: listed.exe's datagrams came from $got, want 203.0.113.1"
echo "ok: allow-list: a listed Windows program's UDP goes through the tunnel"
got=$(ask unlisted.exe)
[ "$got" = 10.91.1.2 ] || fail "allow-list: unlisted.exe's datagrams came from $got, want 10.91.1.2"
echo "ok: allow-list: the same program under an unlisted name goes direct"
stop_wine_engine "$TMP/engine-allow.out"

# --- dual stack: an IPv6 address in the configuration, a block-list naming unlisted.exe ---------
splittopo_carry6
write_config "$TMP/win/dual.conf" "DisallowedApps = unlisted.exe"
sed -i 's|^Address = 10.66.0.2/32$|Address = 10.66.0.2/32, 2001:db8:66::2/128|' "$TMP/win/dual.conf"
start_wine_engine dual.conf "$TMP/engine-dual.out"
grep -q "^\[core\] config loaded: .* ipv6=2001:db8:66::2" "$TMP/engine-dual.out" ||
  fail "the config line does not show the IPv6 tunnel address"
[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?wine-dual' | cut -d' ' -f1)" = 200 ] ||
  fail "dual stack: curl's IPv6 request failed"
[ "$(seen6 wine-dual)" = 2001:db8:113::1 ] ||
  fail "dual stack: curl's IPv6 request came from '$(seen6 wine-dual)', want the gateway"
echo "ok: dual stack: curl's IPv6 TCP (process 0, not on the block-list) goes through the tunnel"
[ "$(get6 curl 'http://[fd00:91::1]:8087/?wine-dual-ula' | cut -d' ' -f1)" = 200 ] ||
  fail "dual stack: unique-local IPv6 failed"
got=$(grep -F "GET /?wine-dual-ula " "$TMP/lan6.log" | head -n1 | cut -d' ' -f1 || true)
[ "$got" = fd00:91::2 ] || fail "dual stack: the unique-local request came from '$got'"
echo "ok: dual stack: unique-local IPv6 stays direct"
# The same Windows program over IPv6: its socket's owner comes from the IPv6 UDP owner table.
# The server of splittopo_carry6 answers "<bytes> <sender address>" to "from <program>".
got=$(ask listed.exe 2001:db8:113::10 9998)
[ "$got" = "15 2001:db8:113::1" ] ||
  fail "dual stack: listed.exe's IPv6 datagram: '$got', want '15 2001:db8:113::1'"
echo "ok: dual stack: a Windows program not on the block-list sends IPv6 UDP through the tunnel"
got=$(ask unlisted.exe 2001:db8:113::10 9998)
[ "$got" = "17 2001:db8:91::2" ] ||
  fail "dual stack: unlisted.exe's IPv6 datagram: '$got', want '17 2001:db8:91::2'"
echo "ok: dual stack: the same program as unlisted.exe sends IPv6 UDP directly"
fetch curl http://203.0.113.10/wine-dual4
expect_from "$TMP/web.log" /wine-dual4 203.0.113.1 \
  "dual stack: curl's IPv4 still goes through the tunnel"
stop_wine_engine "$TMP/engine-dual.out"

echo PASS
