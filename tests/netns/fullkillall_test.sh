#!/usr/bin/env bash
# The kill switch in full-tunnel mode blocks everything outside the tunnel, end to end
# (tests/netns/fullnet.sh). A program bound to the physical interface (SO_BINDTODEVICE, as a
# program that picks its interface does) reaches the web host directly without the switch; with
# it, it is refused at once, while a host on the LAN, DHCP (UDP from port 68 to port 67) and the
# DisallowedIPs address stay reachable and the tunnel works. A LAN that appears during the run
# (a second link) becomes reachable once the tunnel has followed the change. After stop nothing
# of the switch is left.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip6tables ip

fullnet_up "ka$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err")
sed 's/^MTU = 1380$/MTU = 1380\nKillSwitch = on/' "$FN_DIR/client.conf" >"$FN_DIR/kill.conf"

# A service on the LAN host (the gateway, on the client's link).
mkdir -p "$FN_DIR/lan"
echo "hello from the LAN" >"$FN_DIR/lan/index.html"
ip netns exec "$FN_G" python3 -m http.server 8081 --directory "$FN_DIR/lan" \
    >"$FN_DIR/lan.log" 2>&1 &
FN_PIDS+=($!)
# DHCP datagrams that reach the web host (port 67), counted there.
ip netns exec "$FN_W" iptables -w -A INPUT -p udp --dport 67 -s 10.201.1.2 -j DROP
dhcp_seen() {  # the datagrams to port 67 counted since the last call
    ip netns exec "$FN_W" iptables -w -L INPUT -v -x -n -Z |
        awk '$NF == "dpt:67" {c = $1} END {print c + 0}'
}
for _ in $(seq 1 50); do
    ip netns exec "$FN_G" bash -c 'exec 3<>/dev/tcp/10.201.1.1/8081' 2>/dev/null && break
    sleep 0.1
done

cat >"$FN_DIR/probe.py" <<'EOF'
# probe.py <device> tcp <address> <port> <marker> | udp <address> <port> <source port>
# A socket bound to the device (SO_BINDTODEVICE): for tcp an HTTP GET of /?<marker> whose first
# response line is printed; for udp one datagram from the source port. Prints "error <errno
# name> <ms>" when the system refuses (the time taken in milliseconds).
import errno, socket, sys, time
dev, kind, addr, port, extra = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
t0 = time.monotonic()
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    s.settimeout(4)
    if kind == "tcp":
        s.connect((addr, port))
        s.sendall(("GET /?%s HTTP/1.0\r\nHost: %s\r\n\r\n" % (extra, addr)).encode())
        print(s.makefile("rb").readline().decode().strip())
    else:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", int(extra)))
        s.sendto(b"probe", (addr, port))
        time.sleep(0.2)
        print("sent")
except OSError as e:
    print("error %s %d" % (errno.errorcode.get(e.errno, "timeout"), (time.monotonic() - t0) * 1000))
EOF
# probe <device> <args...>: the probe from the client namespace.
probe() {
    local dev=$1
    shift
    ip netns exec "$FN_C" python3 "$FN_DIR/probe.py" "$dev" "$@"
}
start() {  # <config>
    engine_up "$FN_C" "$1" "$FN_DIR/out" "$FN_DIR/err"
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

# Without the switch, as before: the bound program reaches the web host directly.
start "$FN_DIR/client.conf"
r=$(probe qmlfc0 tcp 10.201.2.2 8080 plain-bound)
case $r in "HTTP/1.0 200"*) ;; *) fail "without the switch the bound program got: $r" ;; esac
[ "$(fullnet_seen plain-bound)" = 10.201.1.2 ] || fail "without the switch the bound request did not arrive directly"
[ -z "$(chains)" ] || fail "chains without the switch: $(chains)"
stop
echo "ok: without the switch a program bound to the physical interface reaches the web host"

start "$FN_DIR/kill.conf"
[ "$(chains | wc -l)" = 2 ] || fail "want one chain per family, have: $(chains)"
r=$(probe qmlfc0 tcp 10.201.2.2 8080 kill-bound)
case $r in "error ECONNREFUSED "*) ;; *) fail "with the switch the bound program got: $r" ;; esac
ms=${r##* }
[ "$ms" -lt 1000 ] || fail "the refusal took $ms ms, want it at once"
[ -z "$(fullnet_seen kill-bound)" ] || fail "the bound request reached the web host"
echo "ok: with the switch the bound program is refused at once ($ms ms) and nothing arrives"
r=$(probe qmlfc0 udp 10.201.2.2 67 40000)
[ "$(dhcp_seen)" = 0 ] || fail "a datagram to port 67 from another port left outside the tunnel"
r=$(probe qmlfc0 udp 10.201.2.2 67 68)
[ "$(dhcp_seen)" = 1 ] || fail "the DHCP datagram (port 68 to 67) did not arrive ($r)"
echo "ok: DHCP leaves, another datagram to port 67 does not"
r=$(probe qmlfc0 tcp 10.201.1.1 8081 lan-bound)
case $r in "HTTP/1.0 200"*) ;; *) fail "the LAN host is not reachable with the switch: $r" ;; esac
echo "ok: the LAN host stays reachable"
[ "$(fullnet_get 10.201.2.2 kill-tunnel)" = "hello from the web host" ] || fail "no page through the tunnel"
[ "$(fullnet_seen kill-tunnel)" = 10.201.2.1 ] || fail "the request did not come through the tunnel"
[ "$(fullnet_get 10.201.2.3 kill-disallowed)" = "hello from the web host" ] || fail "the DisallowedIPs address is not reachable"
[ "$(fullnet_seen kill-disallowed)" = 10.201.1.2 ] || fail "the DisallowedIPs request did not go directly"
echo "ok: the tunnel works and the DisallowedIPs address is reached directly"

# A second link with a LAN of its own comes up: once the tunnel has followed the change, its
# hosts are reachable, and what lies beyond them still is not.
ip link add qmlfc1 netns "$FN_C" type veth peer name qmlfg2 netns "$FN_G"
ip -n "$FN_G" addr add 10.201.3.1/24 dev qmlfg2
ip -n "$FN_G" link set qmlfg2 up
ip -n "$FN_C" addr add 10.201.3.2/24 dev qmlfc1
ip -n "$FN_C" link set qmlfc1 up
# The new chains are made in both families before the old ones go: wait for the end of it.
for _ in $(seq 1 50); do
    [ "$(chains | grep -c -- '-kill1$')/$(chains | wc -l)" = 2/2 ] && break
    sleep 0.1
done
[ "$(chains | grep -c -- '-kill1$')" = 2 ] || fail "the kill switch was not set again: $(chains)"
r=$(probe qmlfc1 tcp 10.201.3.1 8081 lan2-bound)
case $r in "HTTP/1.0 200"*) ;; *) fail "the new LAN's host is not reachable: $r" ;; esac
r=$(probe qmlfc0 tcp 10.201.2.2 8080 kill-bound2)
case $r in "error ECONNREFUSED "*) ;; *) fail "after the change the bound program got: $r" ;; esac
[ "$(chains | wc -l)" = 2 ] || fail "the old chains stayed: $(chains)"
echo "ok: a new LAN is reachable after the change, the rest stays blocked"

stop
[ -z "$(chains)" ] || fail "chains left after stop: $(chains)"
r=$(probe qmlfc0 tcp 10.201.2.2 8080 after-bound)
case $r in "HTTP/1.0 200"*) ;; *) fail "after stop the bound program got: $r" ;; esac
echo "ok: after stop nothing is left and the bound program reaches the web host again"

echo "PASS"
