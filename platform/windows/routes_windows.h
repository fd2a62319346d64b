// Windows back-end of the route-table-and-interfaces contract (IP Helper). Interfaces are named
// by their LUID. The IP Helper procedures are resolved from the system directory at run time:
// some of them are missing from older Windows releases (and from Wine), and a missing one must
// fail its call, not the start of the process.
//
// This back-end lists the IPv4 routing table (GetIpForwardTable2); the write operations answer
// that they are not available in this build.
#pragma once

#include "platform/routes.h"

namespace quellmark {

class WindowsRoutes : public RouteApi {
  public:
    Result<std::vector<RouteRow>> listRoutes() override;
    Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                   uint32_t metric) override;
    Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop) override;
    Error setUnicastAddress(uint64_t ifLUID, const IPPrefix& addr) override;
    Result<InterfaceSettings> getInterface(uint64_t ifLUID) override;
    Error setInterface(uint64_t ifLUID, const InterfaceSettings& s) override;
    Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) override;
};

}  // namespace quellmark
