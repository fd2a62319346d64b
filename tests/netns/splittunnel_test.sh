#!/usr/bin/env bash
# Split mode end to end on Linux: the real binary in a client namespace, a gateway namespace
# running wireguard-go with NAT, and a web/DNS host behind the gateway (tests/netns/splittopo.sh).
# "curl" is the listed program, a copy of curl named "othercurl" the unlisted one.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
BUILD=${QM_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
BIN=$BUILD/quellmark-core
for tool in wireguard-go wg dnsmasq curl iptables; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool missing"
    exit 77
  fi
done
source "$(dirname "$0")/splittopo.sh"

# --- allow-list mode -----------------------------------------------------------------------
write_config "$TMP/allow.conf" "AllowedApps = curl" "DisallowedIPs = 203.0.113.11" \
  "AllowedDomains = site.test"
start_engine "$TMP/allow.conf" "$TMP/engine-allow.out"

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

# --- block-list mode -----------------------------------------------------------------------
write_config "$TMP/block.conf" "DisallowedApps = curl"
start_engine "$TMP/block.conf" "$TMP/engine-block.out"
fetch curl http://203.0.113.10/block-listed
expect_from "$TMP/web.log" /block-listed 10.91.1.2 "block-list: the listed program goes direct"
fetch othercurl http://203.0.113.10/block-other
expect_from "$TMP/web.log" /block-other 203.0.113.1 "block-list: another program goes through the tunnel"
stop_engine "$TMP/engine-block.out"

# --- without privileges --------------------------------------------------------------------
rc=0
ip netns exec "$CLI" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$BIN" run -config "$TMP/allow.conf" >"$TMP/engine-unpriv.out" 2>"$TMP/engine-unpriv.err" || rc=$?
[ "$rc" = 1 ] || fail "unprivileged run: exit status $rc, want 1"
grep -qx "\[STATUS\] DRIVER_BLOCKED" "$TMP/engine-unpriv.out" || fail "no DRIVER_BLOCKED status"
grep -q "^\[FATAL\] split tunnel: " "$TMP/engine-unpriv.err" || fail "no split tunnel error"
grep -q "TUNNEL_DOWN" "$TMP/engine-unpriv.out" && fail "TUNNEL_DOWN after a failed start"
echo "ok: without privileges: DRIVER_BLOCKED, $(cat "$TMP/engine-unpriv.err")"

echo "PASS"
