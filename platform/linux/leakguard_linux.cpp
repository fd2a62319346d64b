#include "platform/linux/leakguard_linux.h"

#include <net/if.h>
#include <unistd.h>

#include <string_view>

#include "base/format.h"
#include "platform/linux/nfrules.h"

namespace quellmark {

namespace {

constexpr const char* dnsChainSuffix = "-dns";

std::vector<std::string> filterArgs(bool ipv6, std::initializer_list<std::string> rest) {
    std::vector<std::string> v{ipv6 ? "ip6tables" : "iptables", "-w", "-t", "filter"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

std::string dnsChainName(uint32_t pid) {
    return strprintf("%s%u%s", nfChainPrefix, pid, dnsChainSuffix);
}

// The process that owns a DNS block chain name; 0 when the name is not one.
uint32_t dnsChainOwner(std::string_view name) {
    std::string_view prefix = nfChainPrefix, suffix = dnsChainSuffix;
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix) {
        return 0;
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

void removeChain(bool ipv6, const std::string& chain, bool jumped) {
    if (jumped) (void)runNetTool(filterArgs(ipv6, {"-D", "OUTPUT", "-j", chain}));
    (void)runNetTool(filterArgs(ipv6, {"-F", chain}));
    (void)runNetTool(filterArgs(ipv6, {"-X", chain}));
}

}  // namespace

std::vector<std::vector<std::string>> dnsBlockRuleArgs(bool ipv6, const std::string& tunName,
                                                       const IPAddr& endpoint,
                                                       uint16_t endpointPort) {
    std::vector<std::vector<std::string>> rules = {
        {"-o", "lo", "-j", "RETURN"},
        {"-o", tunName, "-j", "RETURN"},
    };
    IPAddr ep = endpoint.hasV4() ? endpoint.unmap() : endpoint;
    if (ep.valid() && ep.is4() != ipv6) {
        rules.push_back(
            {"-d", ep.str(), "-p", "udp", "--dport", std::to_string(endpointPort), "-j", "RETURN"});
    }
    rules.push_back({"-p", "udp", "--dport", "53", "-j", "REJECT"});
    rules.push_back({"-p", "tcp", "--dport", "53", "-j", "REJECT", "--reject-with", "tcp-reset"});
    return rules;
}

Error LinuxLeakGuard::blockDNS(uint64_t tunLUID, const IPAddr& endpoint, uint16_t endpointPort) {
    unblockDNS();
    char name[IF_NAMESIZE] = "";
    if (::if_indextoname(static_cast<unsigned>(tunLUID), name) == nullptr) {
        return errorf("no interface with index %llu", static_cast<unsigned long long>(tunLUID));
    }
    const std::string chain = dnsChainName(static_cast<uint32_t>(::getpid()));
    installed_.assign(2, false);
    jumped_.assign(2, false);
    for (bool ipv6 : {false, true}) {
        auto fail = [&](const Error& e) {
            unblockDNS();
            return e;
        };
        auto r = runNetTool(filterArgs(ipv6, {"-N", chain}));
        if (!r.ok()) return fail(r.error());
        installed_[ipv6] = true;
        for (const auto& a : dnsBlockRuleArgs(ipv6, name, endpoint, endpointPort)) {
            auto argv = filterArgs(ipv6, {"-A", chain});
            argv.insert(argv.end(), a.begin(), a.end());
            r = runNetTool(argv);
            if (!r.ok()) return fail(r.error());
        }
        r = runNetTool(filterArgs(ipv6, {"-I", "OUTPUT", "1", "-j", chain}));
        if (!r.ok()) return fail(r.error());
        jumped_[ipv6] = true;
    }
    return Error();
}

void LinuxLeakGuard::unblockDNS() {
    const std::string chain = dnsChainName(static_cast<uint32_t>(::getpid()));
    for (size_t f = 0; f < installed_.size(); ++f) {
        if (installed_[f]) removeChain(f == 1, chain, jumped_[f]);
    }
    installed_.clear();
    jumped_.clear();
}

void LinuxLeakGuard::removeLeftovers() {
    for (bool ipv6 : {false, true}) {
        auto listing = runNetTool(filterArgs(ipv6, {"-S"}));
        if (!listing.ok()) continue;
        std::string_view text = *listing;
        std::vector<std::string> stale;
        while (!text.empty()) {
            size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (line.substr(0, 3) != "-N ") continue;
            std::string_view chain = line.substr(3);
            uint32_t pid = dnsChainOwner(chain);
            if (pid != 0 && !processAlive(pid)) stale.emplace_back(chain);
        }
        for (const auto& c : stale) removeChain(ipv6, c, true);
    }
}

Error LinuxLeakGuard::blockIPv6(uint64_t) {
    const std::string proto = std::to_string(ipv6BlockProto);
    for (const char* half : {"::/1", "8000::/1"}) {
        auto r = runNetTool({"ip", "-6", "route", "replace", "unreachable", half, "proto", proto});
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
        (void)runNetTool({"ip", "-6", "route", "del", "unreachable", half, "proto", proto});
    }
}

}  // namespace quellmark
