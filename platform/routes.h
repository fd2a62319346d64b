// The route-table-and-interfaces contract: the routing table of each family (IPv4, IPv6), the
// adapter's addresses, interface settings and DNS servers. Interfaces are named by a 64-bit
// identifier that stays valid while the interface exists (the interface LUID on Windows, the
// interface index on Linux).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

struct RouteRow {
    uint64_t ifLUID = 0;
    IPPrefix dest;
    IPAddr nextHop;  // the unspecified address of the family (or absent) for an on-link route
    uint32_t metric = 0;
    // What the system adds to the route's metric when it ranks routes of equal prefix length:
    // the interface metric on Windows, 0 on Linux.
    uint32_t ifMetric = 0;
    // False when the system keeps the route but does not use it now (its link is down).
    bool usable = true;
    // The route's interface is a loopback interface: packets on it never leave the machine.
    bool loopback = false;

    // An on-link route: its destination is on the interface's own link (no next hop).
    bool onLink() const { return !nextHop.valid() || nextHop.isUnspecified(); }
};

// The settings of one interface for one family. Back-ends skip the fields that have no meaning on
// their OS.
struct InterfaceSettings {
    int routerDiscoveryBehavior = 0;
    uint32_t dadTransmits = 0;
    bool managedAddressConfigurationSupported = false;
    bool otherStatefulConfigurationSupported = false;
    uint32_t nlMTU = 0;
    bool useAutomaticMetric = true;
    uint32_t metric = 0;
};

class RouteApi {
  public:
    virtual ~RouteApi() = default;

    // Every route of family (4 or 6) of the main table, in the table's order.
    virtual Result<std::vector<RouteRow>> listRoutes(int family) = 0;
    // The route the system itself picks for packets to dest, of either family (its own lookup):
    // interface, next hop (the unspecified address when dest is on-link) and, where known, the
    // matched prefix and metric. No route gives an error of kind ErrKind::notFound.
    virtual Result<RouteRow> bestRoute(const IPAddr& dest) = 0;
    // The interface's name for messages ("eth0", "Wi-Fi"); its number when it has none.
    virtual std::string interfaceName(uint64_t ifLUID) = 0;
    // Adds a route of either family: nextHop is of dest's family, or the unspecified address of
    // it (or absent) for an on-link route. An equal route that exists already gives an error of
    // kind ErrKind::alreadyExists.
    virtual Error addRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                           uint32_t metric) = 0;
    // Removes the route with that interface, destination, next hop and metric that addRoute
    // added; a route that differs in one of them, or that another program added (where the
    // system tells), stays, and no such route gives an error of kind ErrKind::notFound.
    virtual Error deleteRoute(uint64_t ifLUID, const IPPrefix& dest, const IPAddr& nextHop,
                              uint32_t metric) = 0;
    // Removes every unicast address of the interface (IPv4 and IPv6), then gives it addrs (of
    // either family; the prefix length is the on-link prefix's).
    virtual Error setUnicastAddresses(uint64_t ifLUID, const std::vector<IPPrefix>& addrs) = 0;
    // The interface's settings for family (4 or 6).
    virtual Result<InterfaceSettings> getInterface(uint64_t ifLUID, int family) = 0;
    virtual Error setInterface(uint64_t ifLUID, int family, const InterfaceSettings& s) = 0;
    // The interface's name servers of each family become those of servers of that family, in
    // order, with no search domains; a family servers has none of is left as it is.
    virtual Error setDNS(uint64_t ifLUID, const std::vector<IPAddr>& servers) = 0;
    // The IPv4 name servers the system itself is configured with, in its order, each once;
    // loopback ones (a local stub forwards from its own process) are left out.
    virtual Result<std::vector<IPAddr>> nameServers() = 0;
};

}  // namespace quellmark
