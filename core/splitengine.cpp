#include "core/splitengine.h"

#include "sites/dnsguard.h"
#include "sites/sites.h"
#include "sites/splitsites.h"

namespace quellmark {

std::unique_ptr<splitTunnel> newSplitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun,
                                            Platform& platform) {
    auto engine = std::make_unique<splitTunnel>(cfg, std::move(vtun), platform);
    const splitSettings& set = engine->settings();
    std::unique_ptr<siteRouter> router =
        newSiteRouter(cfg, [&set](const IPAddr& ip) { return set.excludedFromSites(ip); });
    if (!router) return engine;
    auto upkeep = std::make_unique<siteUpkeep>(std::move(router), engine->context(), *platform.udp,
                                               set.dnsIP);
    engine->useSites(*upkeep, upkeep->router());
    // After the engine's own handles: the guard is opened once every handle the engine needs is.
    // A tunnel that carries IPv6 takes IPv6 DNS to its resolver on the network handle, where the
    // answers are read like IPv4's: there is nothing to hold back.
    if (!cfg.carriesIPv6()) {
        engine->addTask(std::make_unique<dnsGuard>(engine->context(), upkeep->router()));
    }
    engine->addTask(std::move(upkeep));
    return engine;
}

}  // namespace quellmark
