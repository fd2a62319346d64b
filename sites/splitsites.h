// The split engine's site upkeep, defined in splitsites.cpp as operations of splitTunnel
// (declared in split/splittunnel.h):
//
//   inspectDNSReply  reads DNS answers coming out of the tunnel for listed names: learns their A
//                    records and empties UDP AAAA and HTTPS answers; a fault inside is caught,
//                    reported, and the answer passes unchanged
//   dnsV6Loop        the IPv6 DNS guard: holds back outbound IPv6 queries for listed names
//   setTunnelUp      tunnel health; each change to healthy starts one address refresh
//   siteLoop         every 240 s while healthy, an address refresh
//   prewarmSites     asks the tunnel's resolver for every listed name through an ordinary UDP
//                    socket, whose queries and answers take the engine's normal DNS path
//   resetLocal       answers a packet of an old direct connection to a site with a TCP reset
#pragma once

#include "base/clock.h"

namespace quellmark {

// The IPv6 DNS guard's capture filter.
inline constexpr const char* v6DNSGuardFilter =
    "outbound and ipv6 and udp.DstPort == 53 and not loopback";
// How long an address refresh waits for its answers after the last query.
inline constexpr Duration prewarmReadTimeout = std::chrono::seconds(3);

}  // namespace quellmark
