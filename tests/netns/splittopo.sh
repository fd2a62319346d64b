# shellcheck shell=bash
# The split-mode topology, part of the namespace-test library (lib.sh sources it; source lib.sh).
# Used by the split-mode namespace tests, the Wine split test, bench/split.sh, bench/storm.sh and
# scripts/demo.sh. splittopo_up builds three namespaces and installs a cleanup trap:
#
#   client  10.91.1.2 ──veth── 10.91.1.1  gateway  203.0.113.1 ──veth── 203.0.113.10/.11/.20 web
#                               wireguard-go 10.66.0.1              203.0.113.53 dnsmasq
#
# Traffic through the tunnel leaves the gateway with the NAT address 203.0.113.1; direct traffic
# arrives with the client's own address 10.91.1.2. The client's resolver (10.91.1.53) answers
# nothing: DNS only works when the engine sends queries through the tunnel to 203.0.113.53.
# Programs for the client are copied into $TMP under the names the configurations list.
# A test calls splittopo_test_start first (skipped, exit 77, without root or a tool the topology
# needs; the binary of its build directory); a script that runs another binary sets QM_BIN.

splittopo_test_start() {
  netns_test_start wireguard-go wg dnsmasq curl iptables ip6tables
}

splittopo_down() {
  set +e
  stop_pids "${PIDS[@]}"
  ip netns del "$CLI" 2>/dev/null
  ip netns del "$GW" 2>/dev/null
  ip netns del "$WEB" 2>/dev/null
  [ -z "${LAN:-}" ] || ip netns del "$LAN" 2>/dev/null
  rm -rf "/etc/netns/$CLI" "$TMP"
}

splittopo_up() {
  local ns a _
  PY=$(command -v python3)
  ID=$$
  CLI=qmnf-cli-$ID
  GW=qmnf-gw-$ID
  WEB=qmnf-web-$ID
  WGIF=qmnfwg$ID
  TMP=$(mktemp -d /tmp/qmnf-e2e.XXXXXX)
  chmod 755 "$TMP"
  PIDS=()
  trap splittopo_down EXIT
  FAIL_FILES=("$TMP/engine*.out" "$TMP/web.log" "$TMP/dns.log")

  ip netns add "$CLI"
  ip netns add "$GW"
  ip netns add "$WEB"
  ip link add "qmnfc$ID" type veth peer name "qmnfg$ID"
  ip link set "qmnfc$ID" netns "$CLI"
  ip link set "qmnfg$ID" netns "$GW"
  ip link add "qmnfw$ID" type veth peer name "qmnfx$ID"
  ip link set "qmnfw$ID" netns "$WEB"
  ip link set "qmnfx$ID" netns "$GW"
  for ns in "$CLI" "$GW" "$WEB"; do ip -n "$ns" link set lo up; done
  ip -n "$CLI" addr add 10.91.1.2/24 dev "qmnfc$ID"
  ip -n "$CLI" link set "qmnfc$ID" up
  ip -n "$CLI" route add default via 10.91.1.1
  ip -n "$GW" addr add 10.91.1.1/24 dev "qmnfg$ID"
  ip -n "$GW" addr add 203.0.113.1/24 dev "qmnfx$ID"
  ip -n "$GW" link set "qmnfg$ID" up
  ip -n "$GW" link set "qmnfx$ID" up
  ip netns exec "$GW" sysctl -qw net.ipv4.ip_forward=1
  for a in 203.0.113.10 203.0.113.11 203.0.113.20 203.0.113.53; do
    ip -n "$WEB" addr add "$a/24" dev "qmnfw$ID"
  done
  ip -n "$WEB" link set "qmnfw$ID" up
  ip -n "$WEB" route add default via 203.0.113.1

  # The gateway's WireGuard peer, with NAT for what comes out of the tunnel.
  umask 077
  wg genkey >"$TMP/gw.key"
  wg genkey >"$TMP/cli.key"
  umask 022
  GWPUB=$(wg pubkey <"$TMP/gw.key")
  CLIPUB=$(wg pubkey <"$TMP/cli.key")
  start_wireguard_go "$GW" "$WGIF" "$TMP/wg.log" || true  # wg set below says when it did not
  PIDS+=("$GO_PID")
  ip netns exec "$GW" wg set "$WGIF" listen-port 51820 private-key "$TMP/gw.key" \
    peer "$CLIPUB" allowed-ips 10.66.0.2/32
  ip -n "$GW" addr add 10.66.0.1/24 dev "$WGIF"
  ip -n "$GW" link set "$WGIF" mtu 1420 up
  ip netns exec "$GW" iptables -w -t nat -A POSTROUTING -s 10.66.0.0/24 -o "qmnfx$ID" -j MASQUERADE

  # Web servers log who asked for what; dnsmasq logs who asked.
  mkdir -p "$TMP/www"
  (cd "$TMP/www" && exec ip netns exec "$WEB" "$PY" -u -m http.server 80 >"$TMP/web.log" 2>&1) &
  PIDS+=($!)
  (cd "$TMP/www" && exec ip netns exec "$GW" "$PY" -u -m http.server 8080 --bind 10.91.1.1 \
    >"$TMP/gwweb.log" 2>&1) &
  PIDS+=($!)
  start_dnsmasq "$WEB" 203.0.113.53 "$TMP/dns.log" \
    --address=/site.test/203.0.113.20 --address=/other.test/203.0.113.10 \
    --address=/site6.test/2001:db8:113::10
  PIDS+=("$DNS_PID")

  # The client asks a resolver that does not exist; only the engine's redirection answers.
  mkdir -p "/etc/netns/$CLI"
  echo "nameserver 10.91.1.53" >"/etc/netns/$CLI/resolv.conf"
  cp "$(command -v curl)" "$TMP/othercurl"
  cp "$(command -v curl)" "$TMP/curl"

  for _ in $(seq 50); do
    grep -q "Serving HTTP" "$TMP/web.log" 2>/dev/null && grep -q "Serving HTTP" "$TMP/gwweb.log" \
      2>/dev/null && break
    sleep 0.1
  done
}

