#!/usr/bin/env bash
# The kill switch in full-tunnel mode and DNS, end to end (tests/netns/fullnet.sh): a resolver on
# the client's LAN (the gateway, 10.201.1.1, reached over the connected route, not the tunnel) sees
# no DNS query of the client while the switch is on, and sees them again after stop; DNS through
# the tunnel still works. A killed run's rules are removed by the next start.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip6tables ip

fullnet_up "k$$"
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err")
sed -i 's/^MTU = 1380$/MTU = 1380\nKillSwitch = on/' "$FN_DIR/client.conf"
sed '/^KillSwitch/d' "$FN_DIR/client.conf" >"$FN_DIR/plain.conf"

# The LAN resolver counts (and drops) what reaches it from the client; the web host, behind the
# tunnel, counts what reaches it through the gateway's NAT.
for p in udp tcp; do
    ip netns exec "$FN_G" iptables -w -A INPUT -p $p --dport 53 -s 10.201.1.2 -j DROP
    ip netns exec "$FN_W" iptables -w -A INPUT -p $p --dport 53 -s 10.201.2.1 -j DROP
done
# count <ns>: "<udp> <tcp>", the packets counted since the last call.
count() {
    ip netns exec "$1" iptables -w -L INPUT -v -x -n -Z |
        awk '$NF == "dpt:53" {n[$(NF-1)] = $1} END {printf "%d %d\n", n["udp"], n["tcp"]}'
}
# query <address>: one UDP datagram and one TCP connection attempt to port 53 from the client;
# prints the milliseconds the TCP attempt took.
query() {
    ip netns exec "$FN_C" bash -c "echo q >/dev/udp/$1/53" 2>/dev/null
    local t0 t1
    t0=$(date +%s%N)
    ip netns exec "$FN_C" timeout 2 bash -c "exec 3<>/dev/tcp/$1/53" 2>/dev/null
    t1=$(date +%s%N)
    sleep 0.3
    echo $(((t1 - t0) / 1000000))
}
rules() {  # the engine's kill switch chains in both families
    (ip netns exec "$FN_C" iptables -w -S; ip netns exec "$FN_C" ip6tables -w -S) |
        grep -c -- '-N quellmark-[0-9]*-kill[01]$' || true
}
start() {  # <config>
    engine_up "$FN_C" "$1" "$FN_DIR/out" "$FN_DIR/err"
}
stop() {
    kill -TERM "$ENGINE_PID"
    wait "$ENGINE_PID" || fail "exit status $? after SIGTERM"
    ENGINE_PID=
}

query 10.201.1.1 >/dev/null
read -r u t <<<"$(count "$FN_G")"
[ "$u" = 1 ] && [ "$t" -ge 1 ] ||
    fail "the LAN resolver does not see the client's queries before the run"
echo "ok: before the run the LAN resolver sees the client's queries"

start "$FN_DIR/client.conf"
grep -q 'kill-switch=on' "$FN_DIR/out" || fail "the config line does not show the kill switch"
[ "$(rules)" = 2 ] || fail "want one kill switch chain per family, have $(rules)"
ms=$(query 10.201.1.1)
read -r u t <<<"$(count "$FN_G")"
[ "$u" = 0 ] || fail "a UDP query reached the LAN resolver while the switch is on"
[ "$t" = 0 ] || fail "a TCP query reached the LAN resolver while the switch is on"
[ "$ms" -lt 1000 ] || fail "the blocked TCP attempt took $ms ms, want a refusal at once"
echo "ok: with the kill switch the LAN resolver sees nothing (TCP refused after $ms ms)"
query 10.201.2.2 >/dev/null
[ "$(count "$FN_W" | cut -d' ' -f1)" = 1 ] || fail "a query through the tunnel did not arrive"
echo "ok: DNS through the tunnel still works"
stop
[ "$(rules)" = 0 ] || fail "kill switch chains left behind after SIGTERM"
query 10.201.1.1 >/dev/null
[ "$(count "$FN_G" | cut -d' ' -f1)" = 1 ] || fail "the LAN resolver does not see the client's queries after stop"
echo "ok: after stop the rules are gone and the LAN resolver sees the queries again"

# A killed run leaves its chains; the next start (without the switch) removes them.
start "$FN_DIR/client.conf"
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" 2>/dev/null
ENGINE_PID=
[ "$(rules)" = 2 ] || fail "the killed run left $(rules) chains, want 2"
start "$FN_DIR/plain.conf"
[ "$(rules)" = 0 ] || fail "the next start left the killed run's chains"
query 10.201.1.1 >/dev/null
[ "$(count "$FN_G" | cut -d' ' -f1)" = 1 ] || fail "the LAN resolver sees nothing after the killed run's chains went"
stop
echo "ok: the next start removes the chains of a killed run"

echo "PASS"
