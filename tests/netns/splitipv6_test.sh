#!/usr/bin/env bash
# BlockIPv6 in split mode, end to end on Linux (tests/netns/splittopo.sh with IPv6 addresses on
# the client, the gateway and the web host). Without the switch IPv6 keeps its usual path; with
# it, a tunnelled program's IPv6 TCP connection, UDP datagram and ping fail within a second and the
# web host sees nothing of them, an unlisted program's IPv6 works, its ping too (and its
# connection leaves the queue after its opening), unique-local and link-local IPv6 stay direct,
# IPv4 goes through the tunnel; after stop IPv6 works again with no rule of the engine left, and a
# killed run's rules are removed by the next start.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up

splittopo_ipv6
# The web host counts, in a netfilter rule, the IPv6 datagrams that reach it on port 9999.
ip netns exec "$WEB" ip6tables -w -A INPUT -p udp --dport 9999 -j DROP
head -c 1000000 /dev/zero >"$TMP/www/big"

# A UDP program: one datagram to the web host over IPv6 on a connected socket, then waits up to
# 2 s for an answer or an error; prints the errno name, "timeout", or "answer", and the seconds.
cat >"$TMP/udp6.py" <<'PYEOF'
import errno, socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.connect(("2001:db8:113::10", 9999))
s.settimeout(2)
t0 = time.monotonic()
try:
    s.send(b"v6")
    s.recv(100)
    r = "answer"
except socket.timeout:
    r = "timeout"
except OSError as e:
    r = errno.errorcode.get(e.errno, str(e.errno))
print(r, "%.2f" % (time.monotonic() - t0))
PYEOF
cp "$(readlink -f /usr/bin/python3)" "$TMP/udp6"

# Pings: the client's programs may open ping sockets (ICMPv6 datagram sockets, whose owner the
# engine can tell; a raw socket's echo request it cannot), and the web host counts the echo
# requests that reach it.
ip netns exec "$CLI" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
cp "$(command -v ping)" "$TMP/ping"
cp "$(command -v ping)" "$TMP/otherping"
ip netns exec "$WEB" ip6tables -w -A INPUT -p icmpv6 --icmpv6-type echo-request
echo_seen() {  # echo requests that reached the web host since the last call
  ip netns exec "$WEB" ip6tables -w -L INPUT -v -x -n -Z | awk '/ipv6-icmptype 128/ {print $1; exit}'
}
ping6() {  # ping6 <program> <mark>: one echo request to the web host; its output goes to $TMP/<mark>
  ip netns exec "$CLI" "$TMP/$1" -6 -n -c 1 -W 2 2001:db8:113::10 >"$TMP/$2" 2>&1
}

udp_seen() {  # datagrams that reached the web host on port 9999 since the last call
  ip netns exec "$WEB" ip6tables -w -L INPUT -v -x -n -Z | awk '/dpt:9999/ {print $1; exit}'
}
rules6() {  # the client's ip6tables rules of the engine
  ip netns exec "$CLI" ip6tables -w -t mangle -S | grep -c quellmark || true
}

[ "$(get6 othercurl 'http://[2001:db8:113::10]:8086/?before' | cut -d' ' -f1)" = 200 ] ||
  fail "no IPv6 path before the run"
echo "ok: IPv6 reaches the web host before the run"

