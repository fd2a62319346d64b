// The leak-guard contract of full-tunnel mode: system firewall rules that keep what the tunnel
// should carry from leaving through another interface, where a leak switch asks for it.
//
// A guard acts for its own process only and removes what it set when asked, and when the process
// ends: on Windows its filters belong to a dynamic session of the filtering engine, which the
// system deletes with the process, however it ends; on Linux its rules are named after the
// process, and removeLeftovers of a later run deletes those of a process that no longer exists.
#pragma once

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

// The firewall mark (SO_MARK) every socket of the engine's own traffic carries on Linux: the
// WireGuard device's and the endpoint look-up's. The Linux guard lets packets with this mark
// through; on Windows the guard knows the process by its executable instead.
inline constexpr uint32_t ownTrafficMark = 0x51a1;

// What the kill switch lets leave outside the tunnel; everything else is blocked, in both
// families, whether or not the tunnel carries IPv6.
struct KillSwitchPolicy {
    uint64_t tunLUID = 0;  // the tunnel adapter: everything through it (and loopback) passes
    // The engine's own process passes (ownTrafficMark on Linux, the executable on Windows); the
    // peer's endpoint passes as well, wherever it is and whatever its port.
    IPAddr endpoint;
    uint16_t endpointPort = 0;
    std::vector<IPAddr> dnsServers;  // DNS (TCP and UDP port 53) passes to these only
    // The on-link prefixes of both families of the other interfaces (the local network:
    // printers, shares), as the caller read them from the routing tables.
    std::vector<IPPrefix> onLink;
    std::vector<IPAddr> disallowed;  // DisallowedIPs: reached directly
    // Always passing, not named here: DHCP (UDP 67/68, DHCPv6 546/547), IPv6 router and
    // neighbour discovery, link-local, multicast and limited-broadcast destinations.
};

class LeakGuardApi {
  public:
    virtual ~LeakGuardApi() = default;

    // Blocks what the policy does not let through, for packets that would leave through any
    // interface but policy.tunLUID and loopback. Replaces a block this guard set before, and
    // only once the new one holds, so nothing leaks in between (a network change sets the
    // block again with the new network's prefixes); when setting it fails, the old one stays.
    virtual Error setKillSwitch(const KillSwitchPolicy& policy) = 0;
    // Removes the block; nothing happens when there is none. Failures are ignored.
    virtual void removeKillSwitch() = 0;
    // Removes what guards of runs that ended without removing it (a killed process) left
    // behind. Failures are ignored.
    virtual void removeLeftovers() = 0;

    // Makes every IPv6 destination without a more specific route (everything the default route
    // would carry) fail at once, while on-link and link-local destinations keep their routes.
    // Replaces what an earlier run left of the same block.
    virtual Error blockIPv6(uint64_t tunLUID) = 0;
    // Removes the block (also one a killed run left); failures are ignored.
    virtual void unblockIPv6() = 0;
};

}  // namespace quellmark
