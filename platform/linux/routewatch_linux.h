// Linux back-end of the network watcher: an rtnetlink socket subscribed to the IPv4 route, IPv4
// address and link groups.
#pragma once

#include "platform/routewatch.h"

namespace quellmark {

class LinuxRouteWatch : public RouteWatchApi {
  public:
    Result<std::unique_ptr<RouteWatch>> watch(std::function<void()> onChange) override;
};

}  // namespace quellmark
