// The configuration: a WireGuard configuration file with the engine's own Peer keys
// (AllowedApps, DisallowedApps, DisallowedIPs, AllowedDomains, AllowedCIDRs), read into one
// validated record that every other unit reads without locks once it is built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "wire/ranges.h"

namespace quellmark {

class SystemApi;

// The mode derived from the two application lists.
enum SplitMode {
    ModeAllowlist = 0,  // AllowedApps has entries
    ModeBlocklist = 1,  // only DisallowedApps has entries
    ModeAll = 2,        // neither: full tunnel
};

// The tunnel MTU a file may set: at least the IPv4 datagram every link must carry, at most what
// an IP header can state. IPv6 needs every link to carry 1280 bytes: below that the tunnel
// carries IPv4 only.
inline constexpr int minTunnelMTU = 576;
inline constexpr int maxTunnelMTU = 65535;
inline constexpr int minIPv6MTU = 1280;

inline constexpr size_t maxAllowedDomains = 512;
inline constexpr size_t maxAllowedCIDRs = 1024;

// The system resolver: IPv4 and IPv6 addresses of a host name, in the resolver's order.
using HostResolver = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;

struct Config {
    std::optional<IPAddr> Address;  // first IPv4 entry of the Address key
    // First IPv6 entry of the Address key: the tunnel carries IPv6 as well. Nothing when there
    // is none, or when the MTU is below minIPv6MTU (finalize warns and drops it).
    std::optional<IPAddr> Address6;
    int Address6Bits = 128;        // the prefix length written with Address6; 128 when none
    std::string PrivateKey;        // base64 as written
    std::vector<std::string> DNS;  // entries as written
    int MTU = 1420;
    std::string PublicKey;
    std::string PresharedKey;  // empty: none
    std::string Endpoint;      // host:port; a resolved name is replaced by address:port
    std::string EndpointHost;  // the host name Endpoint named; empty for an address literal
    std::optional<IPAddr> EndpointIP;
    int EndpointPort = 0;
    int PersistentKeepalive = 25;  // seconds; 0 or less: off
    std::vector<std::string> AllowedApps;
    std::vector<std::string> DisallowedApps;
    std::vector<IPAddr> DisallowedIPs;
    std::vector<std::string> AllowedDomains;
    std::vector<IPPrefix> AllowedCIDRs;
    // Leak protection, off unless asked for: no IPv6 outside the tunnel for what the tunnel
    // carries, and no tunnelled packet sent directly when the tunnel cannot take it.
    bool BlockIPv6 = false;
    bool KillSwitch = false;

    Config() = default;
    Config(const Config&) = default;
    Config(Config&&) = default;
    Config& operator=(const Config&) = default;
    Config& operator=(Config&&) = default;
    ~Config();  // wipes the key texts

    // Completes and checks the record; resolves a host-name endpoint once.
    Error finalize(const HostResolver& resolve);

    SplitMode Mode() const;
    // True when the tunnel carries IPv6 (Address6 is set).
    bool carriesIPv6() const { return Address6.has_value(); }
    // The DNS entries that are addresses of one family (4 or 6), in the file's order.
    std::vector<IPAddr> dnsServers(int family) const;
    bool hasSites() const;
    // True when traffic of the executable named exe goes through the tunnel.
    bool ShouldTunnelApp(std::string_view exe) const;
    // As ShouldTunnelApp; an empty name (no owner found) tunnels only in block-list mode.
    bool shouldTunnel(std::string_view exe) const;
    // The WireGuard device's UAPI "set" text. It holds the private key: wipe it after use.
    Result<std::string> uapiConfig() const;
};

// Reads the file and parses it; "cannot read config: %w" when it cannot be read.
Result<Config> ParseConfigFile(const std::string& path, SystemApi& sys);
// Parses the text, then validates it with finalize. A leak switch with a value that is none, a
// key within two edits of a switch's name, and a switch outside the Interface section are
// errors naming the line ("config line %d: ..."); an MTU outside minTunnelMTU..maxTunnelMTU is
// ignored with a warning.
Result<Config> ParseConfig(std::string_view text, const HostResolver& resolve);

// List operations, each on the value text of one key.
std::vector<std::string> splitList(std::string_view val);
std::vector<std::string> normalizeApps(std::string_view val);
std::vector<std::string> normalizeDomains(std::string_view val);
std::vector<IPPrefix> parseSiteCIDRs(std::string_view val);
std::optional<IPAddr> firstIPv4(std::string_view val);
// The first entry that is an IPv6 address (not a mapped IPv4 one).
std::optional<IPAddr> firstIPv6(std::string_view val);
std::optional<IPAddr> parseIPorCIDR(std::string_view item);
bool validDomain(std::string_view d);
// A switch's value: true/yes/1/on or false/no/0/off, case ignored; nothing for any other text.
std::optional<bool> parseSwitch(std::string_view val);

// Whether p shares an address with one of the bypass ranges (wire/ranges.h).
bool overlapsBypass(const IPPrefix& p);
// The prefix's address with all host bits set (IPv4 only).
IPAddr lastAddr4(const IPPrefix& p);

bool containsFold(const std::vector<std::string>& list, std::string_view v);
// 64 lower-case hex digits of a base64 32-byte key.
Result<std::string> keyBase64ToHex(std::string_view b64);

const char* modeName(SplitMode m);

}  // namespace quellmark
