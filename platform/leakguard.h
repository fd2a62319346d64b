// The leak-guard contract of full-tunnel mode: system firewall rules that keep what the tunnel
// should carry from leaving through another interface, where a leak switch asks for it.
//
// A guard acts for its own process only and removes what it set when asked, and when the process
// ends: on Windows its filters belong to a dynamic session of the filtering engine, which the
// system deletes with the process, however it ends; on Linux its rules are named after the
// process, and removeLeftovers of a later run deletes those of a process that no longer exists.
#pragma once

#include <cstdint>

#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

class LeakGuardApi {
  public:
    virtual ~LeakGuardApi() = default;

    // Blocks DNS, TCP and UDP to port 53 over IPv4 and IPv6, that would leave through any
    // interface but tunLUID (the tunnel adapter) and loopback. The peer's endpoint stays
    // reachable even when it listens on port 53. Replaces a block this guard set before.
    virtual Error blockDNS(uint64_t tunLUID, const IPAddr& endpoint, uint16_t endpointPort) = 0;
    // Removes the block; nothing happens when there is none. Failures are ignored.
    virtual void unblockDNS() = 0;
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
