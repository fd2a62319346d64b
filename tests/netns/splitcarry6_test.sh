#!/usr/bin/env bash
# IPv6 through the tunnel in split mode, end to end on Linux (tests/netns/splittopo.sh with IPv6
# addresses everywhere and IPv6 through the gateway's wireguard-go, masqueraded there): with an
# IPv6 address in the configuration, a listed program's IPv6 TCP (a request and a 1 MB download)
# and UDP (1450 and 3000 bytes) go through the tunnel, so the web host sees the gateway's address;
# an unlisted program's IPv6 goes direct; a listed site's IPv6 address, learned from its AAAA
# answer, goes through the tunnel for an unlisted program; unique-local IPv6 stays direct, and so
# does a host on the client's own global IPv6 prefix (a printer beside the gateway), which sees
# the client's own address, and, once the engine has seen the change, a host on a second global
# prefix the client's LAN gains during the run; after stop no rule is left.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
splittopo_test_start
splittopo_up
splittopo_ipv6
splittopo_carry6
splittopo_lan6
head -c 1000000 /dev/urandom >"$TMP/www/big"

write_config "$TMP/carry.conf" "AllowedApps = curl, udp6" "AllowedDomains = site6.test"
sed -i 's|^Address = 10.66.0.2/32$|Address = 10.66.0.2/32, 2001:db8:66::2/128|' "$TMP/carry.conf"
QUELLMARK_DEBUG=1 start_engine "$TMP/carry.conf" "$TMP/engine-carry.out"

# IPv4 first: the tunnel comes up with it.
fetch curl http://203.0.113.10/v4during
expect_from "$TMP/web.log" /v4during 203.0.113.1 "IPv4 of the listed program goes through the tunnel"

[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?tunnelled' | cut -d' ' -f1)" = 200 ] ||
  fail "the listed program's IPv6 request failed"
[ "$(seen6 tunnelled)" = 2001:db8:113::1 ] ||
  fail "the listed program's IPv6 request came from '$(seen6 tunnelled)', want the gateway"
echo "ok: the listed program's IPv6 TCP goes through the tunnel"

sum=$(ip netns exec "$CLI" "$TMP/curl" -6 -s -m 20 'http://[2001:db8:113::10]:8086/big' | md5sum)
[ "$sum" = "$(md5sum <"$TMP/www/big")" ] || fail "the listed program's IPv6 download differs"
echo "ok: a 1 MB IPv6 download of the listed program arrives whole through the tunnel"

for n in 1450 3000; do
  got=$(udpask6 udp6 "$n")
  [ "$got" = "$n 2001:db8:113::1" ] ||
    fail "the listed program's $n-byte IPv6 datagram: '$got', want '$n 2001:db8:113::1'"
  echo "ok: the listed program's $n-byte IPv6 datagram goes through the tunnel"
done

[ "$(get6 othercurl 'http://[2001:db8:113::10]:8086/?direct' | cut -d' ' -f1)" = 200 ] ||
  fail "an unlisted program's IPv6 request failed"
[ "$(seen6 direct)" = 2001:db8:91::2 ] || fail "the unlisted program's IPv6 came from '$(seen6 direct)'"
got=$(udpask6 otherudp6 3000)
[ "$got" = "3000 2001:db8:91::2" ] || fail "the unlisted program's IPv6 datagram: '$got'"
echo "ok: an unlisted program's IPv6 TCP and UDP go direct"

[ "$(get6 curl 'http://[fd00:91::1]:8087/?ula' | cut -d' ' -f1)" = 200 ] ||
  fail "unique-local IPv6 of the listed program failed"
grep -q "GET /?ula" "$TMP/lan6.log" || fail "the gateway's LAN server did not see the request"
echo "ok: unique-local IPv6 of the listed program stays direct"

# The client's LAN prefix 2001:db8:91::/64 is on-link: a host there is reached directly by a
# listed program, as the LAN host's log shows the client's own address, not the tunnel's.
grep -q "^\[dbg\] LOCAL  IPv6 prefix 2001:db8:91::/64 of the local network stays direct" \
  "$TMP/engine-carry.out" || fail "the engine did not take the client's LAN prefix as local"
[ "$(get6 curl 'http://[2001:db8:91::5]:8088/?lanhost' | cut -d' ' -f1)" = 200 ] ||
  fail "the listed program could not reach the host on the client's global IPv6 prefix"
got=$(grep -F "GET /?lanhost " "$TMP/lanhost6.log" | head -n1 | cut -d' ' -f1 || true)
[ "$got" = 2001:db8:91::2 ] ||
  fail "the host on the client's global IPv6 prefix saw '$got', want the client's 2001:db8:91::2"
echo "ok: the listed program reaches a host on the client's global IPv6 prefix directly"

# The LAN gains a second global prefix, 2001:db8:92::/64, during the run: once the engine has read
# the routes again the listed program reaches the LAN host there directly too. The client gives
# the address up again afterwards (its other IPv6 must not leave from it), and the engine sees the
# prefix go.
engine_logged() {  # <line pattern>: true once the engine's output has the line, at most 10 s
  for _ in $(seq 100); do
    grep -q "$1" "$TMP/engine-carry.out" && return 0
    sleep 0.1
  done
  return 1
}
splittopo_lan6_second
engine_logged "^\[dbg\] LOCAL  IPv6 prefix 2001:db8:92::/64 of the local network stays direct" ||
  fail "the engine did not take the LAN's new prefix as local within 10 s"
[ "$(get6 curl 'http://[2001:db8:92::5]:8089/?lanhost2' | cut -d' ' -f1)" = 200 ] ||
  fail "the listed program could not reach the host on the LAN's new IPv6 prefix"
got=$(grep -F "GET /?lanhost2 " "$TMP/lanhost6b.log" | head -n1 | cut -d' ' -f1 || true)
[ "$got" = 2001:db8:92::2 ] ||
  fail "the host on the LAN's new IPv6 prefix saw '$got', want the client's 2001:db8:92::2"
ip -n "$CLI" addr del 2001:db8:92::2/64 dev "qmnfc$ID"
engine_logged "^\[dbg\] LOCAL  IPv6 prefix 2001:db8:92::/64 has left the local network" ||
  fail "the engine did not see the LAN's new prefix go within 10 s"
echo "ok: the listed program reaches a host on a prefix the LAN gained during the run directly"

# The listed site: its AAAA answer comes back through the tunnel, is learned, and the unlisted
# program's connection to that address goes through the tunnel.
[ "$(get6 othercurl 'http://site6.test:8086/?site' | cut -d' ' -f1)" = 200 ] ||
  fail "the unlisted program's request to the listed site failed"
[ "$(seen6 site)" = 2001:db8:113::1 ] ||
  fail "the listed site's IPv6 address was reached from '$(seen6 site)', want the gateway"
grep -q "^\[dbg\] SITE   site6.test → \[2001:db8:113::10\] learned" "$TMP/engine-carry.out" ||
  fail "no debug line for the learned IPv6 address"
echo "ok: the listed site's IPv6 address goes through the tunnel for an unlisted program"

stop_engine "$TMP/engine-carry.out"
[ "$(get6 curl 'http://[2001:db8:113::10]:8086/?after' | cut -d' ' -f1)" = 200 ] ||
  fail "IPv6 of the listed program failed after stop"
[ "$(seen6 after)" = 2001:db8:91::2 ] || fail "after stop the web host saw '$(seen6 after)'"
echo "ok: after stop IPv6 keeps its usual path"

echo "PASS"
