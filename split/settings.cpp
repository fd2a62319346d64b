#include "split/settings.h"

#include <algorithm>

#include "split/dstfilter.h"

namespace quellmark {

namespace {

constexpr const char* baseNetFilter = "outbound and ip and (tcp or udp) and not loopback";
constexpr int baseNetFilterTests = 5;  // outbound, ip, tcp, udp, loopback
// A field test is false on a packet without its header, so the port tests select TCP and UDP
// themselves and the type test ICMPv6 echo requests alone (never neighbour discovery, router
// solicitation or listener reports); everything from fc00:: up is unique-local, link-local,
// multicast or reserved.
constexpr const char* block6Filter =
    "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 or icmpv6.Type == 128) and "
    "not loopback and ipv6.DstAddr < fc00::";

IPAddr v4Form(const IPAddr& a) {
    return a.hasV4() ? a.unmap() : a;
}

}  // namespace

IPAddr pickResolver(const std::vector<std::string>& dns) {
    for (const std::string& entry : dns) {
        std::optional<IPAddr> a = parseAddr(entry);
        if (!a || !a->hasV4()) continue;
        IPAddr v4 = a->unmap();
        if (isBypassDestination(v4)) continue;
        return v4;
    }
    return IPAddr::v4(8, 8, 8, 8);
}

void tuneQueue(DivertHandle& h) {
    (void)h.setParam(DivertParam::queueLength, 16384);
    (void)h.setParam(DivertParam::queueSize, 33554432);
    (void)h.setParam(DivertParam::queueTime, 4000);
}

splitSettings::splitSettings(const Config& cfg) {
    int mtuCfg = cfg.MTU > 0 ? cfg.MTU : 1420;
    tunIP = cfg.Address ? v4Form(*cfg.Address) : IPAddr::v4(0, 0, 0, 0);
    dnsIP = pickResolver(cfg.DNS);
    mss = static_cast<uint16_t>(mtuCfg - 40);
    mtu = static_cast<uint16_t>(mtuCfg);
    if (cfg.EndpointIP) endpoint = v4Form(*cfg.EndpointIP);
    for (const IPAddr& d : cfg.DisallowedIPs) {
        if (d.hasV4()) {
            disallowed4.push_back(d.unmap().u32());
        } else {
            disallowed6.push_back(d);
        }
    }
    std::sort(disallowed4.begin(), disallowed4.end());

    netFilter = baseNetFilter;
    int budget = divertFilterMaxTests - baseNetFilterTests;
    if (endpoint && endpoint->is4()) {
        netFilter += " and ip.DstAddr != " + endpoint->str();
        --budget;
    }
    dstExclusion ex = excludeDestinations(mergeAddresses(disallowed4), budget);
    netFilter += ex.clauses;
    unfiltered4 = std::move(ex.unfiltered);
    if (cfg.BlockIPv6) {
        v6Filter = block6Filter;
        if (endpoint && !endpoint->is4()) v6Filter += " and ipv6.DstAddr != " + endpoint->str();
    }
}

bool splitSettings::isDisallowedIP(const IPAddr& ip) const {
    if (ip.hasV4()) return isDisallowed4(ip.unmap().u32());
    return std::find(disallowed6.begin(), disallowed6.end(), ip) != disallowed6.end();
}

bool splitSettings::isDisallowed4(uint32_t ip4) const {
    return std::binary_search(disallowed4.begin(), disallowed4.end(), ip4);
}

bool splitSettings::excludedFromSites(const IPAddr& ip) const {
    if (isBypassDestination(ip)) return true;
    if (endpoint && *endpoint == v4Form(ip)) return true;
    return isDisallowedIP(ip);
}

}  // namespace quellmark
