#include "fulltunnel/fulltunnel.h"

#include <algorithm>

#include "base/console.h"
#include "config/config.h"
#include "fulltunnel/roaming.h"
#include "platform/adapter.h"
#include "session/devicestart.h"

namespace quellmark {

namespace {

IPPrefix hostPrefix(const IPAddr& a) {
    return IPPrefix{a, a.is4() ? 32 : 128};
}

// The unspecified address of a's family: the next hop of an on-link route.
IPAddr unspecifiedLike(const IPAddr& a) {
    return a.is4() ? IPAddr::v4(0, 0, 0, 0) : IPAddr::v6({});
}

int familyOf(const IPAddr& a) {
    return a.is4() ? 4 : 6;
}

// The next hop can carry packets to an address of to's family (an on-link route has none).
bool hopFits(const IPAddr& hop, const IPAddr& to) {
    return !hop.valid() || hop.hasV4() == to.is4();
}

defaultRoute wayOf(const RouteRow& r) {
    IPAddr hop = r.nextHop.valid() ? r.nextHop.plain() : unspecifiedLike(r.dest.plain().addr);
    return defaultRoute{r.ifLUID, hop};
}

// r is one of held: same interface, next hop and destination.
bool isHeld(const RouteRow& r, const std::vector<RouteRow>& held) {
    defaultRoute w = wayOf(r);
    IPPrefix p = r.dest.plain().masked();
    for (const RouteRow& h : held) {
        if (h.ifLUID == w.ifLUID && wayOf(h).gateway == w.gateway && h.dest.plain().masked() == p) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<defaultRoute> defaultGateway(RouteApi& routes, const IPAddr& dest, uint64_t tunIf,
                                    const std::vector<RouteRow>& held) {
    const IPAddr to = dest.plain();
    Result<RouteRow> sys = routes.bestRoute(to);
    if (sys.ok() && !sys->loopback && hopFits(sys->nextHop, to) &&
        (tunIf == 0 || sys->ifLUID != tunIf) && !isHeld(*sys, held)) {
        return wayOf(*sys);
    }
    // The system cannot answer for the physical network: rank the table as it does.
    Result<std::vector<RouteRow>> table = routes.listRoutes(familyOf(to));
    if (!table.ok()) return table.error();
    const RouteRow* best = nullptr;
    int bestBits = -1;
    uint64_t bestCost = 0;
    for (const RouteRow& r : *table) {
        if (!r.usable || r.loopback || r.metric == UINT32_MAX || !hopFits(r.nextHop, to)) {
            continue;
        }
        if (tunIf != 0 && r.ifLUID == tunIf) continue;
        IPPrefix p = r.dest.plain().masked();
        if (!p.contains(to) || isHeld(r, held)) continue;
        uint64_t cost = uint64_t(r.metric) + r.ifMetric;
        if (p.bits > bestBits || (p.bits == bestBits && cost < bestCost)) {
            best = &r;
            bestBits = p.bits;
            bestCost = cost;
        }
    }
    if (best == nullptr) return Error("no active default gateway", ErrKind::notFound);
    return wayOf(*best);
}

std::vector<IPAddr> parseDNS(const std::vector<std::string>& list) {
    std::vector<IPAddr> out;
    for (const std::string& s : list) {
        std::optional<IPAddr> a = parseAddr(s);
        if (a && a->is4()) out.push_back(*a);
    }
    return out;
}

Result<fullTunnelStart> startFullTunnel(const Config& cfg, Platform& platform) {
    const IPAddr configured = cfg.EndpointIP.value_or(IPAddr());
    const IPAddr endpoint = configured.plain();
    if (!endpoint.is4() && !(endpoint.is6() && cfg.carriesIPv6())) {
        return errorf("invalid endpoint IP %s", configured.str().c_str());
    }

    if (platform.state != nullptr) cleanLeftovers(*platform.routes, *platform.state);

    Result<defaultRoute> gw = defaultGateway(*platform.routes, endpoint);
    if (!gw.ok()) return Error::wrap("find default gateway", gw.error());

    auto ft = std::make_unique<fullTunnel>();
    ft->cfg = &cfg;
    ft->platform = &platform;
    ft->record.attach(platform.state);
    ft->physLUID = gw->ifLUID;
    ft->gateway = gw->gateway;
    ft->endpoint = endpoint;

    Result<Adapter> adapter = platform.adapter->createAdapter(fullTunnelAdapterName, cfg.MTU);
    if (!adapter.ok()) return Error::wrap("create wintun adapter", adapter.error());
    uint64_t tunLUID = adapter->ifLUID;
    ft->tunLUID = tunLUID;

    Result<std::shared_ptr<WgDevice>> dev = startWireGuard(cfg, adapter->tun, platform);
    if (!dev.ok()) return dev.error();
    ft->dev = *dev;

    // On failure ft's destructor stops it: the bypass routes go and the device closes.
    if (Error e = ft->configureInterface(tunLUID)) return e;
    if (platform.routeWatch != nullptr) {
        ft->roamer = std::make_unique<fullTunnelRoamer>(*ft, *platform.routeWatch, *platform.clock);
        if (Error e = ft->roamer->start()) {
            logf("warning: cannot watch the network (the tunnel will not follow it): %s",
                 e.message().c_str());
            ft->roamer.reset();
        }
    }
    std::shared_ptr<WgDevice> d = ft->dev;
    return fullTunnelStart{std::move(ft), std::move(d)};
}

fullTunnel::fullTunnel() = default;

fullTunnel::~fullTunnel() {
    Stop();
}

Error fullTunnel::addBypass(uint64_t ifLUID, const IPAddr& a, const IPAddr& hop, bool held) {
    const recordedRoute r{ifLUID, hostPrefix(a), hop};
    record.add(r);
    Error e = platform->routes->addRoute(ifLUID, r.dest, hop, fullTunnelBypassMetric);
    // A route that was present already and is not this run's belongs to someone else: the record
    // must not name it.
    if (e && !held) record.remove(r);
    return e;
}

void fullTunnel::deleteBypass(uint64_t ifLUID, const IPAddr& a, const IPAddr& hop) {
    (void)platform->routes->deleteRoute(ifLUID, hostPrefix(a), hop, fullTunnelBypassMetric);
    record.remove(recordedRoute{ifLUID, hostPrefix(a), hop});
}

void fullTunnel::addBypassRoutes(const defaultRoute& epWay, bool logAll) {
    // A route this run holds already stays held when it is still there.
    const bool hadEp = epRoute && epWay == defaultRoute{physLUID, gateway};
    const std::vector<bypassRoute> had = disRoute;
    const std::vector<RouteRow> held = heldRoutes();

    Error e = addBypass(epWay.ifLUID, endpoint, epWay.gateway, hadEp);
    if (!e) {
        epRoute = true;
    } else if (e.is(ErrKind::alreadyExists)) {
        epRoute = hadEp;
        if (logAll) logf("endpoint bypass route already present");
    } else {
        epRoute = false;
        logf("warning: could not add endpoint bypass route: %s", e.message().c_str());
    }
    physLUID = epWay.ifLUID;
    gateway = epWay.gateway;

    disRoute.clear();
    for (const IPAddr& entry : cfg->DisallowedIPs) {
        const IPAddr a = entry.plain();
        // IPv6 that the tunnel does not carry keeps its way without a route of ours.
        if (!a.is4() && !cfg->carriesIPv6()) continue;
        auto hadA =
            std::find_if(had.begin(), had.end(), [&](const bypassRoute& b) { return b.addr == a; });
        Result<defaultRoute> way = defaultGateway(*platform->routes, a, tunLUID, held);
        if (!way.ok()) {
            if (hadA != had.end()) disRoute.push_back(*hadA);
            logf("warning: could not add disallowed IP bypass route for %s: %s", a.str().c_str(),
                 way.error().message().c_str());
            continue;
        }
        const bool keep = hadA != had.end() && hadA->way == *way;
        Error de = addBypass(way->ifLUID, a, way->gateway, keep);
        if (!de || keep) disRoute.push_back(bypassRoute{a, *way});
        if (de.is(ErrKind::alreadyExists)) {
            if (logAll) logf("disallowed IP bypass route for %s already present", a.str().c_str());
        } else if (de) {
            logf("warning: could not add disallowed IP bypass route for %s: %s", a.str().c_str(),
                 de.message().c_str());
        }
    }
}

std::vector<RouteRow> fullTunnel::heldRoutes() const {
    std::vector<RouteRow> out;
    if (epRoute) out.push_back(RouteRow{physLUID, hostPrefix(endpoint), gateway});
    for (const bypassRoute& b : disRoute) {
        out.push_back(RouteRow{b.way.ifLUID, hostPrefix(b.addr), b.way.gateway});
    }
    return out;
}

std::vector<IPAddr> fullTunnel::disallowedHeld() const {
    std::vector<IPAddr> out;
    for (const bypassRoute& b : disRoute) out.push_back(b.addr);
    return out;
}

void fullTunnel::moveEndpoint(const IPAddr& to) {
    std::lock_guard<std::mutex> lk(routesMu_);
    if (stopOnce.load() || to == endpoint) return;
    const auto isDisallowed = [this](const IPAddr& a) {
        return std::any_of(disRoute.begin(), disRoute.end(),
                           [&a](const bypassRoute& r) { return r.addr == a; });
    };
    const IPAddr from = endpoint;
    const bool had = epRoute && !isDisallowed(from);
    endpoint = to;
    if (isDisallowed(to)) {
        // This run's disallowed route to that address carries the endpoint's datagrams too; it
        // stays the disallowed route, in the record and in disRoute.
        epRoute = false;
    } else {
        Error e = addBypass(physLUID, to, gateway, false);
        epRoute = !e;
        if (e && !e.is(ErrKind::alreadyExists)) {
            logf("warning: could not add endpoint bypass route: %s", e.message().c_str());
        }
    }
    if (had) deleteBypass(physLUID, from, gateway);
}

bool fullTunnel::followNetwork() {
    std::lock_guard<std::mutex> lk(routesMu_);
    RouteApi& routes = *platform->routes;
    Result<defaultRoute> way = defaultGateway(routes, endpoint, tunLUID, heldRoutes());
    if (!way.ok()) {
        if (!waiting_) {
            logf("network changed: no route to %s outside the tunnel, waiting for one",
                 endpoint.str().c_str());
        }
        waiting_ = true;
        return false;
    }
    const defaultRoute old{physLUID, gateway};
    const bool moved = !(*way == old);
    const bool oldEp = epRoute;
    const std::vector<bypassRoute> oldDis = disRoute;
    // New routes first, so no address is ever without one; then the old ones this run added that
    // it holds no more. On the same way this puts back what the system removed (a link that went
    // down and up).
    addBypassRoutes(*way, false);
    if (moved && oldEp) deleteBypass(old.ifLUID, endpoint, old.gateway);
    for (const bypassRoute& b : oldDis) {
        if (std::find(disRoute.begin(), disRoute.end(), b) == disRoute.end()) {
            deleteBypass(b.way.ifLUID, b.addr, b.way.gateway);
        }
    }
    const bool rejoined = moved || waiting_;
    if (rejoined) {
        logf("network changed: endpoint route now via %s (%s)", gateway.str().c_str(),
             routes.interfaceName(physLUID).c_str());
        bindSocket();
    }
    // Also on the same way: the local network's prefixes may have changed all the same.
    leaks.networkChanged(rejoined);
    if (rejoined && dev) dev->initiateHandshakes();
    waiting_ = false;
    return true;
}

void fullTunnel::bindSocket() {
    if (!dev) return;
    if (Error e = dev->bindInterface(physLUID)) {
        logf("warning: could not keep the tunnel's socket on %s: %s",
             platform->routes->interfaceName(physLUID).c_str(), e.message().c_str());
    }
}

Error fullTunnel::configureInterface(uint64_t tunLUID) {
    RouteApi& routes = *platform->routes;
    addBypassRoutes(defaultRoute{physLUID, gateway}, true);
    // Beside the host route: a route that is missing, stale or failed to be added cannot send
    // the device's own datagrams into the adapter.
    bindSocket();

    const IPAddr configured = cfg->Address.value_or(IPAddr());
    IPAddr addr = configured.unmap();
    if (!addr.is4()) return errorf("invalid interface address %s", configured.str().c_str());
    // The IPv4 address as a host prefix; the IPv6 one with the prefix length written.
    std::vector<IPPrefix> addrs = {hostPrefix(addr)};
    if (cfg->carriesIPv6()) addrs.push_back(IPPrefix{*cfg->Address6, cfg->Address6Bits});
    if (Error ae = routes.setUnicastAddresses(tunLUID, addrs)) {
        return Error::wrap("set adapter IP", ae);
    }

    // Two halves of each family's space: more specific than any default route, less than any
    // other (the local network's prefixes, IPv6 link-local).
    std::vector<const char*> halves = {"0.0.0.0/1", "128.0.0.0/1"};
    if (cfg->carriesIPv6()) halves.insert(halves.end(), {"::/1", "8000::/1"});
    for (const char* half : halves) {
        const IPPrefix p = *parsePrefix(half);
        if (Error re = routes.addRoute(tunLUID, p, unspecifiedLike(p.addr), 0)) {
            return Error::wrap("add tunnel routes", re);
        }
    }
    if (Error le = leaks.guard(*cfg, *platform, tunLUID)) return le;

    // Interface settings are best effort: a failure to read or write them changes nothing.
    for (int family : {4, 6}) {
        if (family == 6 && !cfg->carriesIPv6()) break;
        Result<InterfaceSettings> row = routes.getInterface(tunLUID, family);
        if (!row.ok()) continue;
        row->routerDiscoveryBehavior = 0;
        row->dadTransmits = 0;
        row->managedAddressConfigurationSupported = false;
        row->otherStatefulConfigurationSupported = false;
        if (cfg->MTU > 0) row->nlMTU = static_cast<uint32_t>(cfg->MTU);
        row->useAutomaticMetric = false;
        row->metric = 0;
        (void)routes.setInterface(tunLUID, family, *row);
    }

    std::vector<IPAddr> dns = parseDNS(cfg->DNS);
    if (cfg->carriesIPv6()) {
        for (const IPAddr& a : cfg->dnsServers(6)) dns.push_back(a);
    }
    if (!dns.empty()) {
        if (Error de = routes.setDNS(tunLUID, dns)) {
            logf("warning: could not set adapter DNS: %s", de.message().c_str());
        }
    }
    return Error();
}

void fullTunnel::Stop() {
    if (stopOnce.exchange(true)) return;
    // No move can happen from here on: the routes below are the current ones.
    if (roamer) roamer->stop();
    std::lock_guard<std::mutex> lk(routesMu_);
    RouteApi& routes = *platform->routes;
    if (epRoute) {
        (void)routes.deleteRoute(physLUID, hostPrefix(endpoint), gateway, fullTunnelBypassMetric);
    }
    for (const bypassRoute& b : disRoute) {
        (void)routes.deleteRoute(b.way.ifLUID, hostPrefix(b.addr), b.way.gateway,
                                 fullTunnelBypassMetric);
    }
    // An orderly stop leaves no record, whatever the deletes answered.
    record.clear();
    if (dev) dev->close();
    // After the device: nothing leaves outside the tunnel while it still runs.
    leaks.release();
}

}  // namespace quellmark
