#!/usr/bin/env bash
# Split mode end to end on Linux: the real binary in a client namespace, a gateway namespace
# running wireguard-go with NAT, and a web/DNS host behind the gateway (tests/netns/splittopo.sh).
# "curl" is the listed program, a copy of curl named "othercurl" the unlisted one.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up

# --- allow-list mode -----------------------------------------------------------------------
# A run of disallowed addresses: the filter excludes it as one range (an iprange rule here).
write_config "$TMP/allow.conf" "AllowedApps = curl" "DisallowedIPs = 203.0.113.11, 203.0.113.12" \
  "DisallowedIPs = 203.0.113.13" \
  "AllowedDomains = site.test"
start_engine "$TMP/allow.conf" "$TMP/engine-allow.out"
ip netns exec "$CLI" iptables -w -t mangle -S | grep -q -- "--dst-range 203.0.113.11-203.0.113.13" ||
  fail "the run of disallowed addresses is not one range rule"
echo "ok: a run of disallowed addresses is one range rule"

fetch curl http://203.0.113.10/allow-listed
expect_from "$TMP/web.log" /allow-listed 203.0.113.1 "allow-list: the listed program goes through the tunnel"
fetch othercurl http://203.0.113.10/allow-other
expect_from "$TMP/web.log" /allow-other 10.91.1.2 "allow-list: another program goes direct"
fetch curl http://10.91.1.1:8080/allow-private
expect_from "$TMP/gwweb.log" /allow-private 10.91.1.2 "allow-list: a private destination stays direct"
fetch curl http://203.0.113.11/allow-disallowed
expect_from "$TMP/web.log" /allow-disallowed 10.91.1.2 "allow-list: a disallowed address stays direct"

ip netns exec "$CLI" getent hosts other.test >/dev/null || fail "name lookup through the tunnel failed"
grep -q "query\[A\] other.test from 203.0.113.1" "$TMP/dns.log" ||
  fail "DNS query of an unlisted program did not come through the tunnel"
echo "ok: DNS of every program goes through the tunnel to the configured resolver"

fetch othercurl http://site.test/allow-site
grep -q "query\[A\] site.test from 203.0.113.1" "$TMP/dns.log" || fail "site lookup not tunnelled"
expect_from "$TMP/web.log" /allow-site 203.0.113.1 "allow-list: a listed domain goes through the tunnel for an unlisted program"

grep -q "TUNNEL_UP" "$TMP/engine-allow.out" || sleep 3
grep -q "TUNNEL_UP" "$TMP/engine-allow.out" || fail "no TUNNEL_UP status"
echo "ok: TUNNEL_UP"
stop_engine "$TMP/engine-allow.out"

# --- packets longer than the tunnel's MTU ---------------------------------------------------
# A listed program sends UDP datagrams of 3000 and 1450 bytes without don't-fragment (as Windows
# sends them; the capture takes them before IP fragmentation) and gets equally long answers, which
# come out of the tunnel fragmented.
cat >"$TMP/udpecho.py" <<'PYEOF'
import socket, threading
def tcp():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("203.0.113.10", 9002))
    srv.listen(4)
    while True:
        c, a = srv.accept()
        data = bytearray()
        while True:
            d = c.recv(65536)
            if not d:
                break
            data += d
        print("tcp", a[0], len(data), flush=True)
        c.sendall(data)
        c.close()
threading.Thread(target=tcp, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("203.0.113.10", 9001))
while True:
    d, a = s.recvfrom(65535)
    print(a[0], len(d), flush=True)
    s.sendto(d, a)
PYEOF
cat >"$TMP/bigtcp.py" <<'PYEOF'
import hashlib, os, socket, sys
data = os.urandom(int(sys.argv[1]))
s = socket.create_connection(("203.0.113.10", 9002), timeout=20)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
got = bytearray()
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
print(hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest(), len(got))
PYEOF
cat >"$TMP/bigudp.py" <<'PYEOF'
import hashlib, os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER = IP_PMTUDISC_DONT: no don't-fragment
s.settimeout(2)
for size in (int(a) for a in sys.argv[1:]):
    data = os.urandom(size)
    for _ in range(5):
        s.sendto(data, ("203.0.113.10", 9001))
        try:
            got = s.recv(65535)
            break
        except socket.timeout:
            got = b""
    print(size, hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest(), len(got))