# --- helpers -------------------------------------------------------------------------------
# fetch <program> <url>: an HTTP GET from the client namespace.
fetch() {
  ip netns exec "$CLI" "$TMP/$1" -s -m 10 -o /dev/null "$2" || true
}
# who <log> <path>: the client address the server saw for that path.
who() {
  local a
  for _ in $(seq 30); do
    a=$(grep "GET $2 " "$1" | head -n1 | cut -d' ' -f1)
    [ -n "$a" ] && { echo "$a"; return; }
    sleep 0.1
  done
  echo none
}
# through_tunnel_again <tries> [<deadline, in $SECONDS>]: after the peer moved, fetches
# /after-move-<i> with othercurl until the web server sees one from the tunnel's address (or the
# tries or the deadline run out); prints the try that got through, nothing when none did.
through_tunnel_again() {
  local i
  for i in $(seq "$1"); do
    fetch othercurl "http://203.0.113.10/after-move-$i"
    if [ "$(who "$TMP/web.log" "/after-move-$i")" = 203.0.113.1 ]; then
      echo "$i"
      return
    fi
    [ -z "${2:-}" ] || [ "$SECONDS" -lt "$2" ] || return 0
  done
}
expect_from() {  # <log> <path> <address> <what>
  local got
  got=$(who "$1" "$2")
  [ "$got" = "$3" ] || fail "$4: $2 came from $got, want $3"
  echo "ok: $4"
}
write_config() {  # <file> <peer lines...>
  local f=$1
  shift
  {
    echo "[Interface]"
    echo "PrivateKey = $(cat "$TMP/cli.key")"
    echo "Address = 10.66.0.2/32"
    echo "DNS = 203.0.113.53"
    echo "MTU = 1420"
    echo "[Peer]"
    echo "PublicKey = $GWPUB"
    echo "Endpoint = 10.91.1.1:51820"
    echo "PersistentKeepalive = 25"
    for line in "$@"; do echo "$line"; done
  } >"$f"
  chmod 644 "$f"
}
# start_engine <config> <output file>: the engine in the client namespace (standard output and
# error to the file, its pid in ENGINE_PID); waits until it has started (TUNNEL_DOWN).
start_engine() {
  engine_start "$CLI" "$1" "$2" "$2"
  PIDS+=("$ENGINE_PID")
  engine_wait TUNNEL_DOWN "$2" 10 && return 0
  if ! kill -0 "$ENGINE_PID" 2>/dev/null; then
    # A build without the split runner cannot run any of this.
    if grep -q "split-tunnel mode is not available yet" "$2"; then
      echo "skipped: this build has no split-tunnel runner"
      exit 77
    fi
    fail "engine ended at start"
  fi
  fail "engine did not start"
}
stop_engine() {  # <output file>
  kill -TERM "$ENGINE_PID"
  local rc=0
  wait "$ENGINE_PID" || rc=$?
  [ "$rc" = 0 ] || fail "engine exit status $rc after SIGTERM"
  echo "ok: SIGTERM ends the run with status 0"
  local left
  left=$( (ip netns exec "$CLI" iptables -w -t mangle -S; ip netns exec "$CLI" ip6tables -w -t mangle -S) |
    grep -c quellmark || true)
  [ "$left" = 0 ] || fail "rules left behind after SIGTERM"
  ip -n "$CLI" -o link show | grep -q quellmark && fail "inject device left behind"
  echo "ok: no rule or device left behind"
}

