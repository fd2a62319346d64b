// Linux back-end of the network watcher: an rtnetlink socket subscribed to the IPv4 route, IPv4
// address and link groups (and the IPv6 route and address groups when asked).
#pragma once

#include "platform/routewatch.h"

namespace quellmark {

class LinuxRouteWatch : public RouteWatchApi {
  public:
    Result<std::unique_ptr<RouteWatch>> watch(std::function<void()> onChange, bool ipv6) override;
};

}  // namespace quellmark