PYEOF
ip netns exec "$WEB" "$PY" "$TMP/udpecho.py" >"$TMP/udpecho.log" &
PIDS+=($!)
# A copy of the interpreter itself ($PY may be a wrapper script) under the listed name.
cp "$("$PY" -c 'import os, sys; print(os.path.realpath(sys.executable))')" "$TMP/bigudp"
cp "$TMP/bigudp" "$TMP/bigtcp"
write_config "$TMP/udp.conf" "AllowedApps = bigudp, bigtcp"
start_engine "$TMP/udp.conf" "$TMP/engine-udp.out"
sleep 0.5
ip netns exec "$CLI" "$TMP/bigudp" "$TMP/bigudp.py" 3000 1450 >"$TMP/bigudp.out" 2>&1 ||
  fail "bigudp: $(cat "$TMP/bigudp.out")"
while read -r size sent got len; do
  [ "$sent" = "$got" ] || fail "UDP $size: the answer ($len bytes) differs from what was sent"
  echo "ok: a $size-byte datagram through the tunnel and its $size-byte answer, digests match"
done <"$TMP/bigudp.out"
# The echo server logs each sender and length: every datagram came from the gateway's NAT
# address, whole.
grep -qx "203.0.113.1 3000" "$TMP/udpecho.log" && grep -qx "203.0.113.1 1450" "$TMP/udpecho.log" ||
  fail "the datagrams did not come through the tunnel: $(head -5 "$TMP/udpecho.log")"
grep -q "^10.91.1.2 " "$TMP/udpecho.log" && fail "datagrams went direct: $(head -5 "$TMP/udpecho.log")"
echo "ok: the long datagrams came through the tunnel"
# TCP both ways through the tunnel: the queue hands over the stack's super-packets (veth offers
# segmentation offload), which the engine cuts to the tunnel's MTU.
ip netns exec "$CLI" "$TMP/bigtcp" "$TMP/bigtcp.py" 4000000 >"$TMP/bigtcp.out" 2>&1 ||
  fail "bigtcp: $(cat "$TMP/bigtcp.out")"
read -r sent got len <"$TMP/bigtcp.out"
[ "$sent" = "$got" ] || fail "TCP: the 4000000 bytes came back as $len bytes that differ"
grep -qx "tcp 203.0.113.1 4000000" "$TMP/udpecho.log" ||
  fail "the TCP transfer did not come through the tunnel: $(grep tcp "$TMP/udpecho.log")"
echo "ok: 4000000 bytes over TCP through the tunnel and back, digests match"
stop_engine "$TMP/engine-udp.out"

# --- block-list mode -----------------------------------------------------------------------
write_config "$TMP/block.conf" "DisallowedApps = curl"
start_engine "$TMP/block.conf" "$TMP/engine-block.out"
fetch curl http://203.0.113.10/block-listed
expect_from "$TMP/web.log" /block-listed 10.91.1.2 "block-list: the listed program goes direct"
fetch othercurl http://203.0.113.10/block-other
expect_from "$TMP/web.log" /block-other 203.0.113.1 "block-list: another program goes through the tunnel"
stop_engine "$TMP/engine-block.out"

# --- settled direct connections ------------------------------------------------------------
# An unlisted program's TCP connection that nothing can move any more stops reaching the queue;
# a web connection stays visible while sites are configured (it may still have to be reset).
# Counts packets queued per connection from the queue table of the client namespace.
cat >"$TMP/echo.py" <<'PYEOF'
import socket, sys, threading
def serve(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("203.0.113.10", port))
    srv.listen(8)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=lambda c=c: [c.sendall(d) for d in iter(lambda: c.recv(4096), b"")], daemon=True).start()
ports = [int(p) for p in sys.argv[1:]]
for p in ports[1:]:
    threading.Thread(target=serve, args=(p,), daemon=True).start()
