/*
 * Builds and applies the full tunnel's leak blocks. killSwitchPolicy collects the endpoint, the
 * DNS servers and the disallowed addresses from the configuration, and the on-link prefixes of
 * other interfaces from both routing tables. guard must run first: it stores the configuration,
 * platform and adapter that networkChanged and release use later. onLink_ always mirrors the
 * prefixes of the kill switch in force, so networkChanged re-applies the policy only after a move
 * or when those prefixes differ.
 */
#include "fulltunnel/leaks.h"

#include <algorithm>

#include "base/console.h"
#include "config/config.h"
#include "platform/routes.h"

namespace quellmark {

namespace {

// Within link-local, multicast or limited broadcast: destinations every guard lets pass whole.
bool passesAnyway(const IPPrefix& p) {
    static const IPPrefix wide[] = {*parsePrefix("169.254.0.0/16"), *parsePrefix("224.0.0.0/4"),
                                    *parsePrefix("255.255.255.255/32"), *parsePrefix("fe80::/10"),
                                    *parsePrefix("ff00::/8")};
    return std::any_of(std::begin(wide), std::end(wide), [&](const IPPrefix& w) {
        return w.addr.is4() == p.addr.is4() && p.bits >= w.bits && w.contains(p.addr);
    });
}

}  // namespace

Result<KillSwitchPolicy> killSwitchPolicy(const Config& cfg, RouteApi& routes, uint64_t tunLUID) {
    KillSwitchPolicy p;
    p.tunLUID = tunLUID;
    p.endpoint = cfg.EndpointIP.value_or(IPAddr()).plain();
    p.endpointPort = static_cast<uint16_t>(cfg.EndpointPort);
    for (int family : {4, 6}) {
        for (const IPAddr& a : cfg.dnsServers(family)) p.dnsServers.push_back(a.plain());
    }
    for (int family : {4, 6}) {
        Result<std::vector<RouteRow>> table = routes.listRoutes(family);
        if (!table.ok()) return Error::wrap("read the local network's routes", table.error());
        for (const RouteRow& r : *table) {
            // A route of no single interface (several next hops) is no local network.
            if (!r.onLink() || r.loopback || r.ifLUID == tunLUID || r.ifLUID == 0) continue;
            const IPPrefix d = r.dest.plain().masked();
            // An on-link default route (a point-to-point link) is the whole Internet, not a LAN.
            if (d.bits <= 0 || passesAnyway(d)) continue;
            // A prefix found on several interfaces or in several rows is listed once, in the order
            // first found.
            if (std::find(p.onLink.begin(), p.onLink.end(), d) == p.onLink.end()) {
                p.onLink.push_back(d);
            }
        }
    }
    for (const IPAddr& a : cfg.DisallowedIPs) p.disallowed.push_back(a.plain());
    return p;
}

Error fullTunnelLeaks::guard(const Config& cfg, Platform& platform, uint64_t tunLUID) {
    cfg_ = &cfg;
    platform_ = &platform;
    tunLUID_ = tunLUID;
    if (cfg.KillSwitch) {
        if (platform.leaks == nullptr) {
            return Error::wrap("kill switch", errorf("no firewall binding on this platform"));
        }
        Result<KillSwitchPolicy> policy = killSwitchPolicy(cfg, *platform.routes, tunLUID);
        if (!policy.ok()) return Error::wrap("kill switch", policy.error());
        if (Error e = platform.leaks->setKillSwitch(*policy)) return Error::wrap("kill switch", e);
        killSwitch_ = true;
        onLink_ = policy->onLink;
    }
    // Without a firewall binding the IPv6 switch is not applied here, and that is no error.
    if (platform.leaks == nullptr) return Error();
    // A tunnel that carries IPv6 has nothing to refuse: IPv6 goes through it.
    if (!cfg.BlockIPv6 || cfg.carriesIPv6()) {
        // Only one full tunnel runs at a time: a block now is one a killed run left.
        platform.leaks->unblockIPv6();
        return Error();
    }
    if (Error e = platform.leaks->blockIPv6(tunLUID)) {
        // Undoes the kill switch set above, so a failure leaves neither block in force.
        release();
        return Error::wrap("block IPv6", e);
    }
    ipv6Blocked_ = true;
    return Error();
}

void fullTunnelLeaks::networkChanged(bool moved) {
    if (killSwitch_) {
        Result<KillSwitchPolicy> policy = killSwitchPolicy(*cfg_, *platform_->routes, tunLUID_);
        Error e = policy.ok() ? Error() : policy.error();
        // On the same way with unchanged prefixes nothing is set again, and a table read failure
        // keeps the old policy.
        if (!e && (moved || policy->onLink != onLink_)) {
            e = platform_->leaks->setKillSwitch(*policy);
            // Updated only on success, so the next comparison is against the policy actually in
            // force.
            if (!e) onLink_ = policy->onLink;
        }
        if (e) logf("warning: kill switch on the new network: %s", e.message().c_str());
    }
    // Unlike the kill switch, the IPv6 block is renewed only after a move.
    if (moved && ipv6Blocked_) {
        if (Error e = platform_->leaks->blockIPv6(tunLUID_)) {
            logf("warning: block IPv6 on the new network: %s", e.message().c_str());
        }
    }
}

void fullTunnelLeaks::release() {
    if (killSwitch_) platform_->leaks->removeKillSwitch();
    if (ipv6Blocked_) platform_->leaks->unblockIPv6();
    // Cleared flags make a second call remove nothing.
    killSwitch_ = ipv6Blocked_ = false;
    onLink_.clear();
}

}  // namespace quellmark
