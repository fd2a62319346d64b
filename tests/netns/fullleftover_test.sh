#!/usr/bin/env bash
# Full-tunnel mode, end to end (tests/netns/fullnet.sh): a run killed with SIGKILL leaves its
# bypass routes and its record of them (/run/quellmark/net-<namespace inode>/); the next start
# deletes exactly those routes (no "already present"), keeps a host route the record does not
# name, and after its own SIGTERM nothing of either run is left.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=lib.sh
. "$src/tests/netns/lib.sh"
fullnet_test_start wireguard-go wg python3 curl iptables ip stat

fullnet_up "r$$"
FAIL_FILES=("$FN_DIR/out[12]" "$FN_DIR/err[12]")
state_dir=/run/quellmark/net-$(ip netns exec "$FN_C" stat -L -c %i /proc/self/ns/net)
rm -rf "$state_dir"

# start <n>: runs quellmark-core in the client namespace (output in out<n>, err<n>) and waits for
# TUNNEL_UP.
start() {
    engine_up "$FN_C" "$FN_DIR/client.conf" "$FN_DIR/out$1" "$FN_DIR/err$1"
}
bypass_routes() {
    ip -n "$FN_C" route show 10.201.9.1/32
    ip -n "$FN_C" route show 10.201.2.3/32
}

start 1
first=$ENGINE_PID
record="$state_dir/fulltunnel-$first.run"
[ -f "$record" ] || fail "no record at $record: $(ls -la "$state_dir" 2>&1)"
[ "$(grep -c '^route 10\.201\.\(9\.1\|2\.3\)/32 [0-9]* 10\.201\.1\.1$' "$record")" = 2 ] ||
    fail "record does not name both bypass routes: $(cat "$record")"
grep -qx "pid $first" "$record" || fail "record names another pid: $(cat "$record")"

kill -KILL "$first"
wait "$first" 2>/dev/null
ENGINE_PID=
[ "$(bypass_routes | grep -c 'via 10.201.1.1 dev qmlfc0.*metric 5')" = 2 ] ||
    fail "the killed run left no bypass routes to clean: $(bypass_routes)"
[ -f "$record" ] || fail "the killed run's record is gone"
# A host route the record does not name, on the same interface and gateway.
ip -n "$FN_C" route add 10.201.7.7/32 via 10.201.1.1 dev qmlfc0 metric 5

start 2
second=$ENGINE_PID
grep -q 'already present' "$FN_DIR/out2" && fail "the second run found routes already present"
[ ! -e "$record" ] || fail "the killed run's record is still there"
[ -f "$state_dir/fulltunnel-$second.run" ] || fail "the second run keeps no record"
[ "$(bypass_routes | grep -c 'via 10.201.1.1 dev qmlfc0.*metric 5')" = 2 ] ||
    fail "the second run's bypass routes are missing: $(bypass_routes)"
ip -n "$FN_C" route show 10.201.7.7/32 | grep -q 'via 10.201.1.1' || fail "an unnamed route was removed"
[ "$(fullnet_get 10.201.2.2 during)" = "hello from the web host" ] || fail "no path through the tunnel"
[ "$(fullnet_seen during)" = 10.201.2.1 ] || fail "tunnelled request came from $(fullnet_seen during)"

kill -TERM "$second"
wait "$second"
rc=$?
ENGINE_PID=
[ "$rc" = 0 ] || fail "exit status $rc"
[ ! -s "$FN_DIR/err2" ] || fail "standard error not empty"
[ -z "$(bypass_routes)" ] || fail "bypass routes left behind: $(bypass_routes)"
[ -z "$(ls -A "$state_dir" 2>/dev/null)" ] || fail "records left behind: $(ls -A "$state_dir")"
ip -n "$FN_C" route show 10.201.7.7/32 | grep -q 'via 10.201.1.1' || fail "an unnamed route was removed"

echo "--- quellmark-core stdout of the second run"
cat "$FN_DIR/out2"
echo "PASS"
