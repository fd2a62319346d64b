// The leak switches of full-tunnel mode. The two /1 routes keep routed IPv4 traffic in the
// tunnel, but nothing stops a program that binds to the physical interface, a resolver on the LAN
// that Windows asks beside the tunnel's, or IPv6. With KillSwitch on, nothing leaves through any
// interface but the tunnel adapter and loopback for as long as the tunnel runs, except what a
// working machine needs and the configuration asks for (platform/leakguard.h, KillSwitchPolicy):
// the engine's own traffic, DHCP, IPv6 neighbour discovery, link-local and multicast, DNS to the
// configured servers only, the local network's on-link prefixes and the DisallowedIPs addresses.
// With BlockIPv6 on, IPv6 destinations beyond the local network fail at once, so programs fall
// back to IPv4 (where the platform's guard can: elsewhere the start has said that the switch is
// not enforced). Without BlockIPv6 a block a killed run left is removed.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "platform/leakguard.h"
#include "platform/platform.h"

namespace quellmark {

struct Config;

// The kill switch's policy for cfg on the tunnel adapter tunLUID, with the on-link prefixes of
// both families of every other interface in routes: routes of one interface without a next hop,
// except default routes, loopback ones and those within the link-local, multicast and broadcast
// ranges the guards let pass whole; each prefix once. Fails when a routing table cannot be read.
Result<KillSwitchPolicy> killSwitchPolicy(const Config& cfg, RouteApi& routes, uint64_t tunLUID);

class fullTunnelLeaks {
  public:
    // Sets what the switches of cfg ask for on the tunnel adapter tunLUID. Errors:
    // "kill switch: %w", "block IPv6: %w"; what was set before the failure is removed again.
    Error guard(const Config& cfg, Platform& platform, uint64_t tunLUID);
    // The network changed. After the tunnel moved to another way (moved) both blocks are set
    // again, so that they keep the new network's local destinations reachable (the IPv6 block's
    // guard reads them itself); on the same way the kill switch is set again when the on-link
    // prefixes of either family are no longer those it lets through. A failure is a warning: the
    // old block stays.
    void networkChanged(bool moved);
    // Removes what guard set; safe to call more than once.
    void release();

  private:
    const Config* cfg_ = nullptr;
    Platform* platform_ = nullptr;
    uint64_t tunLUID_ = 0;
    bool killSwitch_ = false;
    std::vector<IPPrefix> onLink_;  // the on-link prefixes of the kill switch in force
    bool ipv6Blocked_ = false;
};

}  // namespace quellmark
