#include "fulltunnel/fulltunnel.h"

#include "base/console.h"
#include "config/config.h"
#include "platform/adapter.h"
#include "wireguard/tunnel.h"

namespace quellmark {

namespace {

IPPrefix hostPrefix(const IPAddr& a) {
    return IPPrefix{a, 32};
}

IPAddr zero4() {
    return IPAddr::v4(0, 0, 0, 0);
}

}  // namespace

Result<defaultRoute> defaultGateway(RouteApi& routes) {
    Result<std::vector<RouteRow>> table = routes.listRoutes();
    if (!table.ok()) return table.error();
    const RouteRow* best = nullptr;
    for (const RouteRow& r : *table) {
        if (r.dest.bits != 0) continue;
        IPAddr hop = r.nextHop.unmap();
        if (!r.nextHop.valid() || (hop.is4() && hop.u32() == 0)) continue;
        if (r.nextHop.is6() && !r.nextHop.is4in6()) {
            bool allZero = true;
            for (size_t i = 0; i < 16; i++) allZero = allZero && r.nextHop.data()[i] == 0;
            if (allZero) continue;
        }
        if (best == nullptr || r.metric < best->metric) best = &r;
    }
    // A route of metric 4294967295 can never be chosen: a real choice is strictly smaller.
    if (best == nullptr || best->metric == UINT32_MAX) return errorf("no active default gateway");
    return defaultRoute{best->ifLUID,
                        best->nextHop.is4in6() ? best->nextHop.unmap() : best->nextHop};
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
    IPAddr endpoint = configured.unmap();
    if (!endpoint.is4()) return errorf("invalid endpoint IP %s", configured.str().c_str());

    if (platform.state != nullptr) cleanLeftovers(*platform.routes, *platform.state);

    Result<defaultRoute> gw = defaultGateway(*platform.routes);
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

    Result<std::shared_ptr<WgDevice>> dev = startWireGuard(cfg, adapter->tun, platform);
    if (!dev.ok()) return dev.error();
    ft->dev = *dev;

    // On failure ft's destructor stops it: the bypass routes go and the device closes.
    if (Error e = ft->configureInterface(tunLUID)) return e;
    std::shared_ptr<WgDevice> d = ft->dev;
    return fullTunnelStart{std::move(ft), std::move(d)};
}

Error fullTunnel::addBypass(const IPAddr& a) {
    const RecordedRoute r{physLUID, hostPrefix(a), gateway};
    record.add(r);
    Error e = platform->routes->addRoute(physLUID, r.dest, gateway, fullTunnelBypassMetric);
    // A route that was present already belongs to someone else: the record must not name it.
    if (e) record.remove(r);
    return e;
}

Error fullTunnel::configureInterface(uint64_t tunLUID) {
    RouteApi& routes = *platform->routes;

    Error e = addBypass(endpoint);
    if (!e) {
        epRoute = true;
    } else if (e.is(ErrKind::alreadyExists)) {
        logf("endpoint bypass route already present");
    } else {
        logf("warning: could not add endpoint bypass route: %s", e.message().c_str());
    }

    for (const IPAddr& entry : cfg->DisallowedIPs) {
        IPAddr a = entry.unmap();
        if (!a.is4()) continue;
        Error de = addBypass(a);
        if (!de) {
            disRoute.push_back(a);
        } else if (de.is(ErrKind::alreadyExists)) {
            logf("disallowed IP bypass route for %s already present", a.str().c_str());
        } else {
            logf("warning: could not add disallowed IP bypass route for %s: %s", a.str().c_str(),
                 de.message().c_str());
        }
    }

    const IPAddr configured = cfg->Address.value_or(IPAddr());
    IPAddr addr = configured.unmap();
    if (!addr.is4()) return errorf("invalid interface address %s", configured.str().c_str());
    if (Error ae = routes.setUnicastAddress(tunLUID, hostPrefix(addr))) {
        return Error::wrap("set adapter IP", ae);
    }

    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        if (Error re = routes.addRoute(tunLUID, *parsePrefix(half), zero4(), 0)) {
            return Error::wrap("add tunnel routes", re);
        }
    }
    if (Error le = leaks.guard(*cfg, *platform, tunLUID)) return le;

    // Interface settings are best effort: a failure to read or write them changes nothing.
    Result<InterfaceSettings> row = routes.getInterface(tunLUID);
    if (row.ok()) {
        row->routerDiscoveryBehavior = 0;
        row->dadTransmits = 0;
        row->managedAddressConfigurationSupported = false;
        row->otherStatefulConfigurationSupported = false;
        if (cfg->MTU > 0) row->nlMTU = static_cast<uint32_t>(cfg->MTU);
        row->useAutomaticMetric = false;
        row->metric = 0;
        (void)routes.setInterface(tunLUID, *row);
    }

    std::vector<IPAddr> dns = parseDNS(cfg->DNS);
    if (!dns.empty()) {
        if (Error de = routes.setDNS(tunLUID, dns)) {
            logf("warning: could not set adapter DNS: %s", de.message().c_str());
        }
    }
    return Error();
}

void fullTunnel::Stop() {
    if (stopOnce.exchange(true)) return;
    RouteApi& routes = *platform->routes;
    if (epRoute) (void)routes.deleteRoute(physLUID, hostPrefix(endpoint), gateway);
    for (const IPAddr& a : disRoute) (void)routes.deleteRoute(physLUID, hostPrefix(a), gateway);
    // An orderly stop leaves no record, whatever the deletes answered.
    record.clear();
    if (dev) dev->close();
    // After the device: nothing leaves outside the tunnel while it still runs.
    leaks.release();
}

}  // namespace quellmark
