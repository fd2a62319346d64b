// WireGuard's cross-platform configuration texts ("UAPI").
//
// A "set" text is a list of key=value lines: the device keys first (private_key, listen_port,
// fwmark, replace_peers), then one section per peer, each opened by public_key= (remove,
// update_only, preshared_key, endpoint, persistent_keepalive_interval, replace_allowed_ips,
// allowed_ip, protocol_version). An empty line ends the text. parseUapiSet checks a whole text
// before anything is applied; its errors carry the errno the interface answers with in sysCode()
// and never show a key.
//
// The "get" text lists the device and every peer in the same keys plus the peer's counters and
// its last handshake time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "wireguard/bind.h"
#include "wireguard/crypto.h"

namespace quellmark {

// The errno values of the interface (Linux numbering on every platform).
constexpr int kUapiEIO = 5;
constexpr int kUapiEINVAL = 22;
constexpr int kUapiEPROTO = 71;
constexpr int kUapiEADDRINUSE = 98;

struct UapiPeerSet {
    WgKey publicKey;
    bool remove = false;
    bool updateOnly = false;
    std::optional<WgKey> presharedKey;  // all zero: no preshared key
    std::optional<WgEndpoint> endpoint;
    std::optional<uint16_t> persistentKeepalive;  // seconds, 0 = off
    bool replaceAllowedIPs = false;
    std::vector<IPPrefix> allowedIPs;  // masked
};

struct UapiSet {
    std::optional<WgKey> privateKey;  // all zero: no private key
    std::optional<uint16_t> listenPort;
    std::optional<uint32_t> fwmark;
    bool replacePeers = false;
    std::vector<UapiPeerSet> peers;
};

Result<UapiSet> parseUapiSet(std::string_view text);

struct UapiPeerState {
    WgKey publicKey;
    WgKey presharedKey;
    std::optional<WgEndpoint> endpoint;
    int64_t lastHandshakeWallNanos = 0;  // 0 before the first handshake
    uint64_t txBytes = 0;
    uint64_t rxBytes = 0;
    uint16_t persistentKeepalive = 0;
    std::vector<IPPrefix> allowedIPs;
};

struct UapiDeviceState {
    WgKey privateKey;  // all zero: none
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
    std::vector<UapiPeerState> peers;
};

std::string formatUapiGet(const UapiDeviceState& s);

}  // namespace quellmark