serve(ports[0])
PYEOF
cat >"$TMP/talk.py" <<'PYEOF'
import socket, sys
s = socket.create_connection(("203.0.113.10", int(sys.argv[1])), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for i in range(int(sys.argv[2])):
    s.sendall(b"x" * 100)
    got = 0
    while got < 100:
        got += len(s.recv(100 - got))
s.close()
print("done")
PYEOF
ip netns exec "$WEB" "$PY" "$TMP/echo.py" 9000 443 &
PIDS+=($!)
for _ in $(seq 50); do
  ip netns exec "$WEB" ss -ltn | grep -q "203.0.113.10:443" && break
  sleep 0.1
done
# Packets the client namespace's queues have taken so far (every queue's id sequence).
queued() {
  ip netns exec "$CLI" awk '{n += $8} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue
}
# talk <port>: 300 exchanges of 100 bytes (at least 300 outbound segments); prints the packets
# queued meanwhile.
talk() {
  local before after
  before=$(queued)
  [ "$(ip netns exec "$CLI" "$PY" "$TMP/talk.py" "$1" 300)" = done ] || fail "exchange on port $1 failed"
  after=$(queued)
  echo $((after - before))
}
settled_marks() {  # connections of the client namespace carrying a settled value
  local n=0 m
  for m in $(ip netns exec "$CLI" grep -o "mark=[0-9]*" /proc/net/nf_conntrack | cut -d= -f2); do
    if (((m & 0x0ff00000) != 0)); then n=$((n + 1)); fi
  done
  echo "$n"
}

write_config "$TMP/settle.conf" "AllowedApps = curl" "AllowedDomains = site.test"
start_engine "$TMP/settle.conf" "$TMP/engine-settle.out"
n=$(talk 9000)
[ "$n" -le 10 ] || fail "settled connection: $n packets queued, want at most 10 (the opening ones)"
echo "ok: a settled direct connection leaves the queue after its opening ($n packets queued)"
n=$(talk 443)
[ "$n" -ge 300 ] || fail "web connection while sites are configured: $n packets queued, want 300 or more"
echo "ok: a direct web connection stays visible while sites are configured ($n packets queued)"
[ "$(settled_marks)" -ge 1 ] || fail "no connection carries a settled mark"
fetch othercurl http://site.test/settle-site
expect_from "$TMP/web.log" /settle-site 203.0.113.1 "settled connections: a listed domain still goes through the tunnel"
fetch curl http://203.0.113.10/settle-listed
expect_from "$TMP/web.log" /settle-listed 203.0.113.1 "settled connections: the listed program still goes through the tunnel"
stop_engine "$TMP/engine-settle.out"
[ "$(settled_marks)" = 0 ] || fail "settled marks left behind after SIGTERM"
echo "ok: no settled mark left behind after SIGTERM"

# A killed run leaves its rules and marks; the next start removes both before it captures.
start_engine "$TMP/settle.conf" "$TMP/engine-killed.out"
talk 9000 >/dev/null
[ "$(settled_marks)" -ge 1 ] || fail "no connection carries a settled mark before the kill"
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" || true
ip netns exec "$CLI" iptables -w -t mangle -S | grep -q quellmark || fail "the killed run left no rules"
start_engine "$TMP/settle.conf" "$TMP/engine-after-kill.out"
[ "$(settled_marks)" = 0 ] || fail "marks of the killed run still there after the next start"
echo "ok: the next start clears the settled marks of a killed run"
stop_engine "$TMP/engine-after-kill.out"

# --- without privileges --------------------------------------------------------------------
rc=0
ip netns exec "$CLI" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$QM_BIN" run -config "$TMP/allow.conf" >"$TMP/engine-unpriv.out" 2>"$TMP/engine-unpriv.err" || rc=$?
[ "$rc" = 1 ] || fail "unprivileged run: exit status $rc, want 1"
grep -qx "\[STATUS\] DRIVER_BLOCKED" "$TMP/engine-unpriv.out" || fail "no DRIVER_BLOCKED status"
grep -q "^\[FATAL\] split tunnel: " "$TMP/engine-unpriv.err" || fail "no split tunnel error"
grep -q "TUNNEL_DOWN" "$TMP/engine-unpriv.out" && fail "TUNNEL_DOWN after a failed start"
echo "ok: without privileges: DRIVER_BLOCKED, $(cat "$TMP/engine-unpriv.err")"

echo "PASS"
