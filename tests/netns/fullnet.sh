# shellcheck shell=bash
# Network namespaces for running quellmark-core in full-tunnel mode against a wireguard-go peer,
# part of the namespace-test library (lib.sh sources it; source lib.sh). Used by the full-mode
# namespace tests and scripts/demo.sh; needs root, iproute2, iptables, wireguard-go, wg, python3
# and curl.
#
#   client (FN_C)  10.201.1.2 ---- 10.201.1.1  gateway (FN_G)  10.201.2.1 ---- 10.201.2.2  web (FN_W)
#                  default via 10.201.1.1       wireguard-go on 10.201.9.1:51820       10.201.2.3
#                                               tunnel 10.66.0.1/24, NAT of 10.66.0.0/24
#                                               towards the web host
#
# The client's tunnel address is 10.66.0.2; what leaves the tunnel reaches the web host with the
# gateway's address 10.201.2.1, while direct traffic arrives from 10.201.1.2. The web host runs
# python3 -m http.server on port 8080 and logs each request with the caller's address.

# The common start of a full-mode namespace test: netns_test_start with these tools, and at exit
# the run whose pid is in ENGINE_PID (if any) is killed and the namespaces are taken down.
fullnet_test_start() { # <tool...>
    netns_test_start "$@"
    ENGINE_PID=
    trap fullnet_test_cleanup EXIT
    trap 'exit 1' INT TERM
}
fullnet_test_cleanup() {
    [ -n "$ENGINE_PID" ] && kill -KILL "$ENGINE_PID" 2>/dev/null
    fullnet_down
}

# fullnet_up <tag>: builds the topology, its namespaces and files named by tag (make it unique:
# the pid of the test).
fullnet_up() {
    local tag=$1
    FN_DIR=$(mktemp -d "/tmp/qmlf-$tag-XXXXXX")
    FN_C="qmlf-c-$tag"
    FN_G="qmlf-g-$tag"
    FN_W="qmlf-w-$tag"
    FN_WG="qmlf$tag"
    FN_PIDS=()

    ip netns add "$FN_C"
    ip netns add "$FN_G"
    ip netns add "$FN_W"
    for ns in "$FN_C" "$FN_G" "$FN_W"; do ip -n "$ns" link set lo up; done

    ip link add qmlfc0 netns "$FN_C" type veth peer name qmlfg0 netns "$FN_G"
    ip link add qmlfg1 netns "$FN_G" type veth peer name qmlfw0 netns "$FN_W"
    ip -n "$FN_C" addr add 10.201.1.2/24 dev qmlfc0
    ip -n "$FN_G" addr add 10.201.1.1/24 dev qmlfg0
    ip -n "$FN_G" addr add 10.201.9.1/32 dev lo
    ip -n "$FN_G" addr add 10.201.2.1/24 dev qmlfg1
    ip -n "$FN_W" addr add 10.201.2.2/24 dev qmlfw0
    ip -n "$FN_W" addr add 10.201.2.3/24 dev qmlfw0
    ip -n "$FN_C" link set qmlfc0 up
    ip -n "$FN_G" link set qmlfg0 up
    ip -n "$FN_G" link set qmlfg1 up
    ip -n "$FN_W" link set qmlfw0 up
    ip -n "$FN_C" route add default via 10.201.1.1 metric 100
    ip -n "$FN_W" route add default via 10.201.2.1
    ip netns exec "$FN_G" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$FN_G" iptables -w -t nat -A POSTROUTING -s 10.66.0.0/24 -o qmlfg1 -j MASQUERADE

    # The peer: wireguard-go in the gateway namespace.
    umask 077
    wg genkey >"$FN_DIR/gw.key"
    wg genkey >"$FN_DIR/client.key"
    wg pubkey <"$FN_DIR/gw.key" >"$FN_DIR/gw.pub"
    wg pubkey <"$FN_DIR/client.key" >"$FN_DIR/client.pub"
    # wg set below fails when wireguard-go did not come up.
    start_wireguard_go "$FN_G" "$FN_WG" "$FN_DIR/wireguard-go.log" || true
    FN_PIDS+=("$GO_PID")
    ip netns exec "$FN_G" wg set "$FN_WG" private-key "$FN_DIR/gw.key" listen-port 51820 \
        peer "$(cat "$FN_DIR/client.pub")" allowed-ips 10.66.0.2/32
    ip -n "$FN_G" addr add 10.66.0.1/24 dev "$FN_WG"
    ip -n "$FN_G" link set "$FN_WG" up

    # The web host.
    mkdir -p "$FN_DIR/www"
    echo "hello from the web host" >"$FN_DIR/www/index.html"
    ip netns exec "$FN_W" python3 -m http.server 8080 --directory "$FN_DIR/www" \
        >"$FN_DIR/web.log" 2>&1 &
    FN_PIDS+=($!)
    for i in $(seq 1 50); do
        ip netns exec "$FN_W" bash -c 'exec 3<>/dev/tcp/10.201.2.2/8080' 2>/dev/null && break
        sleep 0.1
    done

    # The client's configuration: full tunnel (no applications), one disallowed address, and DNS
    # servers when FN_DNS names them.
    {
        echo "[Interface]"
        echo "PrivateKey = $(cat "$FN_DIR/client.key")"
        echo "Address = 10.66.0.2/32"
        echo "MTU = 1380"
        if [ -n "${FN_DNS:-}" ]; then echo "DNS = $FN_DNS"; fi
        echo
        echo "[Peer]"
        echo "PublicKey = $(cat "$FN_DIR/gw.pub")"
        echo "Endpoint = 10.201.9.1:51820"
        echo "PersistentKeepalive = 25"
        echo "DisallowedIPs = 10.201.2.3"
    } >"$FN_DIR/client.conf"
}

