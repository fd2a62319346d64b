// Linux back-end of the leak-guard contract, on iptables and ip6tables.
//
// The DNS block is one chain per family in the filter table, "quellmark-<pid>-dns", jumped to
// from the first rule of OUTPUT (ahead of any rule that would accept the packet before it):
// loopback, the tunnel device and the endpoint's UDP port return; TCP to port 53 is refused with
// a reset and UDP to port 53 with an ICMP port unreachable, so resolvers move on at once instead
// of waiting for their timeout. The tools run as for the diversion rules (nfrules.h).
//
// The IPv6 block is two unreachable routes, ::/1 and 8000::/1, in the main table with the
// protocol number ipv6BlockProto: they cover everything the default route would carry, while the
// longer on-link and link-local prefixes keep their way, and a connection to a covered address
// fails at once with "network unreachable". Routes cannot carry the process id; the full tunnel
// runs once per machine (its adapter has a fixed name), so a full-tunnel start replaces any such
// routes a killed run left and its stop deletes them.
#pragma once

#include <string>
#include <vector>

#include "platform/leakguard.h"

namespace quellmark {

// The chain's rules (matches and target, without tool, table and "-A <chain>") for one family.
std::vector<std::vector<std::string>> dnsBlockRuleArgs(bool ipv6, const std::string& tunName,
                                                       const IPAddr& endpoint,
                                                       uint16_t endpointPort);

// The routing protocol number of the IPv6 block's routes ("proto 241" in `ip -6 route`).
inline constexpr int ipv6BlockProto = 241;

class LinuxLeakGuard : public LeakGuardApi {
  public:
    ~LinuxLeakGuard() override { unblockDNS(); }
    Error blockDNS(uint64_t tunLUID, const IPAddr& endpoint, uint16_t endpointPort) override;
    void unblockDNS() override;
    void removeLeftovers() override;
    Error blockIPv6(uint64_t tunLUID) override;
    void unblockIPv6() override;

  private:
    std::vector<bool> installed_;  // families (false: IPv4, true: IPv6) whose chain exists
    std::vector<bool> jumped_;     // families whose OUTPUT jump exists
};

}  // namespace quellmark
