// Linux back-end of the leak-guard contract, on iptables and ip6tables.
//
// The kill switch is one chain per family in the filter table, "quellmark-<pid>-kill<n>", jumped
// to from the first rule of OUTPUT (ahead of any rule that would accept the packet before it).
// Its rules return (let pass) what the policy permits and refuse the rest: loopback, the tunnel
// device and packets that carry ownTrafficMark (the engine's own sockets) return; DNS returns to
// the configured servers only, and other TCP and UDP to port 53 is refused; then DHCP, IPv6
// router and neighbour discovery, link-local, multicast and broadcast destinations, the policy's
// on-link prefixes and the DisallowedIPs addresses return; everything else is refused, TCP with a
// reset and the rest with an ICMP port unreachable, so programs fail at once instead of waiting for
// their timeout. A new policy (a network change) goes into a chain of the other number, which is
// jumped to before the old one goes, so nothing passes in between. The tools run as for the
// diversion rules (nfrules.h).
//
// The IPv6 block is two unreachable routes, ::/1 and 8000::/1, in the main table with the
// protocol number ipv6BlockProto: they cover everything the default route would carry, while the
// longer on-link and link-local prefixes keep their way, and a connection to a covered address
// fails at once with "network unreachable". Routes cannot carry the process id; the full tunnel
// runs once per machine (its adapter has a fixed name), so a full-tunnel start replaces any such
// routes a killed run left and its stop deletes them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/leakguard.h"

namespace quellmark {

// The kill switch chain's rules (matches and target, without tool, table and "-A <chain>") for
// one family.
std::vector<std::vector<std::string>> killSwitchRuleArgs(bool ipv6, const std::string& tunName,
                                                         const KillSwitchPolicy& policy);

// The routing protocol number of the IPv6 block's routes ("proto 241" in `ip -6 route`).
inline constexpr int ipv6BlockProto = 241;

// Runs a network tool (argument vector) and returns its output; runNetTool by default.
using NetToolRunner = std::function<Result<std::string>(const std::vector<std::string>&)>;

class LinuxLeakGuard : public LeakGuardApi {
  public:
    LinuxLeakGuard();
    explicit LinuxLeakGuard(NetToolRunner run) : run_(std::move(run)) {}
    ~LinuxLeakGuard() override { removeKillSwitch(); }
    LinuxLeakGuard(const LinuxLeakGuard&) = delete;
    LinuxLeakGuard& operator=(const LinuxLeakGuard&) = delete;

    Error setKillSwitch(const KillSwitchPolicy& policy) override;
    void removeKillSwitch() override;
    // Deletes the kill switch chains (and the DNS chains of earlier builds) of processes that
    // no longer exist, in both families.
    void removeLeftovers() override;
    Error blockIPv6(uint64_t tunLUID) override;
    void unblockIPv6() override;

  private:
    // One kill switch's chains: what of them exists.
    struct Chains {
        std::string name;  // empty: none
        bool made[2] = {false, false};
        bool jumped[2] = {false, false};
    };
    void remove(Chains& c);

    NetToolRunner run_;
    Chains current_;
    unsigned generation_ = 0;  // the number of the chain in force
};

}  // namespace quellmark