# splittopo_ipv6: IPv6 on both links, for the BlockIPv6 tests: the client's LAN 2001:db8:91::/64
# (and the unique-local fd00:91::/64) with the gateway as its router, the web host behind it on
# 2001:db8:113::/64, no IPv6 through the tunnel. Web servers over IPv6: the web host on
# [2001:db8:113::10]:8086 (log $TMP/web6.log), the gateway on port 8087 of every address (its
# link-local one in gw_ll).
splittopo_ipv6() {
  ip -n "$CLI" addr add 2001:db8:91::2/64 dev "qmnfc$ID" nodad
  ip -n "$CLI" addr add fd00:91::2/64 dev "qmnfc$ID" nodad
  ip -n "$GW" addr add 2001:db8:91::1/64 dev "qmnfg$ID" nodad
  ip -n "$GW" addr add fd00:91::1/64 dev "qmnfg$ID" nodad
  ip -n "$GW" addr add 2001:db8:113::1/64 dev "qmnfx$ID" nodad
  ip -n "$WEB" addr add 2001:db8:113::10/64 dev "qmnfw$ID" nodad
  ip -n "$CLI" -6 route add default via 2001:db8:91::1
  ip -n "$WEB" -6 route add default via 2001:db8:113::1
  ip netns exec "$GW" sysctl -qw net.ipv6.conf.all.forwarding=1
  gw_ll=
  for _ in $(seq 50); do
    gw_ll=$(ip -n "$GW" -6 -o addr show dev "qmnfg$ID" scope link | awk '{print $4}' | cut -d/ -f1)
    [ -n "$gw_ll" ] && break
    sleep 0.1
  done
  [ -n "$gw_ll" ] || fail "the gateway has no link-local address"
  (cd "$TMP/www" && exec ip netns exec "$WEB" "$PY" -u -m http.server 8086 \
    --bind 2001:db8:113::10 >"$TMP/web6.log" 2>&1) &
  PIDS+=($!)
  (cd "$TMP/www" && exec ip netns exec "$GW" "$PY" -u -m http.server 8087 --bind :: \
    >"$TMP/lan6.log" 2>&1) &
  PIDS+=($!)
  for _ in $(seq 50); do
    ip netns exec "$WEB" ss -ltn | grep -q '2001:db8:113::10\]:8086' &&
      ip netns exec "$GW" ss -ltn | grep -q ':8087' && break
    sleep 0.1
  done
}
# splittopo_lan6: after splittopo_ipv6, a host on the client's LAN beside the gateway: namespace
# $LAN with 2001:db8:91::5/64 on a macvlan of the gateway's end of the client's link, so the
# client reaches it on-link; an HTTP server on [2001:db8:91::5]:8088 (log $TMP/lanhost6.log).
splittopo_lan6() {
  LAN=qmnf-lan-$ID
  ip netns add "$LAN"
  ip -n "$GW" link add "qmnfl$ID" link "qmnfg$ID" type macvlan mode bridge
  ip -n "$GW" link set "qmnfl$ID" netns "$LAN"
  ip -n "$LAN" link set lo up
  ip -n "$LAN" addr add 2001:db8:91::5/64 dev "qmnfl$ID" nodad
  ip -n "$LAN" link set "qmnfl$ID" up
  (cd "$TMP/www" && exec ip netns exec "$LAN" "$PY" -u -m http.server 8088 \
    --bind 2001:db8:91::5 >"$TMP/lanhost6.log" 2>&1) &
  PIDS+=($!)
  for _ in $(seq 50); do
    ip netns exec "$LAN" ss -ltn | grep -q '2001:db8:91::5\]:8088' && break
    sleep 0.1
  done
}
# splittopo_lan6_second: after splittopo_lan6, a second global prefix on the client's LAN, as when
# the machine joins another network: the LAN host takes 2001:db8:92::5/64 and serves HTTP there on
# port 8089 (log $TMP/lanhost6b.log); then the client takes 2001:db8:92::2/64, which gives it the
# on-link route the engine is to see.
splittopo_lan6_second() {
  ip -n "$LAN" addr add 2001:db8:92::5/64 dev "qmnfl$ID" nodad
  (cd "$TMP/www" && exec ip netns exec "$LAN" "$PY" -u -m http.server 8089 \
    --bind 2001:db8:92::5 >"$TMP/lanhost6b.log" 2>&1) &
  PIDS+=($!)
  for _ in $(seq 50); do
    ip netns exec "$LAN" ss -ltn | grep -q '2001:db8:92::5\]:8089' && break
    sleep 0.1
  done
  ip -n "$CLI" addr add 2001:db8:92::2/64 dev "qmnfc$ID" nodad
}
# get6 <program> <url>: an HTTP GET over IPv6 from the client namespace; prints the HTTP status
# (000 when it failed) and the seconds it took.
get6() {
  ip netns exec "$CLI" "$TMP/$1" -6 -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' "$2" ||
    true
}
# seen6 <mark>: the address the IPv6 web host saw for /?<mark>, or nothing.
seen6() {
  grep -F "GET /?$1 " "$TMP/web6.log" | head -n1 | cut -d' ' -f1 || true
}
# splittopo_carry6: after splittopo_ipv6, IPv6 through the tunnel: the gateway's wireguard-go
# takes 2001:db8:66::2 from the client as well, has 2001:db8:66::1 on its tunnel interface and
# masquerades what leaves the tunnel towards the web host (which then sees 2001:db8:113::1). The
# web host answers UDP on [2001:db8:113::10]:9998 with "<bytes> <sender address>"; programs ask it
# with "$TMP/udp6ask" (udpask6 <program> <bytes>: the answer, or "timeout").
splittopo_carry6() {
  ip netns exec "$GW" wg set "$WGIF" peer "$CLIPUB" allowed-ips 10.66.0.2/32,2001:db8:66::2/128
  ip -n "$GW" addr add 2001:db8:66::1/64 dev "$WGIF" nodad
  ip netns exec "$GW" ip6tables -w -t nat -A POSTROUTING -s 2001:db8:66::/64 -o "qmnfx$ID" \
    -j MASQUERADE
  cat >"$TMP/udpecho6.py" <<'PYEOF'
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("2001:db8:113::10", 9998))
while True:
    data, addr = s.recvfrom(65535)
    s.sendto(("%d %s" % (len(data), addr[0])).encode(), addr)
