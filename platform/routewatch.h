// Watching the system's network: a subscription to changes of the IPv4 routes, the IPv4
// addresses and the links (interfaces coming, going, going up or down), and of the IPv6 routes
// and addresses where the subscriber asks for them.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"

namespace quellmark {

// One subscription; destroying it ends it, and no call of its onChange runs any more once the
// destructor has returned.
class RouteWatch {
  public:
    virtual ~RouteWatch() = default;
};

class RouteWatchApi {
  public:
    virtual ~RouteWatchApi() = default;
    // Calls onChange, on a thread of the watcher's, after changes of IPv4 routes, IPv4 addresses
    // or links, and with ipv6 also of IPv6 routes and addresses; one change may give several
    // calls and a burst may give one. onChange must not wait for long and must not destroy the
    // subscription.
    virtual Result<std::unique_ptr<RouteWatch>> watch(std::function<void()> onChange,
                                                      bool ipv6) = 0;
};

}  // namespace quellmark
