// Full-tunnel engine: every IPv4 packet of the machine goes through the tunnel by the system's own
// routing. A virtual adapter carries the WireGuard device; it gets the tunnel address, the DNS
// servers and two /1 routes that together cover IPv4, while /32 host routes keep the peer's
// endpoint and the disallowed addresses on the physical default gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "fulltunnel/leaks.h"
#include "fulltunnel/runrecord.h"
#include "platform/platform.h"
#include "platform/routes.h"
#include "wireguard/device.h"

namespace quellmark {

struct Config;

// The adapter's name, and the metric of the bypass host routes.
inline constexpr const char* fullTunnelAdapterName = "Quellmark";
inline constexpr uint32_t fullTunnelBypassMetric = 5;

struct fullTunnel {
    const Config* cfg = nullptr;    // shared, read-only for the run
    std::shared_ptr<WgDevice> dev;  // set once the device is up
    uint64_t physLUID = 0;          // interface of the default route chosen at start
    IPAddr gateway;                 // its next hop
    IPAddr endpoint;                // the peer's IPv4 address
    bool epRoute = false;           // this run added the endpoint host route
    std::vector<IPAddr> disRoute;   // disallowed addresses this run added host routes for
    fullTunnelLeaks leaks;          // what the leak switches set
    RunRecord record;               // the bypass routes this run added, kept on disk
    std::atomic<bool> stopOnce{false};
    Platform* platform = nullptr;

    fullTunnel() = default;
    fullTunnel(const fullTunnel&) = delete;
    fullTunnel& operator=(const fullTunnel&) = delete;
    // Stops the engine unless that has been done.
    ~fullTunnel() { Stop(); }

    // Adds the bypass routes and configures the adapter tunLUID: address, tunnel routes,
    // interface settings, DNS servers.
    Error configureInterface(uint64_t tunLUID);
    // Removes the bypass routes this run added and closes the device (which removes the adapter
    // with everything set on it). Only the first call acts.
    void Stop();

  private:
    // Adds the bypass host route to a (named in the record first); on failure the record drops it.
    Error addBypass(const IPAddr& a);
};

struct fullTunnelStart {
    std::unique_ptr<fullTunnel> engine;
    std::shared_ptr<WgDevice> dev;
};

// Removes the bypass routes of killed runs (fulltunnel/runrecord.h), finds the default gateway,
// creates the adapter with the running WireGuard device on it and configures it. On error nothing
// it created is left behind.
Result<fullTunnelStart> startFullTunnel(const Config& cfg, Platform& platform);

struct defaultRoute {
    uint64_t ifLUID = 0;
    IPAddr gateway;
};

// The default route with a next hop and the smallest metric (the first of equals).
Result<defaultRoute> defaultGateway(RouteApi& routes);

// The plain IPv4 addresses among the texts, in order, duplicates kept.
std::vector<IPAddr> parseDNS(const std::vector<std::string>& list);

}  // namespace quellmark
