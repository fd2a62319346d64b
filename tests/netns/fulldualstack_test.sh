#!/usr/bin/env bash
# A dual-stack configuration in full-tunnel mode, end to end (tests/netns/fullnet.sh with
# fullnet_ipv6): the device reaches its peer over an IPv6 endpoint; IPv6 and IPv4 both go through
# the tunnel (the web host sees the gateway's NAT66 and NAT addresses); the disallowed addresses
# of both families go directly; on-link and link-local IPv6 keep their routes. SIGTERM leaves
# nothing of the engine behind; after SIGKILL the next start removes the killed run's routes.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip6tables ip

fullnet_up "d$$"
fullnet_ipv6
FAIL_FILES=("$FN_DIR/out" "$FN_DIR/err" "$FN_DIR/web6.log" "$FN_DIR/client6.conf")
FAIL_COMMANDS=("ip -n $FN_C -6 route" "ip -n $FN_C -6 addr")
hello="hello from the web host"

# A stand-in resolvectl on PATH records the adapter's DNS servers.
mkdir -p "$FN_DIR/bin"
cat >"$FN_DIR/bin/resolvectl" <<STUB
#!/bin/sh
echo "\$*" >> "$FN_DIR/resolvectl.log"
STUB
chmod 755 "$FN_DIR/bin/resolvectl"
start() {  # <config>
    engine_up "$FN_C" "$1" "$FN_DIR/out" "$FN_DIR/err" \
        PATH="$FN_DIR/bin:/usr/sbin:/usr/bin:/sbin:/bin"
}
stop() {
    kill -TERM "$ENGINE_PID"
    wait "$ENGINE_PID" || fail "exit status $? after SIGTERM"
    ENGINE_PID=
}
ours() {  # <4|6>: the routes of the engine's protocol in the client namespace
    ip -n "$FN_C" "-$1" route show proto 242
}
record_dir="/run/quellmark/net-$(ip netns exec "$FN_C" stat -L -c %i /proc/self/ns/net)"

[ "$(fullnet_get6 2001:db8:2::2 before)" = "$hello" ] || fail "no direct IPv6 path before the run"
[ "$(fullnet_seen6 before)" = 2001:db8:1::2 ] || fail "direct IPv6 came from $(fullnet_seen6 before)"
echo "ok: before the run IPv6 reaches the web host directly"

start "$FN_DIR/client6.conf"
grep -q ' ipv6=fd66::2' "$FN_DIR/out" || fail "the config line does not show the IPv6 address"
grep -qx '\[core\] full-tunnel engine started (all traffic), waiting for handshake with 2001:db8:9::1' \
    "$FN_DIR/out" || fail "no start line naming the IPv6 endpoint"
grep -q 'warning' "$FN_DIR/out" && fail "a warning: $(grep warning "$FN_DIR/out")"
echo "ok: the device came up over the IPv6 endpoint"

ip -n "$FN_C" -o -6 addr show dev Quellmark | grep -q 'inet6 fd66::2/128' ||
    fail "the adapter has no IPv6 address"
ip -n "$FN_C" -o -6 addr show dev Quellmark | grep -q tentative && fail "the address is tentative"
for half in ::/1 8000::/1; do
    ip -n "$FN_C" -6 route show "$half" | grep -q 'dev Quellmark' || fail "no $half route"
done
ip -n "$FN_C" route show 0.0.0.0/1 | grep -q 'dev Quellmark' || fail "no 0.0.0.0/1 route"
for host in 2001:db8:9::1 2001:db8:2::3; do
    ip -n "$FN_C" -6 route show "$host/128" | grep -q 'via fe80::1 dev qmlfc0 .*metric 5' ||
        fail "no bypass route for $host"
done
ip -n "$FN_C" route show 10.201.2.3/32 | grep -q 'via 10.201.1.1 dev qmlfc0' ||
    fail "no IPv4 bypass route for the disallowed address"
