#!/usr/bin/env bash
# Demonstration: quellmark-core as a full-tunnel VPN client against a local wireguard-go peer.
#
# Installs the dependencies, builds quellmark-core, creates three network namespaces (a client, a
# gateway running wireguard-go with NAT, and a web host), runs quellmark-core in the client
# namespace, shows its console lines and a request that goes through the tunnel, stops it with
# SIGTERM and removes everything again, also when interrupted. Then the same in split mode: curl
# allow-listed goes through the tunnel, a copy of curl under another name goes direct. Touches
# nothing outside the namespaces it creates (and, for split mode, the client namespace's
# /etc/netns/<name>/resolv.conf). Needs root (namespaces, TUN devices, routes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" != 0 ]; then
    echo "demo.sh needs root: it installs packages, creates network namespaces, a TUN device" >&2
    echo "and routes inside them. Run it as root: scripts/demo.sh (sudo scripts/demo.sh from a user account)" >&2
    exit 1
fi

step() { printf '\n== %s\n' "$*"; }

step "installing dependencies"
scripts/install-deps.sh

step "building quellmark-core"
source scripts/ccache-env.sh
cmake -S . -B build -G Ninja "${QM_LAUNCHER[@]}" >/dev/null
ninja -C build quellmark-core

# shellcheck source=../tests/netns/lib.sh
. "$root/tests/netns/lib.sh"
qm_pid=
cleanup() {
    set +e
    [ -n "$qm_pid" ] && kill -TERM "$qm_pid" 2>/dev/null && wait "$qm_pid" 2>/dev/null
    fullnet_down
    echo "namespaces removed"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

step "creating namespaces: client, gateway (wireguard-go, NAT), web host"
fullnet_up "demo$$"
echo "client configuration ($FN_DIR/client.conf, private key not shown):"
grep -v '^PrivateKey' "$FN_DIR/client.conf" | sed 's/^/    /'

step "before the tunnel: a request from the client"
fullnet_get 10.201.2.2 before
echo "the web host saw the request coming from $(fullnet_seen before) (the client itself)"

step "starting quellmark-core run -config client.conf in the client namespace"
ip netns exec "$FN_C" "$root/build/quellmark-core" run -config "$FN_DIR/client.conf" \
    >"$FN_DIR/out" 2>&1 &
qm_pid=$!
for _ in $(seq 1 150); do
    grep -q 'TUNNEL_UP' "$FN_DIR/out" && break
    kill -0 "$qm_pid" 2>/dev/null || break
    sleep 0.1
done
sleep 0.5
sed 's/^/    /' "$FN_DIR/out"
grep -q 'TUNNEL_UP' "$FN_DIR/out" || { echo "the tunnel did not come up"; exit 1; }
command -v resolvectl >/dev/null ||
    echo "(this machine has no resolvectl, so the DNS-cache flush fails and says so)"

step "routes in the client namespace while the tunnel runs"
ip -n "$FN_C" route show | sed 's/^/    /'

step "through the tunnel: the same request"
fullnet_get 10.201.2.2 through-the-tunnel
echo "the web host saw the request coming from $(fullnet_seen through-the-tunnel)" \
    "(the gateway's NAT address: it went through the tunnel)"
echo "the peer's view:"
ip netns exec "$FN_G" wg show "$FN_WG" | sed 's/^/    /'

step "stopping quellmark-core with SIGTERM"
kill -TERM "$qm_pid"
set +e
wait "$qm_pid"
rc=$?
set -e
qm_pid=
tail -n 1 "$FN_DIR/out" | sed 's/^/    /'
echo "exit status $rc"

step "after the tunnel: direct again"
fullnet_get 10.201.2.2 after
echo "the web host saw the request coming from $(fullnet_seen after)"
ip -n "$FN_C" route show | sed 's/^/    /'

step "split mode: the same client, but only curl is allow-listed"
# Its own namespaces (tests/netns/splittopo.sh), removed when this part ends. "othercurl" is a copy
# of curl under another name: same program, not on the list.
set +e
(
    QM_BIN=$root/build/quellmark-core
    splittopo_up
    write_config "$TMP/split.conf" "AllowedApps = curl"
    echo "client configuration (private key not shown):"
    grep -v '^PrivateKey' "$TMP/split.conf" | sed 's/^/    /'
    start_engine "$TMP/split.conf" "$TMP/engine.out"
    fetch curl http://203.0.113.10/split-curl
    fetch othercurl http://203.0.113.10/split-othercurl
    sleep 0.5
    sed 's/^/    /' "$TMP/engine.out"
    echo "curl      -> the web host saw $(who "$TMP/web.log" /split-curl)" \
        "(the gateway's NAT address: through the tunnel)"
    echo "othercurl -> the web host saw $(who "$TMP/web.log" /split-othercurl)" \
        "(the client's own address: direct)"
    echo "netfilter chains of the engine in the client namespace:"
    ip netns exec "$CLI" iptables -w -t mangle -S | grep quellmark | sed 's/^/    /'
    stop_engine "$TMP/engine.out"
)
rc=$?
set -e
[ "$rc" = 77 ] && echo "(split mode is not part of this build yet)"
[ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
