// The local network's IPv6 prefixes, following the network: a capture task of the split engine
// that reads the prefixes (onLinkPrefixes6) when the engine starts and, when the platform can
// watch the network, again once a burst of changes of routes, addresses or links has settled,
// and hands each new list to the outbound path. It opens no handle and runs nothing per packet:
// it owns the subscription to the changes and a loop that waits for them.
//
// The subscription is taken before the first read, so a change between the two is not missed,
// and ends when the engine closes the task, after every loop has ended and before the outbound
// path goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/ipaddr.h"
#include "base/sync.h"
#include "platform/routes.h"
#include "platform/routewatch.h"
#include "session/netchanges.h"
#include "split/capture.h"

namespace quellmark {

class outboundPath;

// A burst of changes (a link change brings several reports) is taken as settled once no change
// came for localQuiet, and at the latest localMaxDelay after its first change.
inline constexpr Duration localQuiet = std::chrono::seconds(1);
inline constexpr Duration localMaxDelay = std::chrono::seconds(3);

class localPrefixWatch : public captureTask {
  public:
    // watch may be null: the prefixes are read at start only. Everything given must outlive the
    // task.
    localPrefixWatch(captureContext& ctx, RouteApi& routes, RouteWatchApi* watch,
                     const IPAddr& tunIP6, outboundPath& out)
        : ctx(ctx), routes(routes), watchApi(watch), tunIP6(tunIP6), out(out) {}

    // Subscribes to the network's changes, then reads the prefixes and hands them to the outbound
    // path. Neither failure fails the start: each is warned of (unreadable routes leave the
    // local network's prefixes to the tunnel until a change is read; without a subscription the
    // prefixes are read at start only).
    Error open(Divert& divert) override;
    // A loop while subscribed.
    bool runs() const override { return subscription != nullptr; }
    void run() override;
    void shutdown() override { changes.close(); }
    // Ends the subscription.
    void close() override { subscription.reset(); }

    // Settled bursts handled so far.
    uint64_t rounds() const { return rounds_.load(); }

  private:
    // Reads the prefixes and, when they differ from the last list handed over (or none was),
    // hands them to the outbound path with a debug line for each.
    void refresh();

    captureContext& ctx;
    RouteApi& routes;
    RouteWatchApi* watchApi;
    const IPAddr tunIP6;
    outboundPath& out;
    networkChanges changes;
    std::unique_ptr<RouteWatch> subscription;
    // The last list handed over, if any (open's, then the loop's).
    bool handedOver = false;
    std::vector<IPPrefix> current;
    std::atomic<uint64_t> rounds_{0};
};

}  // namespace quellmark