grep -q '^route 2001:db8:9::1/128 ' "$record_dir"/fulltunnel-* ||
    fail "the run record does not name the IPv6 endpoint's route"
[ "$(head -n 1 "$FN_DIR/resolvectl.log")" = "dns Quellmark 10.66.0.1 fd66::1" ] ||
    fail "resolvectl ran with: $(cat "$FN_DIR/resolvectl.log")"
echo "ok: adapter addresses, /1 routes and DNS servers of both families, host routes recorded"

[ "$(fullnet_get6 2001:db8:2::2 during)" = "$hello" ] || fail "no IPv6 path through the tunnel"
[ "$(fullnet_seen6 during)" = 2001:db8:2::1 ] || fail "tunnelled IPv6 came from $(fullnet_seen6 during)"
[ "$(fullnet_get 10.201.2.2 during4)" = "$hello" ] || fail "no IPv4 path through the tunnel"
[ "$(fullnet_seen during4)" = 10.201.2.1 ] || fail "tunnelled IPv4 came from $(fullnet_seen during4)"
echo "ok: curl -6 and IPv4 go through the tunnel"
[ "$(fullnet_get6 2001:db8:2::3 disallowed)" = "$hello" ] || fail "no path to the disallowed IPv6 address"
[ "$(fullnet_seen6 disallowed)" = 2001:db8:1::2 ] ||
    fail "the disallowed IPv6 request came from $(fullnet_seen6 disallowed)"
echo "ok: the disallowed IPv6 address goes directly"
for dest in 2001:db8:1::1 fe80::1; do
    ip -n "$FN_C" -6 route get "$dest" oif qmlfc0 >/dev/null 2>&1 || fail "no route to $dest"
    ip -n "$FN_C" -6 route get "$dest" | grep -q 'dev qmlfc0' ||
        fail "on-link $dest goes $(ip -n "$FN_C" -6 route get "$dest")"
done
echo "ok: the local network and link-local IPv6 stay direct"

stop
[ ! -s "$FN_DIR/err" ] || fail "standard error not empty: $(cat "$FN_DIR/err")"
ip -n "$FN_C" link show Quellmark >/dev/null 2>&1 && fail "adapter still there"
[ -z "$(ours 4)$(ours 6)" ] || fail "routes left behind: $(ours 4) $(ours 6)"
[ -z "$(ls -A "$record_dir" 2>/dev/null)" ] || fail "a run record left behind"
[ "$(fullnet_get6 2001:db8:2::2 after)" = "$hello" ] || fail "no direct IPv6 path after stop"
[ "$(fullnet_seen6 after)" = 2001:db8:1::2 ] || fail "IPv6 after stop came from $(fullnet_seen6 after)"
echo "ok: after SIGTERM nothing of the engine is left and IPv6 goes directly again"

# A killed run leaves its host routes of both families and their record; the next start (here
# with the IPv4-only configuration, which adds no IPv6 route of its own) removes them.
start "$FN_DIR/client6.conf"
kill -KILL "$ENGINE_PID"
wait "$ENGINE_PID" 2>/dev/null
ENGINE_PID=
[ "$(ours 6 | grep -c "metric 5")" = 2 ] || fail "the killed run left $(ours 6 | grep -c "metric 5") IPv6 host routes, want 2"
ip -n "$FN_C" link show Quellmark >/dev/null 2>&1 && fail "the adapter outlived its process"
start "$FN_DIR/client.conf"
[ -z "$(ours 6)" ] || fail "the next start left the killed run's IPv6 routes: $(ours 6)"
ip -n "$FN_C" route show 10.201.2.3/32 | grep -q 'metric 5' || fail "no IPv4 bypass route"
stop
[ -z "$(ours 4)$(ours 6)" ] || fail "routes left behind: $(ours 4) $(ours 6)"
echo "ok: after SIGKILL the next start removes the killed run's routes"

echo "--- quellmark-core stdout"
cat "$FN_DIR/out"
echo "PASS"
