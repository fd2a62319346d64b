// What the split engine derives from its configuration once, at construction: the tunnel's
// address, the resolver every DNS query goes to, the segment size and MTU of the tunnel, the
// disallowed destinations and the capture filters; and the local network's IPv6 prefixes, which
// the engine reads from the routing table at start and when the network changes (split/localnet.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "config/config.h"
#include "platform/divert.h"
#include "platform/routes.h"
#include "split/nat.h"
#include "wire/ranges.h"

namespace quellmark {

// The resolver that every redirected DNS query goes to: the first entry that parses as an IPv4
// address (IPv4-mapped counts) and is not a bypass destination; 8.8.8.8 when there is none.
IPAddr pickResolver(const std::vector<std::string>& dns);
// The resolver that every redirected IPv6 DNS query goes to when the tunnel carries IPv6: the
// first IPv6 entry (not IPv4-mapped) that is not a bypass destination; 2001:4860:4860::8888 when
// there is none (queries are not translated between families, so an IPv4 resolver cannot serve).
IPAddr pickResolver6(const std::vector<std::string>& dns);
// The local network's IPv6 prefixes, from the routing table: the destinations of on-link routes
// (no next hop) of usable interfaces other than loopback ones, each once, masked; left out are a
// default route (a point-to-point link's is the whole Internet), a prefix that holds the tunnel's
// own IPv6 address tunIP6, and prefixes isBypassDestination6 keeps direct already. Errors: the
// contract's.
Result<std::vector<IPPrefix>> onLinkPrefixes6(RouteApi& routes, const IPAddr& tunIP6);
// The driver's largest queue: 16384 packets, 32 MiB, 4000 ms; errors ignored.
void tuneQueue(DivertHandle& h);

struct splitSettings {
    explicit splitSettings(const Config& cfg);

    IPAddr tunIP;  // the tunnel's address: the source of tunnelled packets
    IPAddr dnsIP;  // pickResolver of the DNS list
    uint16_t mss = 1380;
    uint16_t mtu = 1420;
    // When the tunnel carries IPv6 (Address6): its IPv6 address, the IPv6 resolver
    // (pickResolver6) and the IPv6 segment size (MTU less 60); invalid addresses otherwise.
    bool carries6 = false;
    IPAddr tunIP6;
    IPAddr dnsIP6;
    uint16_t mss6 = 1360;
    std::optional<IPAddr> endpoint;     // the peer's configured endpoint, in its IPv4 form if any
    std::vector<uint32_t> disallowed4;  // IPv4 forms of DisallowedIPs, sorted
    std::vector<IPAddr> disallowed6;    // DisallowedIPs without an IPv4 form
    // The network handle's filter: outbound IPv4 TCP and UDP but to the endpoint and the
    // disallowed addresses it has room for; when the tunnel carries IPv6, outbound IPv6 TCP and
    // UDP below fc00:: (unique-local, link-local, multicast and the reserved ranges between them
    // stay direct, never captured) but to an IPv6 endpoint, too.
    std::string netFilter;
    // Disallowed addresses the network filter had no room for: their packets are captured and the
    // outbound task sends them on unchanged, as if the filter had left them alone.
    std::vector<ipRange> unfiltered4;
    // The IPv6 handle's filter (BlockIPv6 while the tunnel does not carry IPv6; empty otherwise):
    // outbound TCP and UDP, port 53 excepted (the IPv6 DNS guard's), and ICMPv6 echo requests,
    // to destinations below fc00:: (so unique-local, link-local, multicast and the reserved
    // ranges between them stay direct) other than loopback and an IPv6 endpoint.
    std::string v6Filter;

    // The family's tunnel address, resolver and segment size.
    const IPAddr& tunnelIP(family f) const { return f == family::v6 ? tunIP6 : tunIP; }
    const IPAddr& resolver(family f) const { return f == family::v6 ? dnsIP6 : dnsIP; }
    uint16_t maxSegment(family f) const { return f == family::v6 ? mss6 : mss; }

    // ip equals an entry of DisallowedIPs (an address and its IPv4-mapped form are equal).
    bool isDisallowedIP(const IPAddr& ip) const;
    // The same for an IPv4 address as a number, first octet most significant.
    bool isDisallowed4(uint32_t ip4) const;
    // Never learned as a site address: a bypass destination, the endpoint, a disallowed address.
    bool excludedFromSites(const IPAddr& ip) const;
};

}  // namespace quellmark
