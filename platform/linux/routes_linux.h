// Linux back-end of the route-table-and-interfaces contract: rtnetlink for routes, addresses and
// the MTU (interface identifiers are interface indexes), resolvectl or resolvconf for DNS servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/routes.h"

struct nlmsghdr;

namespace quellmark {

// The routing protocol number of every route this back-end adds ("proto 242" in `ip route`): a
// deletion matches it, so a route another program added since, equal in all else, is never taken.
inline constexpr uint8_t routeProto = 242;

class LinuxRoutes : public RouteApi {
  public:
    Result<std::vector<RouteRow>> listRoutes(int family) override;
    // RTM_GETROUTE for dest, as `ip route get` asks it.
    Result<RouteRow> bestRoute(const IPAddr& dest) override;
    std::string interfaceName(uint64_t ifLUID) override;
    Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                   uint32_t metric) override;
    // Only routes of the protocol addRoute gives (RTPROT_BOOT) match.
    Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                      uint32_t metric) override;
    // IPv6 addresses are added without duplicate address detection (usable at once), after
    // IPv6 is switched on for the link (new links may start with it off).
    Error setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) override;
    // Only the MTU has a meaning here, and it is the link's, for both families; the other
    // settings are skipped.
    Result<InterfaceSettings> getInterface(uint64_t ifLUID, int family) override;
    Error setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) override;
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
    // The nameserver lines of /etc/resolv.conf (ip netns exec puts a namespace's own file there).
    Result<std::vector<IPAddr>> nameServers() override;
};

// The IPv4 addresses of the "nameserver" lines of a resolv.conf text, in order, each once,
// loopback ones left out; IPv6 ones, comments and other keywords are skipped.
std::vector<IPAddr> parseNameServers(std::string_view resolvConf);

// What one rtnetlink message the kernel sent says, read without a socket:
// a route of a dump, when it is an IPv4 or IPv6 unicast route of the main table (a missing
// address reads as the family's unspecified one, a missing number 0; usable unless the route is
// dead or its link down);
std::optional<RouteRow> dumpedRoute(const nlmsghdr* msg);
// the route a lookup answered with (an IPv4 or IPv6 RTM_NEWROUTE naming its interface);
std::optional<RouteRow> lookedUpRoute(const nlmsghdr* msg);
// an address of interface ifIndex, the local one where the message has both;
std::optional<IPPrefix> linkAddress(const nlmsghdr* msg, int ifIndex);
// the MTU a link message states.
std::optional<uint32_t> statedMTU(const nlmsghdr* msg);

// The interface's addresses of both families, as prefixes.
Result<std::vector<IPPrefix>> linkAddresses(int ifIndex);
// Removes the DNS record that setDNS gave the interface through resolvconf, if it did.
void forgetDNS(const std::string& ifName);

}  // namespace quellmark