# fullnet_ipv6: adds IPv6 to the topology fullnet_up built (call it after fullnet_up):
#
#   client 2001:db8:1::2/64 ---- 2001:db8:1::1/64, fe80::1  gateway  2001:db8:2::1/64 ---- web
#          default via fe80::1        wireguard-go also on [2001:db8:9::1]:51820      2001:db8:2::2
#                                     tunnel fd66::1/64, NAT66 of fd66::/64           2001:db8:2::3
#                                     towards the web host
#
# The client's tunnel addresses are 10.66.0.2 and fd66::2; what leaves the tunnel over IPv6
# reaches the web host with the gateway's address 2001:db8:2::1, direct IPv6 with 2001:db8:1::2.
# The web host serves the same page over IPv6 on port 8086 and logs each request with the caller's
# address (fullnet_get6, fullnet_seen6). $FN_DIR/client6.conf is the dual-stack configuration:
# the IPv6 endpoint, one disallowed address of each family, DNS servers of both families.
fullnet_ipv6() {
    ip -n "$FN_C" addr add 2001:db8:1::2/64 dev qmlfc0 nodad
    ip -n "$FN_G" addr add 2001:db8:1::1/64 dev qmlfg0 nodad
    ip -n "$FN_G" addr add fe80::1/64 dev qmlfg0 nodad
    ip -n "$FN_G" addr add 2001:db8:9::1/128 dev lo
    ip -n "$FN_G" addr add 2001:db8:2::1/64 dev qmlfg1 nodad
    ip -n "$FN_W" addr add 2001:db8:2::2/64 dev qmlfw0 nodad
    ip -n "$FN_W" addr add 2001:db8:2::3/64 dev qmlfw0 nodad
    ip -n "$FN_C" -6 route add default via fe80::1 dev qmlfc0 metric 100
    ip -n "$FN_W" -6 route add default via 2001:db8:2::1
    ip netns exec "$FN_G" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip netns exec "$FN_G" ip6tables -w -t nat -A POSTROUTING -s fd66::/64 -o qmlfg1 -j MASQUERADE
    ip netns exec "$FN_G" wg set "$FN_WG" peer "$(cat "$FN_DIR/client.pub")" \
        allowed-ips 10.66.0.2/32,fd66::2/128
    ip -n "$FN_G" addr add fd66::1/64 dev "$FN_WG" nodad

    ip netns exec "$FN_W" python3 -m http.server 8086 --bind :: --directory "$FN_DIR/www" \
        >"$FN_DIR/web6.log" 2>&1 &
    FN_PIDS+=($!)
    for _ in $(seq 1 50); do
        ip netns exec "$FN_W" bash -c 'exec 3<>/dev/tcp/2001:db8:2::2/8086' 2>/dev/null && break
        sleep 0.1
    done

    sed -e 's|^Address = .*|Address = 10.66.0.2/32, fd66::2/128|' \
        -e 's|^Endpoint = .*|Endpoint = [2001:db8:9::1]:51820|' \
        -e 's|^DisallowedIPs = .*|DisallowedIPs = 10.201.2.3, 2001:db8:2::3|' \
        -e '/^DNS = /d' -e 's|^MTU = \(.*\)|MTU = \1\nDNS = 10.66.0.1, fd66::1|' \
        "$FN_DIR/client.conf" >"$FN_DIR/client6.conf"
}

# Fetches the web host's IPv6 page at address $1 from the client namespace, marked by $2.
fullnet_get6() {
    ip netns exec "$FN_C" curl -6 -s --max-time 5 "http://[$1]:8086/?$2"
}

# The caller's address the web host logged for the IPv6 request marked $1, or nothing.
fullnet_seen6() {
    grep -F "\"GET /?$1 " "$FN_DIR/web6.log" | tail -n 1 | cut -d' ' -f1
}

# Fetches the web host's page at address $1 from the client namespace, with the request marked
# by the word $2; prints the body.
fullnet_get() {
    ip netns exec "$FN_C" curl -s --max-time 5 "http://$1:8080/?$2"
}

# The caller's address the web host logged for the request marked $1, or nothing.
fullnet_seen() {
    grep -F "\"GET /?$1 " "$FN_DIR/web.log" | tail -n 1 | cut -d' ' -f1
}

fullnet_down() {
    local p
    for p in "${FN_PIDS[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
    done
    # The records quellmark-core keeps for the client's namespace (a killed run leaves its own).
    if [ -n "${FN_C:-}" ] && ip netns exec "$FN_C" true 2>/dev/null; then
        rm -rf "/run/quellmark/net-$(ip netns exec "$FN_C" stat -L -c %i /proc/self/ns/net)"
    fi
    for ns in "${FN_C:-}" "${FN_G:-}" "${FN_W:-}"; do
        [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done
    [ -n "${FN_DIR:-}" ] && rm -rf "$FN_DIR"
    FN_PIDS=()
    return 0
}
