#!/usr/bin/env bash
# The kill switch in full-tunnel mode with a dual-stack configuration, end to end
# (tests/netns/fullnet.sh with fullnet_ipv6): with the switch on and the IPv6 endpoint, the device
# reaches its peer (its own datagrams pass) and IPv6 and IPv4 both go through the tunnel; a
# program bound to the physical interface (SO_BINDTODEVICE) is refused at once in both families
# and nothing of it arrives; an IPv6 host on the LAN and the IPv6 DisallowedIPs address are
# reached directly; an IPv6 prefix that appears on the LAN during the run becomes reachable once
# the switch is set again. After stop nothing of the switch or the tunnel is left.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip6tables ip

fullnet_up "kd$$"
fullnet_ipv6
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err" "$FN_DIR/web6.log" "$FN_DIR/kill6.conf")
FAIL_COMMANDS=("ip -n $FN_C -6 route" "ip netns exec $FN_C ip6tables -w -S"
    "ip netns exec $FN_C iptables -w -S")
sed 's/^MTU = \(.*\)$/MTU = \1\nKillSwitch = on/' "$FN_DIR/client6.conf" >"$FN_DIR/kill6.conf"
hello="hello from the web host"

# A service on the LAN host (the gateway, on the client's link), over IPv6.
mkdir -p "$FN_DIR/lan"
echo "hello from the LAN" >"$FN_DIR/lan/index.html"
ip netns exec "$FN_G" python3 -m http.server 8081 --bind :: --directory "$FN_DIR/lan" \
    >"$FN_DIR/lan.log" 2>&1 &
FN_PIDS+=($!)
for _ in $(seq 1 50); do
    ip netns exec "$FN_G" bash -c 'exec 3<>/dev/tcp/2001:db8:1::1/8081' 2>/dev/null && break
    sleep 0.1
done

# A stand-in resolvectl on PATH: the configuration names DNS servers.
mkdir -p "$FN_DIR/bin"
printf '#!/bin/sh\nexit 0\n' >"$FN_DIR/bin/resolvectl"
chmod 755 "$FN_DIR/bin/resolvectl"

cat >"$FN_DIR/probe.py" <<'EOF'
# probe.py <device> <address> <port> <marker>: an HTTP GET of /?<marker> from a TCP socket bound
# to the device (SO_BINDTODEVICE), of the address's family; prints the first response line, or
# "error <errno name> <ms>" when the system refuses (the time taken in milliseconds).
import errno, socket, sys, time
dev, addr, port, marker = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
t0 = time.monotonic()
try:
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    s.settimeout(4)
    s.connect((addr, port))
    s.sendall(("GET /?%s HTTP/1.0\r\nHost: x\r\n\r\n" % marker).encode())
    print(s.makefile("rb").readline().decode().strip())
except OSError as e:
    print("error %s %d" % (errno.errorcode.get(e.errno, "timeout"), (time.monotonic() - t0) * 1000))
EOF
probe() {  # <device> <address> <port> <marker>: the probe from the client namespace
    ip netns exec "$FN_C" python3 "$FN_DIR/probe.py" "$@"
}
refused() {  # <what> <device> <address> <port> <marker>: the probe is refused at once
    local what=$1 r
    shift
    r=$(probe "$@")
    case $r in "error ECONNREFUSED "*) ;; *) fail "$what: the bound program got: $r" ;; esac
    [ "${r##* }" -lt 1000 ] || fail "$what: the refusal took ${r##* } ms, want it at once"
}
reached() {  # <what> <device> <address> <port> <marker>: the probe gets the page
    local what=$1 r
    shift
    r=$(probe "$@")
    case $r in "HTTP/1.0 200"*) ;; *) fail "$what: the bound program got: $r" ;; esac
}
start() {  # <config>
    engine_up "$FN_C" "$1" "$FN_DIR/out" "$FN_DIR/err" \
        PATH="$FN_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin"
}
stop() {
    kill -TERM "$ENGINE_PID"
    wait "$ENGINE_PID" || fail "exit status $? after SIGTERM"
    ENGINE_PID=
}
chains() {  # the engine's chains in both families
    (ip netns exec "$FN_C" iptables -w -S; ip netns exec "$FN_C" ip6tables -w -S) |
        grep -- '^-N quellmark-' || true
}
left() {  # the engine's routes of both families, and IPv6 block routes
    local f
    for f in 4 6; do ip -n "$FN_C" "-$f" route show proto 242; done
    ip -n "$FN_C" -6 route show proto 241
}

