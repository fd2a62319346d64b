// The iptables binding of the kill switch: what its chain lets pass and refuses, per family (its
// rules run through a small evaluator of the matches they use), and the chains' life over a fake
// of the tools that keeps the filter table: set, replaced only once the new chains are jumped to,
// removed, a failure at any step that leaves what was in force, and a dead run's chains removed.
#include "platform/linux/leakguard_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"

namespace quellmark {
namespace {

KillSwitchPolicy linuxPolicy(const char* lan = "192.168.1.0/24") {
    KillSwitchPolicy p;
    p.tunLUID = 1;  // "lo" exists in every namespace; the rules name it as the tunnel's
    p.endpoint = *parseAddr("203.0.113.7");
    p.endpointPort = 51820;
    p.dnsServers = {*parseAddr("10.8.0.1"), *parseAddr("fd00:8::1")};
    p.onLink = {*parsePrefix(lan), *parsePrefix("2001:db8:1::/64")};
    p.disallowed = {*parseAddr("198.51.100.9"), *parseAddr("2001:db8::9")};
    return p;
}

// One outgoing packet as the OUTPUT hook sees it.
struct OutPacket {
    const char* out;  // the interface it leaves through
    const char* dst;
    const char* proto;  // "tcp", "udp", "ipv6-icmp"
    int sport, dport;   // ports; for ipv6-icmp dport is the ICMPv6 type
    uint32_t mark;
};

const std::map<std::string, int> icmp6Types = {
    {"router-solicitation", 133},
    {"router-advertisement", 134},
    {"neighbour-solicitation", 135},
    {"neighbour-advertisement", 136},
    {"redirect", 137},
};

// The verdict of a chain's rules on p: "pass" (RETURN, or the end of the chain), "refuse"
// (REJECT). A match the evaluator does not know fails the test.
std::string verdict(const std::vector<std::vector<std::string>>& rules, const OutPacket& p) {
    for (const auto& r : rules) {
        bool match = true;
        std::string target;
        for (size_t i = 0; i < r.size(); i++) {
            const std::string& k = r[i];
            const std::string v = i + 1 < r.size() ? r[i + 1] : "";
            if (k == "-j") {
                target = v;
                break;
            }
            i++;
            if (k == "-o") {
                match &= v == p.out;
            } else if (k == "-d") {
                const IPAddr d = *parseAddr(p.dst);
                std::optional<IPPrefix> to = parsePrefix(v);
                match &= to ? to->contains(d) : *parseAddr(v) == d;
            } else if (k == "-p") {
                match &= v == p.proto;
            } else if (k == "--dport") {
                match &= std::stoi(v) == p.dport;
            } else if (k == "--sport") {
                match &= std::stoi(v) == p.sport;
            } else if (k == "--icmpv6-type") {
                match &= icmp6Types.at(v) == p.dport;
            } else if (k == "-m" && v == "mark" && i + 2 < r.size() && r[i + 1] == "--mark") {
                match &= std::stoul(r[i + 2], nullptr, 16) == p.mark;
                i += 2;
            } else {
                ADD_FAILURE() << "unknown match " << k;
                return "?";
            }
        }
        if (match) return target == "RETURN" ? "pass" : target == "REJECT" ? "refuse" : target;
    }
    return "pass";
}

TEST(LeakGuardLinux, KillSwitchChainLetsPassOnlyWhatThePolicyNames) {
    struct Case {
        const char* what;
        OutPacket p;
        const char* want;
    };
    const Case cases[] = {
        {"a web host outside the tunnel", {"eth0", "198.18.0.80", "tcp", 40000, 80, 0}, "refuse"},
        {"a web host, UDP", {"eth0", "198.18.0.80", "udp", 40000, 443, 0}, "refuse"},
        {"through the tunnel", {"lo", "198.18.0.80", "tcp", 40000, 80, 0}, "pass"},
        {"the engine's own socket",
         {"eth0", "198.18.0.80", "udp", 51820, 4500, ownTrafficMark},
         "pass"},
        {"another mark", {"eth0", "198.18.0.80", "udp", 51820, 4500, 7}, "refuse"},
        {"the endpoint's port", {"eth0", "203.0.113.7", "udp", 40000, 51820, 0}, "pass"},
        {"the endpoint, another port", {"eth0", "203.0.113.7", "tcp", 40000, 22, 0}, "refuse"},
        {"a LAN host", {"eth0", "192.168.1.20", "tcp", 40000, 445, 0}, "pass"},
        {"the LAN's resolver", {"eth0", "192.168.1.1", "udp", 40000, 53, 0}, "refuse"},
        {"the LAN's resolver, TCP", {"eth0", "192.168.1.1", "tcp", 40000, 53, 0}, "refuse"},
        {"the configured resolver", {"eth0", "10.8.0.1", "udp", 40000, 53, 0}, "pass"},
        {"the configured resolver, TCP", {"eth0", "10.8.0.1", "tcp", 40000, 53, 0}, "pass"},
        {"the configured resolver, port 80", {"eth0", "10.8.0.1", "tcp", 40000, 80, 0}, "refuse"},
        {"DHCP", {"eth0", "255.255.255.255", "udp", 68, 67, 0}, "pass"},
        {"DHCP to its server", {"eth0", "198.18.0.67", "udp", 68, 67, 0}, "pass"},
        {"link-local", {"eth0", "169.254.3.4", "tcp", 40000, 80, 0}, "pass"},
        {"multicast", {"eth0", "224.0.0.251", "udp", 5353, 5353, 0}, "pass"},
        {"a DisallowedIPs address", {"eth0", "198.51.100.9", "tcp", 40000, 443, 0}, "pass"},
        {"beside the DisallowedIPs address",
         {"eth0", "198.51.100.10", "tcp", 40000, 443, 0},
         "refuse"},
        {"IPv6 web host", {"eth0", "2001:db8:ff::80", "tcp", 40000, 443, 0}, "refuse"},
        {"IPv6 on-link", {"eth0", "2001:db8:1::5", "tcp", 40000, 445, 0}, "pass"},
        {"IPv6 link-local", {"eth0", "fe80::5", "tcp", 40000, 445, 0}, "pass"},
        {"IPv6 multicast", {"eth0", "ff02::fb", "udp", 5353, 5353, 0}, "pass"},
        {"DHCPv6", {"eth0", "2001:db8:ff::547", "udp", 546, 547, 0}, "pass"},
        {"router solicitation", {"eth0", "2001:db8:ff::1", "ipv6-icmp", 0, 133, 0}, "pass"},
        {"neighbour solicitation", {"eth0", "2001:db8:ff::1", "ipv6-icmp", 0, 135, 0}, "pass"},
        {"ping", {"eth0", "2001:db8:ff::1", "ipv6-icmp", 0, 128, 0}, "refuse"},
        {"the LAN's IPv6 resolver", {"eth0", "2001:db8:1::1", "udp", 40000, 53, 0}, "refuse"},
        {"the configured IPv6 resolver", {"eth0", "fd00:8::1", "udp", 40000, 53, 0}, "pass"},
        {"an IPv6 DisallowedIPs address", {"eth0", "2001:db8::9", "tcp", 40000, 443, 0}, "pass"},
        {"IPv6 through the tunnel", {"lo", "2001:db8:ff::80", "tcp", 40000, 443, 0}, "pass"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const bool v6 = parseAddr(tc.p.dst)->is6();
        EXPECT_EQ(verdict(killSwitchRuleArgs(v6, "lo", linuxPolicy()), tc.p), tc.want);
    }
}

// The filter table of both families as the tools keep it: chains with their rule counts and
// OUTPUT's jumps. Refuses what iptables refuses (a chain that exists, a rule in or a jump to a
// chain that does not, deleting a chain that is still jumped to) and fails the call numbered
// failAt.
struct FakeTables {
    std::map<std::string, int> chains[2];
    std::vector<std::string> jumps[2];  // OUTPUT's, first rule first
    std::vector<std::string> calls;
    int failAt = -1;

    Result<std::string> run(const std::vector<std::string>& a) {
        const int n = static_cast<int>(calls.size());
        std::string line;
        for (const std::string& w : a) line += (line.empty() ? "" : " ") + w;
        calls.push_back(line);
        if (n == failAt) return errorf("%s: resource busy", a[0].c_str());
        if (a[0] == "ip") return std::string();
        const int f = a[0] == "ip6tables" ? 1 : 0;
        EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.begin() + 4),
                  (std::vector<std::string>{"-w", "-t", "filter"}));
        const std::string& op = a[4];
        const std::string chain = a.size() > 5 ? a.back() : "";
        auto& jumps_ = jumps[f];
        if (op == "-S") {
            std::string out = "-P OUTPUT ACCEPT\n";
            for (const auto& c : chains[f]) out += "-N " + c.first + "\n";
            return out;
        }
        if (op == "-N") {
            if (!chains[f].emplace(chain, 0).second) return errorf("Chain already exists.");
        } else if (op == "-A") {
            if (!chains[f].count(a[5])) return errorf("Couldn't load target");
            chains[f][a[5]]++;
        } else if (op == "-I") {
            if (!chains[f].count(chain)) return errorf("Couldn't load target");
            jumps_.insert(jumps_.begin(), chain);
        } else if (op == "-D") {
            auto it = std::find(jumps_.begin(), jumps_.end(), chain);
            if (it == jumps_.end()) return errorf("Bad rule");
            jumps_.erase(it);
        } else if (op == "-F") {
            if (!chains[f].count(chain)) return errorf("No chain/target/match by that name.");
            chains[f][chain] = 0;
        } else if (op == "-X") {
            if (std::count(jumps_.begin(), jumps_.end(), chain)) return errorf("Too many links");
            if (!chains[f].erase(chain)) return errorf("No chain/target/match by that name.");
        }
        return std::string();
    }
    // "<family>:<chain>" of every chain, and "<family>:-> <chain>" of every jump.
    std::set<std::string> state() const {
        std::set<std::string> s;
        for (int f : {0, 1}) {
            for (const auto& c : chains[f]) s.insert(strprintf("%d:%s", f, c.first.c_str()));
            for (const auto& j : jumps[f]) s.insert(strprintf("%d:-> %s", f, j.c_str()));
        }
        return s;
    }
};

std::set<std::string> inForce(const std::string& chain) {
    return {"0:" + chain, "0:-> " + chain, "1:" + chain, "1:-> " + chain};
}

TEST(LeakGuardLinux, ChainsAreReplacedOnlyOnceTheNewOnesHoldAndGoAtStop) {
    const std::string pid = std::to_string(::getpid());
    const std::string kill0 = "quellmark-" + pid + "-kill0", kill1 = "quellmark-" + pid + "-kill1";
    FakeTables t;
    {
        LinuxLeakGuard g([&](const std::vector<std::string>& a) { return t.run(a); });
        ASSERT_FALSE(g.setKillSwitch(linuxPolicy()));
        EXPECT_EQ(t.state(), inForce(kill0));
        EXPECT_EQ(t.chains[1][kill0],
                  static_cast<int>(killSwitchRuleArgs(true, "lo", linuxPolicy()).size()));
        EXPECT_TRUE(std::all_of(t.calls.begin(), t.calls.end(), [](const std::string& c) {
            return c.find("tables ") != c.npos;
        })) << "the policy names the on-link prefixes: no route table is read";

        // A network change: the new chains are jumped to in both families before the old go.
        t.calls.clear();
        ASSERT_FALSE(g.setKillSwitch(linuxPolicy("10.9.0.0/16")));
        EXPECT_EQ(t.state(), inForce(kill1));
        auto at = [&](const std::string& c) {
            return std::find(t.calls.begin(), t.calls.end(), c) - t.calls.begin();
        };
        EXPECT_LT(at("ip6tables -w -t filter -I OUTPUT 1 -j " + kill1),
                  at("iptables -w -t filter -D OUTPUT -j " + kill0));

        ASSERT_FALSE(g.setKillSwitch(linuxPolicy()));
        g.removeKillSwitch();
        EXPECT_TRUE(t.state().empty());
        ASSERT_FALSE(g.setKillSwitch(linuxPolicy()));
    }
    EXPECT_TRUE(t.state().empty()) << "the destructor removes the chains";
}

// A failure at any step of a replacement leaves the chains in force as they were; once the new
// ones hold, a failure to remove the old ones leaves the new in force, and the next replacement
// clears what is left under the name it takes.
TEST(LeakGuardLinux, AReplacementThatFailsMidWayLeavesTheOldChains) {
    const std::string pid = std::to_string(::getpid());
    const std::string kill0 = "quellmark-" + pid + "-kill0", kill1 = "quellmark-" + pid + "-kill1";
    size_t steps = 0;
    for (size_t i = 0; i == 0 || i < steps; i++) {
        FakeTables t;
        LinuxLeakGuard g([&](const std::vector<std::string>& a) { return t.run(a); });
        ASSERT_FALSE(g.setKillSwitch(linuxPolicy()));
        t.calls.clear();
        t.failAt = static_cast<int>(i);
        Error e = g.setKillSwitch(linuxPolicy("10.9.0.0/16"));
        t.failAt = -1;
        if (steps == 0) steps = t.calls.size();
        const std::string failed = t.calls.at(i);
        SCOPED_TRACE(failed);
        if (e) {
            EXPECT_EQ(t.state(), inForce(kill0));
            continue;
        }
        // Reading the IPv6 table, or a removal (of what went before, or of what a failed removal
        // might have left under the new name), may fail without harm.
        EXPECT_TRUE(i == 0 || failed.find(" -D ") != std::string::npos ||
                    failed.find(" -F ") != std::string::npos ||
                    failed.find(" -X ") != std::string::npos);
        for (const std::string& s : inForce(kill1)) EXPECT_EQ(t.state().count(s), 1u) << s;
        ASSERT_FALSE(g.setKillSwitch(linuxPolicy()));
        EXPECT_EQ(t.state(), inForce(kill0));
        g.removeKillSwitch();
        EXPECT_TRUE(t.state().empty());
    }
    EXPECT_GT(steps, 10u);
}

TEST(LeakGuardLinux, LeftoversOfDeadRunsAreRemovedOthersStay) {
    // Above the largest pid Linux hands out (2^22): no such process.
    const std::string dead = "quellmark-4999999", self = "quellmark-" + std::to_string(::getpid());
    FakeTables t;
    for (int f : {0, 1}) {
        for (const std::string& c : {dead + "-kill1", dead + "-dns", self + "-kill0",
                                     dead + "-100-o0", std::string("quellmark-x-kill0")}) {
            t.chains[f][c] = 3;
        }
        t.jumps[f] = {dead + "-kill1", dead + "-dns", self + "-kill0"};
    }
    LinuxLeakGuard g([&](const std::vector<std::string>& a) { return t.run(a); });
    g.removeLeftovers();
    std::set<std::string> want;
    for (int f : {0, 1}) {
        for (const std::string& c :
             {self + "-kill0", dead + "-100-o0", std::string("quellmark-x-kill0")}) {
            want.insert(strprintf("%d:%s", f, c.c_str()));
        }
        want.insert(strprintf("%d:-> %s-kill0", f, self.c_str()));
    }
    EXPECT_EQ(t.state(), want);
}

}  // namespace
}  // namespace quellmark
