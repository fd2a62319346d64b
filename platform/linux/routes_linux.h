// Linux back-end of the route-table-and-interfaces contract: rtnetlink for routes, addresses and
// the MTU (interface identifiers are interface indexes), resolvectl or resolvconf for DNS servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/routes.h"

namespace quellmark {

class LinuxRoutes : public RouteApi {
  public:
    Result<std::vector<RouteRow>> listRoutes() override;
    // RTM_GETROUTE for dest, as `ip route get` asks it.
    Result<RouteRow> bestRoute(const IPAddr& dest) override;
    std::string interfaceName(uint64_t ifLUID) override;
    Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                   uint32_t metric) override;
    // Only routes of the protocol addRoute gives (RTPROT_BOOT) match.
    Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                      uint32_t metric) override;
    Error setUnicastAddress(uint64_t ifLUID, const IPPrefix& addr) override;
    // Only the MTU has a meaning here; the other settings are skipped.
    Result<InterfaceSettings> getInterface(uint64_t ifLUID) override;
    Error setInterface(uint64_t ifLUID, const InterfaceSettings& s) override;
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
    // The nameserver lines of /etc/resolv.conf (ip netns exec puts a namespace's own file there).
    Result<std::vector<IPAddr>> nameServers() override;
};

// The IPv4 addresses of the "nameserver" lines of a resolv.conf text, in order, each once,
// loopback ones left out; IPv6 ones, comments and other keywords are skipped.
std::vector<IPAddr> parseNameServers(std::string_view resolvConf);

// The interface's addresses of both families, as prefixes.
Result<std::vector<IPPrefix>> linkAddresses(int ifIndex);
// Removes the DNS record that setDNS gave the interface through resolvconf, if it did.
void forgetDNS(const std::string& ifName);

}  // namespace quellmark