PYEOF
  ip netns exec "$WEB" "$PY" -u "$TMP/udpecho6.py" >"$TMP/udpecho6.log" 2>&1 &
  PIDS+=($!)
  # One datagram of the given size, sent again after each second without an answer (at most
  # four times): a datagram the way cannot carry whole is lost, as UDP may be.
  cat >"$TMP/udpask6.py" <<'PYEOF'
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.connect(("2001:db8:113::10", 9998))
s.settimeout(1)
r = "timeout"
for _ in range(4):
    try:
        s.send(b"x" * int(sys.argv[1]))
        r = s.recv(200).decode()
        break
    except socket.timeout:
        pass
    except OSError as e:
        r = "error " + str(e.errno)
print(r)
PYEOF
  cp "$(readlink -f /usr/bin/python3)" "$TMP/udp6"
  cp "$(readlink -f /usr/bin/python3)" "$TMP/otherudp6"
  for _ in $(seq 50); do
    ip netns exec "$WEB" ss -lun | grep -q '2001:db8:113::10\]:9998' && break
    sleep 0.1
  done
}
# udpask6 <program> <bytes>: what the web host answered to a datagram of that size.
udpask6() {
  ip netns exec "$CLI" "$TMP/$1" "$TMP/udpask6.py" "$2" || true
}
