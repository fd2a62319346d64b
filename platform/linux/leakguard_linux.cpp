#include "platform/linux/leakguard_linux.h"

#include <net/if.h>
#include <unistd.h>

#include <array>

#include "base/format.h"
#include "platform/linux/nfrules.h"

namespace quellmark {

namespace {

// The names of the chains this back-end makes: "<nfChainPrefix><pid><suffix>". "-dns" is the
// DNS-only block of earlier builds, removed when a killed run of one left it.
constexpr std::array<const char*, 3> chainSuffixes = {"-kill0", "-kill1", "-dns"};

std::vector<std::string> filterArgs(bool ipv6, std::initializer_list<std::string> rest) {
    std::vector<std::string> v{ipv6 ? "ip6tables" : "iptables", "-w", "-t", "filter"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// The process that owns one of this back-end's chain names; 0 when the name is not one.
uint32_t guardChainOwner(std::string_view name) {
    std::string_view prefix = nfChainPrefix;
    if (name.substr(0, prefix.size()) != prefix) return 0;
    for (std::string_view suffix : chainSuffixes) {
        if (name.size() <= prefix.size() + suffix.size() ||
            name.substr(name.size() - suffix.size()) != suffix) {
            continue;
        }
        std::string_view digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > 10) return 0;
        uint64_t pid = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            pid = pid * 10 + static_cast<uint64_t>(c - '0');
        }
        return pid <= 0xffffffffu ? static_cast<uint32_t>(pid) : 0;
    }
    return 0;
}

void removeChain(const NetToolRunner& run, bool ipv6, const std::string& chain, bool jumped) {
    if (jumped) (void)run(filterArgs(ipv6, {"-D", "OUTPUT", "-j", chain}));
    (void)run(filterArgs(ipv6, {"-F", chain}));
    (void)run(filterArgs(ipv6, {"-X", chain}));
}

bool isV4(const IPAddr& a) {
    return a.is4();
}

}  // namespace

std::vector<std::vector<std::string>> killSwitchRuleArgs(bool ipv6, const std::string& tunName,
                                                         const KillSwitchPolicy& policy) {
    auto ours = [ipv6](const IPAddr& a) { return a.valid() && isV4(a) != ipv6; };
    auto pass = [](std::initializer_list<std::string> match) {
        std::vector<std::string> r(match);
        r.insert(r.end(), {"-j", "RETURN"});
        return r;
    };
    std::vector<std::vector<std::string>> rules = {
        pass({"-o", "lo"}),
        pass({"-o", tunName}),
        pass({"-m", "mark", "--mark", strprintf("0x%x", ownTrafficMark)}),
    };
    if (ours(policy.endpoint)) {
        rules.push_back(pass({"-d", policy.endpoint.str(), "-p", "udp", "--dport",
                              std::to_string(policy.endpointPort)}));
    }
    // DNS before the local network: a resolver on the LAN is not asked beside the tunnel's.
    for (const IPAddr& s : policy.dnsServers) {
        if (!ours(s)) continue;
        for (const char* proto : {"udp", "tcp"}) {
            rules.push_back(pass({"-d", s.str(), "-p", proto, "--dport", "53"}));
        }
    }
    rules.push_back({"-p", "udp", "--dport", "53", "-j", "REJECT"});
    rules.push_back({"-p", "tcp", "--dport", "53", "-j", "REJECT", "--reject-with", "tcp-reset"});
    std::vector<std::string> local;
    if (ipv6) {
        rules.push_back(pass({"-p", "udp", "--sport", "546", "--dport", "547"}));
        for (const char* type : {"router-solicitation", "router-advertisement",
                                 "neighbour-solicitation", "neighbour-advertisement", "redirect"}) {
            rules.push_back(pass({"-p", "ipv6-icmp", "--icmpv6-type", type}));
        }
        local = {"fe80::/10", "ff00::/8"};
    } else {
        rules.push_back(pass({"-p", "udp", "--sport", "68", "--dport", "67"}));
        local = {"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"};
    }
    for (const IPPrefix& p : policy.onLink) {
        if (ours(p.addr)) local.push_back(p.str());
    }
    for (const IPAddr& a : policy.disallowed) {
        if (ours(a)) local.push_back(a.str());
    }
    for (const std::string& d : local) rules.push_back(pass({"-d", d}));
    rules.push_back({"-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
    rules.push_back({"-j", "REJECT"});
    return rules;
}

LinuxLeakGuard::LinuxLeakGuard() : run_(runNetTool) {}

Error LinuxLeakGuard::setKillSwitch(const KillSwitchPolicy& policy) {
    char name[IF_NAMESIZE] = "";
    if (::if_indextoname(static_cast<unsigned>(policy.tunLUID), name) == nullptr) {
        return errorf("no interface with index %llu",
                      static_cast<unsigned long long>(policy.tunLUID));
    }
    const unsigned next = current_.name.empty() ? generation_ : 1 - generation_;
    Chains fresh;
    fresh.name =
        strprintf("%s%u%s", nfChainPrefix, static_cast<unsigned>(::getpid()), chainSuffixes[next]);
    for (bool ipv6 : {false, true}) {
        // What a removal that failed left under this name goes first.
        removeChain(run_, ipv6, fresh.name, true);
    }
    for (bool ipv6 : {false, true}) {
        auto fail = [&](const Error& e) {
            remove(fresh);
            return e;
        };
        auto r = run_(filterArgs(ipv6, {"-N", fresh.name}));
        if (!r.ok()) return fail(r.error());
        fresh.made[ipv6] = true;
        for (const auto& a : killSwitchRuleArgs(ipv6, name, policy)) {
            auto argv = filterArgs(ipv6, {"-A", fresh.name});
            argv.insert(argv.end(), a.begin(), a.end());
            r = run_(argv);
            if (!r.ok()) return fail(r.error());
        }
        r = run_(filterArgs(ipv6, {"-I", "OUTPUT", "1", "-j", fresh.name}));
        if (!r.ok()) return fail(r.error());
        fresh.jumped[ipv6] = true;
    }
    // The new chains hold: the old ones can go.
    remove(current_);
    current_ = fresh;
    generation_ = next;
    return Error();
}

void LinuxLeakGuard::remove(Chains& c) {
    for (bool ipv6 : {false, true}) {
        if (c.made[ipv6]) removeChain(run_, ipv6, c.name, c.jumped[ipv6]);
    }
    c = Chains{};
}

void LinuxLeakGuard::removeKillSwitch() {
    remove(current_);
}

void LinuxLeakGuard::removeLeftovers() {
    for (bool ipv6 : {false, true}) {
        auto listing = run_(filterArgs(ipv6, {"-S"}));
        if (!listing.ok()) continue;
        std::string_view text = *listing;
        std::vector<std::string> stale;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (line.substr(0, 3) != "-N ") continue;
            std::string_view chain = line.substr(3);
            uint32_t pid = guardChainOwner(chain);
            if (pid != 0 && !processAlive(pid)) stale.emplace_back(chain);
        }
        for (const auto& c : stale) removeChain(run_, ipv6, c, true);
    }
}

Error LinuxLeakGuard::blockIPv6(uint64_t) {
    const std::string proto = std::to_string(ipv6BlockProto);
    for (const char* half : {"::/1", "8000::/1"}) {
        auto r = run_({"ip", "-6", "route", "replace", "unreachable", half, "proto", proto});
        if (!r.ok()) {
            unblockIPv6();
            return r.error();
        }
    }
    return Error();
}

void LinuxLeakGuard::unblockIPv6() {
    const std::string proto = std::to_string(ipv6BlockProto);
    for (const char* half : {"::/1", "8000::/1"}) {
        (void)run_({"ip", "-6", "route", "del", "unreachable", half, "proto", proto});
    }
}

}  // namespace quellmark
