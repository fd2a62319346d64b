// The leak switches of full-tunnel mode. The two /1 routes keep routed IPv4 traffic in the
// tunnel, but not DNS: Windows sends a name query to the DNS servers of every adapter at once,
// and a resolver on the LAN is reached over its connected route, outside the tunnel. With
// KillSwitch on, DNS that would leave through any other interface is blocked for as long as the
// tunnel runs (platform/leakguard.h).
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "platform/platform.h"

namespace quellmark {

struct Config;

class fullTunnelLeaks {
  public:
    // Sets what the switches of cfg ask for on the tunnel adapter tunLUID. Errors:
    // "kill switch: %w"; what was set before the failure is removed again.
    Error guard(const Config& cfg, Platform& platform, uint64_t tunLUID);
    // Removes what guard set; safe to call more than once.
    void release();

  private:
    Platform* platform_ = nullptr;
    bool dnsBlocked_ = false;
};

}  // namespace quellmark
