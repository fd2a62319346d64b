// The leak switches of full-tunnel mode. The two /1 routes keep routed IPv4 traffic in the
// tunnel, but not DNS: Windows sends a name query to the DNS servers of every adapter at once,
// and a resolver on the LAN is reached over its connected route, outside the tunnel. With
// KillSwitch on, DNS that would leave through any other interface is blocked for as long as the
// tunnel runs (platform/leakguard.h). The engine carries IPv4 only; with BlockIPv6 on, IPv6
// destinations beyond the local network fail at once, so programs fall back to IPv4 (where the
// platform's guard can: elsewhere the start has said that the switch is not enforced). Without
// BlockIPv6 a block a killed run left is removed.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "platform/platform.h"

namespace quellmark {

struct Config;

class fullTunnelLeaks {
  public:
    // Sets what the switches of cfg ask for on the tunnel adapter tunLUID. Errors:
    // "kill switch: %w", "block IPv6: %w"; what was set before the failure is removed again.
    Error guard(const Config& cfg, Platform& platform, uint64_t tunLUID);
    // The network changed (the tunnel followed it): the IPv6 block is set again, so that it keeps
    // the new network's local destinations reachable; a failure is a warning, the old block stays.
    void networkChanged(uint64_t tunLUID);
    // Removes what guard set; safe to call more than once.
    void release();

  private:
    Platform* platform_ = nullptr;
    bool dnsBlocked_ = false;
    bool ipv6Blocked_ = false;
};

}  // namespace quellmark
