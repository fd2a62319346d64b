/*
 * Derives the split engine's fixed values from the configuration: the resolvers, the segment
 * sizes, the disallowed lists and the capture filter strings, plus the on-link IPv6 prefixes read
 * from the routing table. The constructor builds netFilter within the driver's limit on filter
 * tests. The base tests and the endpoint clause take their share first, and excludeDestinations
 * spends the rest on disallowed IPv4 ranges. The ranges that do not fit come back as unfiltered4
 * for the outbound task to pass on unchanged.
 */
#include "split/settings.h"

#include <algorithm>

#include "split/dstfilter.h"

namespace quellmark {

namespace {

constexpr const char* baseNetFilter = "outbound and ip and (tcp or udp) and not loopback";
// This count must match the tests in baseNetFilter, since the constructor subtracts it from the
// budget.
constexpr int baseNetFilterTests = 5;  // outbound, ip, tcp, udp, loopback
// With IPv6 carried: the IPv4 part in the first pair of parentheses, the IPv6 part in the second.
constexpr const char* dualNetFilter = "outbound and (tcp or udp) and not loopback and ((ip";
// The leading parenthesis closes the IPv4 group the dual filter opened, so the IPv4 exclusions
// appended before it stay inside that group.
constexpr const char* dualNetFilterV6 = ") or (ipv6 and ipv6.DstAddr < fc00::";
constexpr int dualNetFilterV6Tests = 2;  // ipv6, ipv6.DstAddr
// A field test is false on a packet without its header, so the port tests select TCP and UDP
// themselves and the type test ICMPv6 echo requests alone (never neighbour discovery, router
// solicitation or listener reports); everything from fc00:: up is unique-local, link-local,
// multicast or reserved.
constexpr const char* block6Filter =
    "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 or icmpv6.Type == 128) and "
    "not loopback and ipv6.DstAddr < fc00::";

}  // namespace

IPAddr pickResolver(const std::vector<std::string>& dns) {
    for (const std::string& entry : dns) {
        std::optional<IPAddr> a = parseAddr(entry);
        // IPv4-mapped entries pass hasV4 and are used in their plain IPv4 form.
        if (!a || !a->hasV4()) continue;
        IPAddr v4 = a->unmap();
        if (isBypassDestination(v4)) continue;
        return v4;
    }
    return IPAddr::v4(8, 8, 8, 8);
}

IPAddr pickResolver6(const std::vector<std::string>& dns) {
    for (const std::string& entry : dns) {
        std::optional<IPAddr> a = parseAddr(entry);
        if (!a || !a->is6() || a->hasV4() || isBypassDestination6(*a)) continue;
        return *a;
    }
    return *parseAddr("2001:4860:4860::8888");
}

Result<std::vector<IPPrefix>> onLinkPrefixes6(RouteApi& routes, const IPAddr& tunIP6) {
    Result<std::vector<RouteRow>> table = routes.listRoutes(6);
    if (!table.ok()) return table.error();
    std::vector<IPPrefix> out;
    for (const RouteRow& r : *table) {
        if (!r.onLink() || !r.usable || r.loopback) continue;
        const IPPrefix d = r.dest.masked();
        // A prefix of 0 bits is a default route and is skipped.
        if (d.bits <= 0 || !d.addr.is6() || d.contains(tunIP6) || isBypassDestination6(d.addr)) {
            continue;
        }
        // The duplicate check is linear and keeps the first-seen order.
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
    return out;
}

void tuneQueue(DivertHandle& h) {
    (void)h.setParam(DivertParam::queueLength, 16384);
    (void)h.setParam(DivertParam::queueSize, 33554432);
    (void)h.setParam(DivertParam::queueTime, 4000);
}

splitSettings::splitSettings(const Config& cfg) {
    // A missing or non-positive MTU becomes 1420. The IPv4 segment size is MTU less 40 (20-byte IP
    // and 20-byte TCP headers), e.g. 1380, and the IPv6 one is less 60, e.g. 1360.
    int mtuCfg = cfg.MTU > 0 ? cfg.MTU : 1420;
    tunIP = cfg.Address ? cfg.Address->plain() : IPAddr::v4(0, 0, 0, 0);
    dnsIP = pickResolver(cfg.DNS);
    mss = static_cast<uint16_t>(mtuCfg - 40);
    mtu = static_cast<uint16_t>(mtuCfg);
    if (cfg.EndpointIP) endpoint = cfg.EndpointIP->plain();
    for (const IPAddr& d : cfg.DisallowedIPs) {
        if (d.hasV4()) {
            disallowed4.push_back(d.unmap().u32());
        } else {
            disallowed6.push_back(d);
        }
    }
    // Sorting lets isDisallowed4 use a binary search.
    std::sort(disallowed4.begin(), disallowed4.end());

    carries6 = cfg.carriesIPv6();
    if (carries6) {
        tunIP6 = *cfg.Address6;
        dnsIP6 = pickResolver6(cfg.DNS);
        mss6 = static_cast<uint16_t>(mtuCfg - 60);
    }

    netFilter = carries6 ? dualNetFilter : baseNetFilter;
    int budget = divertFilterMaxTests - baseNetFilterTests - (carries6 ? dualNetFilterV6Tests : 0);
    const bool endpoint6 = endpoint && !endpoint->is4();
    // An endpoint clause costs one test only where it is written: an IPv4 endpoint in the IPv4
    // part, an IPv6 one in the IPv6 part, which exists only when the tunnel carries IPv6.
    if (endpoint && (endpoint->is4() || carries6)) --budget;
    if (endpoint && endpoint->is4()) netFilter += " and ip.DstAddr != " + endpoint->str();
    dstExclusion ex = excludeDestinations(mergeAddresses(disallowed4), budget);
    netFilter += ex.clauses;
    unfiltered4 = std::move(ex.unfiltered);
    if (carries6) {
        netFilter += dualNetFilterV6;
        if (endpoint6) netFilter += " and ipv6.DstAddr != " + endpoint->str();
        // These close the IPv6 group and the outer parenthesis opened by dualNetFilter.
        netFilter += "))";
    } else if (cfg.BlockIPv6) {
        v6Filter = block6Filter;
        if (endpoint && !endpoint->is4()) v6Filter += " and ipv6.DstAddr != " + endpoint->str();
    }
}

bool splitSettings::isDisallowedIP(const IPAddr& ip) const {
    // An IPv4-mapped address is looked up in the sorted IPv4 list, so it matches its plain form.
    if (ip.hasV4()) return isDisallowed4(ip.unmap().u32());
    return std::find(disallowed6.begin(), disallowed6.end(), ip) != disallowed6.end();
}

bool splitSettings::isDisallowed4(uint32_t ip4) const {
    return std::binary_search(disallowed4.begin(), disallowed4.end(), ip4);
}

bool splitSettings::excludedFromSites(const IPAddr& ip) const {
    if (isBypassDestination6(ip)) return true;
    // The endpoint is compared with the plain form of ip.
    if (endpoint && *endpoint == ip.plain()) return true;
    return isDisallowedIP(ip);
}

}  // namespace quellmark
