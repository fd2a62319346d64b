// Following the network in full-tunnel mode: a task that watches the system's routes, addresses
// and links and, once a burst of changes has settled, lets the engine point its bypass routes at
// the way the system now sends the endpoint's datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/routewatch.h"
#include "session/netchanges.h"

namespace quellmark {

struct fullTunnel;

// A burst of changes (a link change brings several messages) is taken as settled once no change
// came for roamQuiet, and at the latest roamMaxDelay after its first change.
inline constexpr Duration roamQuiet = 1s;
inline constexpr Duration roamMaxDelay = 3s;

class fullTunnelRoamer {
  public:
    fullTunnelRoamer(fullTunnel& ft, RouteWatchApi& watch, Clock& clock)
        : ft_(ft), watchApi_(watch), clock_(clock) {}
    fullTunnelRoamer(const fullTunnelRoamer&) = delete;
    fullTunnelRoamer& operator=(const fullTunnelRoamer&) = delete;
    ~fullTunnelRoamer() { stop(); }

    // Subscribes to changes (of IPv6 too when the tunnel carries it or the kill switch is on)
    // and starts the task.
    Error start();
    // Ends the subscription and the task; a move under way finishes first. Any number of calls.
    void stop();
    // Settled bursts handled so far.
    uint64_t rounds() const { return rounds_.load(); }

  private:
    void loop();

    fullTunnel& ft_;
    RouteWatchApi& watchApi_;
    Clock& clock_;
    networkChanges changes_;
    Signal stopped_;
    std::unique_ptr<RouteWatch> watch_;
    std::atomic<uint64_t> rounds_{0};
    std::jthread thread_;
};

}  // namespace quellmark