# Without the engine a bound program reaches the web host over IPv6 directly.
reached "before the run" qmlfc0 2001:db8:2::2 8086 before-bound
[ "$(fullnet_seen6 before-bound)" = 2001:db8:1::2 ] || fail "the bound request did not arrive directly"
echo "ok: before the run the bound program reaches the web host over IPv6"

start "$FN_DIR/kill6.conf"
grep -q 'warning' "$FN_DIR/out" && fail "a warning: $(grep warning "$FN_DIR/out")"
[ "$(chains | wc -l)" = 2 ] || fail "want one chain per family, have: $(chains)"
[ "$(fullnet_get6 2001:db8:2::2 kill-tunnel6)" = "$hello" ] || fail "no IPv6 path through the tunnel"
[ "$(fullnet_seen6 kill-tunnel6)" = 2001:db8:2::1 ] ||
    fail "tunnelled IPv6 came from $(fullnet_seen6 kill-tunnel6)"
[ "$(fullnet_get 10.201.2.2 kill-tunnel4)" = "$hello" ] || fail "no IPv4 path through the tunnel"
[ "$(fullnet_seen kill-tunnel4)" = 10.201.2.1 ] ||
    fail "tunnelled IPv4 came from $(fullnet_seen kill-tunnel4)"
echo "ok: with the switch the IPv6 endpoint works, curl -6 and IPv4 go through the tunnel"

refused "IPv6" qmlfc0 2001:db8:2::2 8086 kill-bound6
refused "IPv4" qmlfc0 10.201.2.2 8080 kill-bound4
[ -z "$(fullnet_seen6 kill-bound6)" ] || fail "the bound IPv6 request reached the web host"
[ -z "$(fullnet_seen kill-bound4)" ] || fail "the bound IPv4 request reached the web host"
echo "ok: the bound program is refused at once in both families and nothing arrives"

reached "the LAN's IPv6 host" qmlfc0 2001:db8:1::1 8081 lan6
[ "$(fullnet_get6 2001:db8:2::3 kill-disallowed6)" = "$hello" ] ||
    fail "the IPv6 DisallowedIPs address is not reachable"
[ "$(fullnet_seen6 kill-disallowed6)" = 2001:db8:1::2 ] ||
    fail "the IPv6 DisallowedIPs request came from $(fullnet_seen6 kill-disallowed6)"
echo "ok: the LAN's IPv6 host and the IPv6 DisallowedIPs address are reached directly"

# A second IPv6 prefix on the LAN (an IPv6 change only): once the switch is set again its host
# is reachable, and what lies beyond the LAN still is not.
refused "the new prefix before it is on-link" qmlfc0 2001:db8:5::1 8081 lan6b-before
ip -n "$FN_G" addr add 2001:db8:5::1/64 dev qmlfg0 nodad
ip -n "$FN_C" addr add 2001:db8:5::2/64 dev qmlfc0 nodad
# The new chains are made in both families before the old ones go: wait for the end of it.
for _ in $(seq 1 50); do
    [ "$(chains | grep -c -- '-kill1$')/$(chains | wc -l)" = 2/2 ] && break
    sleep 0.1
done
[ "$(chains | grep -c -- '-kill1$')" = 2 ] || fail "the kill switch was not set again: $(chains)"
[ "$(chains | wc -l)" = 2 ] || fail "the old chains stayed: $(chains)"
reached "the new IPv6 prefix's host" qmlfc0 2001:db8:5::1 8081 lan6b
refused "IPv6 after the change" qmlfc0 2001:db8:2::2 8086 kill-bound6b
echo "ok: a new IPv6 prefix on the LAN is reachable after the change, the rest stays blocked"

stop
[ ! -s "$FN_DIR/err" ] || fail "standard error not empty: $(cat "$FN_DIR/err")"
[ -z "$(chains)" ] || fail "chains left after stop: $(chains)"
[ -z "$(left)" ] || fail "routes left after stop: $(left)"
ip -n "$FN_C" link show Quellmark >/dev/null 2>&1 && fail "adapter still there"
reached "after stop" qmlfc0 2001:db8:2::2 8086 after-bound6
[ "$(fullnet_seen6 after-bound6)" = 2001:db8:1::2 ] || fail "the bound request did not arrive directly"
reached "after stop, IPv4" qmlfc0 10.201.2.2 8080 after-bound4
echo "ok: after stop nothing is left and the bound program reaches the web host again"

echo "--- quellmark-core stdout"
cat "$FN_DIR/out"
echo "PASS"
