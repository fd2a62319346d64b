// Full-tunnel engine: every IPv4 packet of the machine (and every IPv6 one when the tunnel carries
// IPv6) goes through the tunnel by the system's own routing. A virtual adapter carries the
// WireGuard device; it gets the tunnel addresses, the DNS servers and two /1 routes that together
// cover IPv4 (and two that cover IPv6), while host routes (/32, /128) keep the peer's endpoint and
// the disallowed addresses outside the tunnel, each on the way the system sends its own
// destination (the local link, or a gateway).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
class fullTunnelRoamer;

struct defaultRoute {
    uint64_t ifLUID = 0;
    IPAddr gateway;  // the unspecified address (0.0.0.0, ::): dest is reached on-link
    friend bool operator==(const defaultRoute& a, const defaultRoute& b) {
        return a.ifLUID == b.ifLUID && a.gateway == b.gateway;
    }
};

// A bypass host route this run holds: its destination and the way it takes.
struct bypassRoute {
    IPAddr addr;
    defaultRoute way;
    friend bool operator==(const bypassRoute& a, const bypassRoute& b) {
        return a.addr == b.addr && a.way == b.way;
    }
};

// The adapter's name.
inline constexpr const char* fullTunnelAdapterName = "Quellmark";

struct fullTunnel {
    const Config* cfg = nullptr;        // shared, read-only for the run
    std::shared_ptr<WgDevice> dev;      // set once the device is up
    uint64_t physLUID = 0;              // interface of the way to the endpoint
    IPAddr gateway;                     // its next hop (unspecified: on-link)
    IPAddr endpoint;                    // the peer's address (IPv6 only when IPv6 is carried)
    bool epRoute = false;               // this run added the endpoint host route
    std::vector<bypassRoute> disRoute;  // host routes this run added for disallowed addresses
    fullTunnelLeaks leaks;              // what the leak switches set
    runRecord record;                   // the bypass routes this run added, kept on disk
    uint64_t tunLUID = 0;               // the adapter, once created
    std::atomic<bool> stopOnce{false};
    Platform* platform = nullptr;
    // Follows the network while the tunnel runs; none without a route watcher.
    std::unique_ptr<fullTunnelRoamer> roamer;

    fullTunnel();
    fullTunnel(const fullTunnel&) = delete;
    fullTunnel& operator=(const fullTunnel&) = delete;
    // Stops the engine unless that has been done.
    ~fullTunnel();

    // Adds the bypass routes and configures the adapter tunLUID: address, tunnel routes,
    // interface settings, DNS servers.
    Error configureInterface(uint64_t tunLUID);
    // Points the endpoint's bypass route at the way the system now sends the endpoint's
    // datagrams, and each disallowed address's at the way to that address, when it differs from
    // the current one or this run's routes have gone; tells the device to handshake again after
    // the endpoint's moved. Returns false when there is no way to the endpoint. Runs on the
    // roamer's thread only (or before it starts).
    bool followNetwork();
    // The disallowed addresses this run holds host routes for, in order.
    std::vector<IPAddr> disallowedHeld() const;
    // The endpoint moved to to (its host name now resolves there and a handshake there has
    // succeeded): its host route moves with it on the current way; the old one goes if this run
    // added it for the endpoint. A disallowed address's route of this run serves as the
    // endpoint's and is neither added again nor deleted by a move.
    void moveEndpoint(const IPAddr& to);
    // Stops following the network, removes the bypass routes this run holds at that moment and
    // closes the device (which removes the adapter with everything set on it). Only the first
    // call acts.
    void Stop();

  private:
    // Adds the bypass host route to a on ifLUID via hop, named in the record first; on failure
    // the record drops it unless held (this run holds that route already).
    Error addBypass(uint64_t ifLUID, const IPAddr& a, const IPAddr& hop, bool held);
    // Deletes a bypass host route of this run and drops it from the record.
    void deleteBypass(uint64_t ifLUID, const IPAddr& a, const IPAddr& hop);
    // Adds the endpoint's bypass route on epWay and each disallowed address's on the way the
    // system sends that address (a held route stays where no way is found); logs as the start
    // does when logAll, otherwise only failures. Fills epRoute and disRoute with what it now
    // holds.
    void addBypassRoutes(const defaultRoute& epWay, bool logAll);
    // This run's bypass routes as route rows (those that hide the physical route).
    std::vector<RouteRow> heldRoutes() const;
    // Keeps the device's socket on physLUID; a failure is a warning.
    void bindSocket();
    bool waiting_ = false;  // no way to the endpoint outside the tunnel was found last time
    // Serialises the route moves (the roamer's and the endpoint's) and Stop's removal.
    std::mutex routesMu_;
};

struct fullTunnelStart {
    std::unique_ptr<fullTunnel> engine;
    std::shared_ptr<WgDevice> dev;
};

// Removes the bypass routes of killed runs (fulltunnel/runrecord.h), finds the way to the
// endpoint, creates the adapter with the running WireGuard device on it and configures it, then
// follows the network with the platform's route watcher (when it has one). On error nothing it
// created is left behind.
Result<fullTunnelStart> startFullTunnel(const Config& cfg, Platform& platform);

// The way the system sends packets to dest outside the tunnel: the system's own route lookup,
// unless its answer is on the adapter tunIf or is one of the routes in held (the tunnel's routes
// and this run's bypass routes hide the physical route while the tunnel runs). Then the routing
// table without the adapter's routes and without held, ranked as the system ranks it: the longest
// prefix that holds dest, then the smallest route metric plus interface metric, then table order;
// routes that carry nothing now and routes of metric 4294967295 take no part. Only routes of
// dest's family count, and of those only ones whose next hop is of it. A route through a
// loopback interface leads nowhere outside the machine: it is never the way. With no such route:
// "no active default gateway".
Result<defaultRoute> defaultGateway(RouteApi& routes, const IPAddr& dest, uint64_t tunIf = 0,
                                    const std::vector<RouteRow>& held = {});

// The plain IPv4 addresses among the texts, in order, duplicates kept. (The IPv6 servers of a
// tunnel that carries IPv6 are Config::dnsServers(6).)
std::vector<IPAddr> parseDNS(const std::vector<std::string>& list);

}  // namespace quellmark