# Without the switch IPv6 keeps its usual path, for a listed program too.
write_config "$TMP/plain.conf" "AllowedApps = curl, udp6, ping"
start_engine "$TMP/plain.conf" "$TMP/engine-plain.out"
[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?plain' | cut -d' ' -f1)" = 200 ] ||
  fail "IPv6 of a listed program failed without the switch"
ping6 ping ping-plain || fail "a listed program's ping failed without the switch: $(cat "$TMP/ping-plain")"
echo_seen >/dev/null
[ "$(seen6 plain)" = 2001:db8:91::2 ] || fail "without the switch the web host saw '$(seen6 plain)'"
[ "$(rules6)" = 0 ] || fail "ip6tables rules of the engine without the switch"
stop_engine "$TMP/engine-plain.out"
echo "ok: without BlockIPv6 IPv6 keeps its usual path"

write_config "$TMP/block.conf" "AllowedApps = curl, udp6, ping"
sed -i 's/^MTU = 1420$/MTU = 1420\nBlockIPv6 = true/' "$TMP/block.conf"
QUELLMARK_DEBUG=1 start_engine "$TMP/block.conf" "$TMP/engine-block.out"
grep -q "block-ipv6=on" "$TMP/engine-block.out" || fail "the config line does not show the switch"
grep -q "not enforced" "$TMP/engine-block.out" && fail "the switch said it is not enforced"
# IPv4 first: the tunnel comes up with it.
fetch curl http://203.0.113.10/v4during
expect_from "$TMP/web.log" /v4during 203.0.113.1 "with BlockIPv6 IPv4 of the listed program goes through the tunnel"

read -r code secs <<<"$(get6 curl 'http://[2001:db8:113::10]:8086/?blocked')"
[ "$code" = 000 ] || fail "the listed program's IPv6 request got HTTP $code"
awk -v s="$secs" 'BEGIN {exit !(s < 1.0)}' || fail "the IPv6 connection attempt took $secs s"
read -r err usecs <<<"$(ip netns exec "$CLI" "$TMP/udp6" "$TMP/udp6.py")"
[ "$err" = EACCES ] || fail "the listed program's IPv6 datagram: $err, want EACCES"
awk -v s="$usecs" 'BEGIN {exit !(s < 1.0)}' || fail "the IPv6 datagram's refusal took $usecs s"
sleep 0.5
[ -z "$(seen6 blocked)" ] || fail "the web host saw the listed program's IPv6 request"
[ "$(udp_seen)" = 0 ] || fail "the web host saw the listed program's IPv6 datagram"
grep -q "^\[dbg\] BLOCK6 TCP \[2001:db8:113::10\]:8086 from local port" "$TMP/engine-block.out" ||
  fail "no debug line for the refused connection"
echo "ok: the listed program's IPv6 TCP fails after $secs s, its UDP after $usecs s ($err), and neither arrives"

t0=$(date +%s.%N)
ping6 ping ping-blocked && fail "the listed program's ping got an answer: $(cat "$TMP/ping-blocked")"
psecs=$(echo "$(date +%s.%N) $t0" | awk '{printf "%.2f", $1 - $2}')
grep -qi "administratively prohibited" "$TMP/ping-blocked" ||
  fail "the listed program's ping was not refused: $(cat "$TMP/ping-blocked")"
awk -v s="$psecs" 'BEGIN {exit !(s < 1.0)}' || fail "the ping's refusal took $psecs s"
sleep 0.5
[ "$(echo_seen)" = 0 ] || fail "the web host saw the listed program's echo request"
grep -q "^\[dbg\] BLOCK6 ICMPv6 echo to \[2001:db8:113::10\] with identifier" "$TMP/engine-block.out" ||
  fail "no debug line for the refused ping"
ping6 otherping ping-other || fail "an unlisted program's ping failed: $(cat "$TMP/ping-other")"
[ "$(echo_seen)" = 1 ] || fail "the web host did not see the unlisted program's echo request once"
echo "ok: the listed program's ping is refused in $psecs s and never arrives; an unlisted program's ping works"

read -r code _ <<<"$(get6 othercurl 'http://[2001:db8:113::10]:8086/?other')"
[ "$code" = 200 ] || fail "an unlisted program's IPv6 failed (HTTP $code)"
[ "$(seen6 other)" = 2001:db8:91::2 ] || fail "the unlisted program's IPv6 came from '$(seen6 other)'"
echo "ok: an unlisted program's IPv6 works"

queued() { ip netns exec "$CLI" awk '{n += $8} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue; }
before=$(queued)
[ "$(get6 othercurl 'http://[2001:db8:113::10]:8086/big' | cut -d' ' -f1)" = 200 ] ||
  fail "an unlisted program's IPv6 download failed"
n=$(($(queued) - before))
[ "$n" -le 10 ] || fail "an unlisted program's IPv6 download: $n packets queued, want at most 10"
echo "ok: an unlisted program's IPv6 connection leaves the queue after its opening ($n packets queued)"

[ "$(get6 curl 'http://[fd00:91::1]:8087/?ula' | cut -d' ' -f1)" = 200 ] ||
  fail "unique-local IPv6 of the listed program failed"
[ "$(get6 curl "http://[${gw_ll}%qmnfc$ID]:8087/?linklocal" | cut -d' ' -f1)" = 200 ] ||
  fail "link-local IPv6 of the listed program failed"
echo "ok: unique-local and link-local IPv6 of the listed program stay direct"

stop_engine "$TMP/engine-block.out"
[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?after' | cut -d' ' -f1)" = 200 ] ||
  fail "IPv6 of the listed program failed after stop"
[ "$(seen6 after)" = 2001:db8:91::2 ] || fail "after stop the web host saw '$(seen6 after)'"
ping6 ping ping-after || fail "the listed program's ping failed after stop: $(cat "$TMP/ping-after")"
echo "ok: after stop IPv6 works again"

# A killed run leaves its ip6tables rules; the next start removes them before it captures.
start_engine "$TMP/block.conf" "$TMP/engine-killed.out"
killed=$ENGINE_PID
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
ip netns exec "$CLI" ip6tables -w -t mangle -S | grep -q "quellmark-$killed-" ||
  fail "the killed run left no ip6tables rule (nothing to clean)"
start_engine "$TMP/plain.conf" "$TMP/engine-next.out"
ip netns exec "$CLI" ip6tables -w -t mangle -S | grep -q "quellmark-$killed-" &&
  fail "the next start left the killed run's ip6tables rules"
stop_engine "$TMP/engine-next.out"
echo "ok: the next start removes a killed run's ip6tables rules"

echo "PASS"
