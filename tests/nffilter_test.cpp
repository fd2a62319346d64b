// The diversion filter language: what it accepts, what it refuses, and that the netfilter
// chains it compiles to select exactly the packets the filter selects.
// test-labels: not-windows (the compiler to netfilter chains is Linux code)
#include "platform/linux/nffilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/divert.h"
#include "platform/linux/nfrules.h"
#include "split/dstfilter.h"

namespace quellmark {
namespace {

using Kind = FilterExpr::Kind;

// What a filter can look at in a packet.
struct Pkt {
    bool outbound = true;
    bool ipv6 = false;
    int proto = 6;  // 6, 17, 1 or 58
    bool loopback = false;
    std::string dst = "203.0.113.5";  // destination, of the packet's family
    uint16_t dport = 53;
    uint8_t icmpType = 128;  // ICMPv6 only
};

// An address as a number for comparisons: its bytes, most significant first (IPv4 and IPv6
// are never compared with each other).
std::vector<uint8_t> addrNum(const std::string& text) {
    // The text must be a valid address, because the result of parseAddr is dereferenced without a
    // check.
    IPAddr a = *parseAddr(text);
    return std::vector<uint8_t>(a.data(), a.data() + (a.is4() ? 4 : 16));
}

bool compareAddr(const std::string& dst, const IPAddr& a, FilterExpr::Op op) {
    const std::vector<uint8_t> d = addrNum(dst);
    const std::vector<uint8_t> v(a.data(), a.data() + (a.is4() ? 4 : 16));
    switch (op) {
        case FilterExpr::Op::eq:
            return d == v;
        case FilterExpr::Op::ne:
            return d != v;
        case FilterExpr::Op::lt:
            return d < v;
        case FilterExpr::Op::le:
            return d <= v;
        case FilterExpr::Op::gt:
            return d > v;
        case FilterExpr::Op::ge:
            return d >= v;
    }
    // Reached only if op holds a value outside the six listed operators.
    return false;
}

// The filter's meaning, written from the language's definition.
bool eval(const FilterExpr& e, const Pkt& p) {
    // A field test on a packet of the other family or protocol is false for every operator, so
    // "ip.DstAddr != x" is false on an IPv6 packet and "not ip.DstAddr != x" is true there.
    switch (e.kind) {
        case Kind::constant:
            return e.value;
        case Kind::outbound:
            return p.outbound;
        case Kind::ip:
            return !p.ipv6;
        case Kind::ipv6:
            return p.ipv6;
        case Kind::tcp:
            return p.proto == 6;
        case Kind::udp:
            return p.proto == 17;
        case Kind::loopback:
            return p.loopback;
        case Kind::ipDstAddr:
            if (p.ipv6) return false;
            return compareAddr(p.dst, e.addr, e.op);
        case Kind::ipv6DstAddr:
            if (!p.ipv6) return false;
            return compareAddr(p.dst, e.addr, e.op);
        case Kind::udpDstPort:
            if (p.proto != 17) return false;
            // Ports allow only == and !=, so the result is whether the port equality agrees with
            // op being eq; for example "!= 53" on port 53 gives true == false, which is false.
            return (p.dport == e.port) == (e.op == FilterExpr::Op::eq);
        case Kind::tcpDstPort:
            if (p.proto != 6) return false;
            return (p.dport == e.port) == (e.op == FilterExpr::Op::eq);
        case Kind::icmpv6Type:
            if (!p.ipv6 || p.proto != 58) return false;
            // The ICMPv6 type is held in e.port, and the test requires both an IPv6 packet and
            // protocol 58.
            return (p.icmpType == e.port) == (e.op == FilterExpr::Op::eq);
        case Kind::notOp:
            return !eval(e.kids[0], p);
        // An and with no children is true and an or with no children is false, the usual
        // identities.
        case Kind::andOp:
            for (const auto& k : e.kids) {
                if (!eval(k, p)) return false;
            }
            return true;
        case Kind::orOp:
            for (const auto& k : e.kids) {
                if (eval(k, p)) return true;
            }
            return false;
    }
    return false;
}

// Runs a packet through the chains the way netfilter does: the first rule whose matches all
// hold decides; a jump that comes back continues with the next rule; the end of a chain and
// RETURN go back to the caller. Also checks what iptables itself would refuse: an option twice
// in one rule, a port match without "-p tcp" or "-p udp" before it, an ICMPv6 type match without
// "-p icmpv6" before it or in iptables (IPv4), an address of the other family.
struct ChainRun {
    // Both are references, so a ChainRun must not outlive the chain set or the packet it was built
    // with.
    const NfChainSet& set;
    const Pkt& p;
    // Set by any check that iptables would refuse; it is never cleared, and it does not stop the
    // run, so the result is still computed.
    bool malformed = false;

    bool matches(const NfMatch& m) {
        bool v = false;
        switch (m.opt) {
            case NfMatch::Opt::proto:
                v = (m.value == "tcp" && p.proto == 6) || (m.value == "udp" && p.proto == 17) ||
                    (m.value == "icmpv6" && p.proto == 58);
                // iptables (IPv4) has no icmpv6 protocol, so asking for it on an IPv4 hook is
                // malformed even though it simply does not match.
                if (m.value == "icmpv6" && !p.ipv6) malformed = true;
                break;
            case NfMatch::Opt::loopbackIface:
                v = p.loopback;
                break;
            case NfMatch::Opt::dstAddr:
                // An address of the other family gives vectors of different length and so no
                // match; ruleMatches flags that case as malformed.
                v = addrNum(p.dst) == addrNum(m.value);
                break;
            case NfMatch::Opt::dstRange: {
                const size_t dash = m.value.find('-');
                if (dash == std::string::npos) {
                    malformed = true;
                    break;
                }
                const std::vector<uint8_t> d = addrNum(p.dst);
                // The range is "low-high" and includes both ends, compared numerically through the
                // byte vectors.
                v = addrNum(m.value.substr(0, dash)) <= d && d <= addrNum(m.value.substr(dash + 1));
                break;
            }
            case NfMatch::Opt::dstPort:
                // Ports are compared as decimal text, so only the plain number spelling, as "53",
                // matches.
                v = std::to_string(p.dport) == m.value;
                break;
            case NfMatch::Opt::icmpv6Type:
                v = std::to_string(p.icmpType) == m.value;
                break;
        }
        // A negated match holds exactly when the test fails.
        return v != m.negate;
    }

    bool ruleMatches(const NfRule& r) {
        // Only a positive "-p tcp" or "-p udp" allows a later --dport, and only a positive "-p
        // icmpv6" allows --icmpv6-type; a negated -p enables neither.
        bool protoBefore = false, icmpBefore = false;
        for (size_t i = 0; i < r.matches.size(); ++i) {
            const auto& m = r.matches[i];
            for (size_t j = 0; j < i; ++j) {
                // Any option repeated within one rule is malformed, so a rule cannot hold two -p
                // or two -d.
                if (r.matches[j].opt == m.opt) malformed = true;
            }
            if (m.opt == NfMatch::Opt::dstPort && !protoBefore) malformed = true;
            if (m.opt == NfMatch::Opt::icmpv6Type && !icmpBefore) malformed = true;
            if (m.opt == NfMatch::Opt::proto && !m.negate) {
                protoBefore = m.value == "tcp" || m.value == "udp";
                icmpBefore = m.value == "icmpv6";
            }
            if (m.opt == NfMatch::Opt::dstAddr || m.opt == NfMatch::Opt::dstRange) {
                // For a range this takes the low end before the dash; for a plain address find
                // returns npos and the whole value is kept.
                std::string first = m.value.substr(0, m.value.find('-'));
                if (parseAddr(first)->is6() != p.ipv6) malformed = true;
            }
        }
        // Matches are evaluated only after every shape check, so a bad option later in a rule is
        // flagged even when an earlier match already fails.
        for (const auto& m : r.matches) {
            if (!matches(m)) return false;
        }
        return true;
    }

    // True when the packet reaches the queue.
    bool run(size_t chain, int depth) {
        // A depth limit of 70 stops a cycle of jumps from recursing without end; reaching it
        // counts as malformed and the packet is not queued.
        if (depth > 70) {
            malformed = true;
            return false;
        }
        for (const auto& r : set.chains[chain]) {
            if (!ruleMatches(r)) continue;
            switch (r.target) {
                case NfRule::Target::queue:
                    return true;
                case NfRule::Target::ret:
                    return false;
                case NfRule::Target::jump:
                    // Chain 0 is the entry chain, so jumping to it, or to an index past the last
                    // chain, is malformed.
                    if (r.chain == 0 || r.chain >= set.chains.size()) {
                        malformed = true;
                        return false;
                    }
                    // A jump whose chain ends or returns without queuing continues with the next
                    // rule of this chain, as netfilter does.
                    if (run(r.chain, depth + 1)) return true;
                    break;
            }
        }
        return false;
    }
};

bool queuedBy(const FilterExpr& f, const Pkt& p, bool* malformed) {
    // The filter is translated for the packet's own hook, direction and family, because each hook
    // gets its own rules.
    auto set = translateFilter(f, FilterContext{p.outbound, p.ipv6});
    EXPECT_TRUE(set.ok());
    // An empty set means the hook has no rules at all, so nothing is queued there.
    if (!set.ok() || set->empty()) return false;
    ChainRun r{*set, p};
    bool q = r.run(0, 0);
    // malformed is only ever set, so the caller must start it at false.
    if (r.malformed) *malformed = true;
    return q;
}

// The rules of one hook as iptables arguments, one line per rule, chains numbered.
std::string render(const std::string& filter, FilterContext ctx) {
    // Any parse or translation failure is reported into the calling test and yields an empty
    // string.
    auto f = parseDivertFilter(filter);
    EXPECT_TRUE(f.ok()) << filter;
    if (!f.ok()) return "";
    auto set = translateFilter(*f, ctx);
    EXPECT_TRUE(set.ok());
    if (!set.ok()) return "";
    // Chains are named from 7, the queue number 100, the direction and the chain count; the
    // expected text shows names such as quellmark-7-100-o0, and 100 is also what the queue rules
    // use as --queue-num.
    auto names = nfChainNames(7, 100, ctx.outbound, set->chains.size());
    std::string out;
    for (size_t c = 0; c < set->chains.size(); ++c) {
        for (const auto& r : set->chains[c]) {
            out += "-A " + names[c];
            for (const auto& a : nfRuleArgs(r, ctx.outbound, 100, names)) out += " " + a;
            out += "\n";
        }
    }
    return out;
}

// Filters of the form the engine sends compile to exactly these rule lists; exclusions become
// RETURN rules first, then one queue rule per protocol, and a hook the filter cannot match, by
// direction or family, gets no rules.
TEST(NfFilter, EngineFiltersCompileToTheseRules) {
    const FilterContext v4out{true, false}, v6out{true, true}, v4in{false, false},
        v6in{false, true};
    // With --queue-bypass, netfilter lets packets pass instead of dropping them when no program is
    // bound to the queue.
    const char* q = "-j NFQUEUE --queue-num 100 --queue-bypass";
    std::string network =
        "outbound and ip and (tcp or udp) and not loopback and ip.DstAddr != 203.0.113.5 and "
        "ip.DstAddr != 198.51.100.7";
    EXPECT_EQ(render(network, v4out),
              std::string("-A quellmark-7-100-o0 -o lo -j RETURN\n"
                          "-A quellmark-7-100-o0 -d 203.0.113.5 -j RETURN\n"
                          "-A quellmark-7-100-o0 -d 198.51.100.7 -j RETURN\n"
                          "-A quellmark-7-100-o0 -p tcp ") +
                  q + "\n-A quellmark-7-100-o0 -p udp " + q + "\n");
    EXPECT_EQ(render(network, v6out), "");
    EXPECT_EQ(render(network, v4in), "");

    // A run of consecutive disallowed addresses, the way the engine spells it.
    std::string ranged =
        "outbound and ip and (tcp or udp) and not loopback and ip.DstAddr != 203.0.113.5 and "
        "(ip.DstAddr < 198.51.100.7 or ip.DstAddr > 198.51.100.20)";
    EXPECT_EQ(render(ranged, v4out), std::string("-A quellmark-7-100-o0 -o lo -j RETURN\n"
                                                 "-A quellmark-7-100-o0 -d 203.0.113.5 -j RETURN\n"
                                                 "-A quellmark-7-100-o0 -m iprange --dst-range "
                                                 "198.51.100.7-198.51.100.20 -j RETURN\n"
                                                 "-A quellmark-7-100-o0 -p tcp ") +
                                         q + "\n-A quellmark-7-100-o0 -p udp " + q + "\n");
    EXPECT_EQ(render("ip.DstAddr >= 10.0.0.0 and ip.DstAddr <= 10.0.0.255", v4in),
              std::string("-A quellmark-7-100-i0 -m iprange ! --dst-range 0.0.0.0-10.0.0.255 "
                          "-j RETURN\n-A quellmark-7-100-i0 -m iprange --dst-range "
                          "10.0.0.0-255.255.255.255 ") +
                  q + "\n");

    std::string guard = "outbound and ipv6 and udp.DstPort == 53 and not loopback";
    // A filter that is a single conjunction becomes one rule holding every match, with "not
    // loopback" written as "! -o lo".
    EXPECT_EQ(render(guard, v6out),
              std::string("-A quellmark-7-100-o0 -p udp --dport 53 ! -o lo ") + q + "\n");
    EXPECT_EQ(render(guard, v4out), "");
    EXPECT_EQ(render(guard, v6in), "");

    // Tunnelled programs' IPv6 with BlockIPv6: everything but DNS and local destinations.
    std::string block6 =
        "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53) and not loopback and "
        "ipv6.DstAddr < fc00::";
    // "< fc00::" becomes a RETURN for everything outside :: up to
    // fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, the address just below fc00::, and each port test
    // becomes its own queue rule with its -p before the negated --dport.
    EXPECT_EQ(render(block6, v6out),
              std::string("-A quellmark-7-100-o0 -o lo -j RETURN\n"
                          "-A quellmark-7-100-o0 -m iprange ! --dst-range "
                          "::-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff -j RETURN\n"
                          "-A quellmark-7-100-o0 -p tcp ! --dport 53 ") +
                  q + "\n-A quellmark-7-100-o0 -p udp ! --dport 53 " + q + "\n");
    EXPECT_EQ(render(block6, v4out), "");
    EXPECT_EQ(render(block6, v6in), "");

    // The same with ICMPv6 echo requests (pings) taken as well, and no other ICMPv6.
    std::string block6echo =
        "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 or icmpv6.Type == 128) "
        "and not loopback and ipv6.DstAddr < fc00::";
    // The echo-request test adds a third queue rule with -p icmpv6 before --icmpv6-type, which
    // ruleMatches requires.
    EXPECT_EQ(render(block6echo, v6out),
              std::string("-A quellmark-7-100-o0 -o lo -j RETURN\n"
                          "-A quellmark-7-100-o0 -m iprange ! --dst-range "
                          "::-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff -j RETURN\n"
                          "-A quellmark-7-100-o0 -p tcp ! --dport 53 ") +
                  q + "\n-A quellmark-7-100-o0 -p udp ! --dport 53 " + q +
                  "\n-A quellmark-7-100-o0 -p icmpv6 --icmpv6-type 128 " + q + "\n");
    EXPECT_EQ(render(block6echo, v4out), "");
    EXPECT_EQ(render(block6echo, v6in), "");

    // "false" yields no rules on any hook, while "true" yields one queue rule without matches.
    EXPECT_EQ(render("false", v4out), "");
    EXPECT_EQ(render("false", v6in), "");
    EXPECT_EQ(render("true", v6in), std::string("-A quellmark-7-100-i0 ") + q + "\n");
    EXPECT_EQ(render("tcp or udp", v4in), std::string("-A quellmark-7-100-i0 -p tcp ") + q +
                                              "\n-A quellmark-7-100-i0 -p udp " + q + "\n");
}

TEST(NfFilter, RefusesAnythingOutsideTheLanguage) {
    // Each text fails in a different way: an incomplete expression, an unknown keyword or field,
    // an operator not allowed for that field, an address of the wrong family or form, a number out
    // of range or in hex, or extra text such as shell or iptables fragments; all share one error
    // message.
    const char* bad[] = {
        "",
        "outbound and",
        "(tcp",
        "tcp)",
        "tcp udp",
        "inbound",
        "tcp.DstPort < 80",
        "ipv6.DstAddr != 10.0.0.1",
        "ipv6.DstAddr != fe80::1%eth0",
        "ip.SrcAddr != 10.0.0.1",
        "ip.DstAddr != ::1",
        "ip.DstAddr != ::ffff:10.0.0.1",
        "ip.DstAddr != 10.0.0",
        "udp.DstPort < 53",
        "udp.DstPort >= 53",
        "ip.DstAddr <> 10.0.0.1",
        "ip.DstAddr => 10.0.0.1",
        "ip.DstAddr 10.0.0.1",
        "udp.DstPort == 65536",
        "udp.DstPort == -1",
        "udp.DstPort == 0x35",
        "icmpv6.Type < 128",
        "icmpv6.Type == 256",
        "icmpv6.Code == 0",
        "udp.DstPort == 53 53",
        "not",
        "tcp and or udp",
        "tcp; rm -rf /",
        "tcp and ip.DstAddr != 10.0.0.1 -j ACCEPT",
    };
    for (const char* f : bad) {
        auto r = parseDivertFilter(f);
        ASSERT_FALSE(r.ok()) << f;
        EXPECT_EQ(r.error().message(),
                  "This indicates an invalid packet filter string, layer, priority, or flags")
            << f;
    }
    // Nesting 200 parentheses deep is refused even though the expression inside is valid.
    std::string deep(200, '(');
    deep += "tcp" + std::string(200, ')');
    EXPECT_FALSE(parseDivertFilter(deep).ok());
}

// The Windows driver compiles a filter into at most 256 tests; the same filter is refused here,
// so a filter that works on Linux works there.
TEST(NfFilter, AtMostTheDriversNumberOfTests) {
    // Each extra clause is one address test with a distinct address: the fourth byte runs 1 to 250
    // and then the third byte goes up, so i = 250 gives 10.0.1.1.
    auto filterOf = [](int extra) {
        std::string f = "outbound and ip and (tcp or udp) and not loopback";  // 5 tests
        for (int i = 0; i < extra; ++i)
            f += " and ip.DstAddr != 10.0." + std::to_string(i / 250) + "." +
                 std::to_string(i % 250 + 1);
        return f;
    };
    // 5 base tests plus 251 address tests make 256, the limit, while 252 make 257 and are refused.
    EXPECT_TRUE(parseDivertFilter(filterOf(251)).ok());
    auto over = parseDivertFilter(filterOf(252));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), nfInvalidFilterText);
    // true and false are no tests.
    EXPECT_TRUE(parseDivertFilter(filterOf(251) + " and true or false").ok());
}

// The engine's exclusion of a thousand addresses (runs of four and single ones) fits the limit
// and selects exactly the addresses it leaves to the engine, and every other one.
TEST(NfFilter, EngineExclusionOfAThousandAddresses) {
    // The list holds 100 runs of four consecutive addresses, last byte 1 to 4, one run per third
    // byte 0 to 99, and 600 single addresses with even last bytes 10 to 208 over six third-byte
    // values, so no two singles are adjacent: 400 + 600 = 1000.
    std::vector<uint32_t> addrs;
    for (uint32_t k = 0; k < 100; ++k) {
        for (uint32_t i = 1; i <= 4; ++i) addrs.push_back(0x14000000u | (k << 8) | i);
    }
    for (uint32_t k = 0; k < 600; ++k)
        addrs.push_back(0x14010000u | ((k / 100) << 8) | (10 + 2 * (k % 100)));
    // The budget is the driver limit less the five tests of the base filter below, and unfiltered
    // must be non-empty, so some ranges do not fit and the case where addresses are left out is
    // exercised.
    const dstExclusion ex = excludeDestinations(mergeAddresses(addrs), divertFilterMaxTests - 5);
    ASSERT_FALSE(ex.unfiltered.empty());
    auto f = parseDivertFilter("outbound and ip and (tcp or udp) and not loopback" + ex.clauses);
    ASSERT_TRUE(f.ok());
    auto set = translateFilter(*f, FilterContext{true, false});
    ASSERT_TRUE(set.ok());

    // Each address and both of its neighbours are probed, so the first and last address of every
    // run and the gaps between singles are all checked.
    std::vector<uint32_t> probes = addrs;
    for (uint32_t a : addrs) {
        probes.push_back(a - 1);
        probes.push_back(a + 1);
    }
    const std::vector<ipRange> all = mergeAddresses(addrs);
    for (uint32_t a : probes) {
        Pkt p;
        p.dst = IPAddr::v4(a).str();
        ChainRun run{*set, p};
        const bool queued = run.run(0, 0);
        ASSERT_FALSE(run.malformed);
        // Queued: every address but the disallowed ones the filter has room for.
        const bool want = !inRanges(all, a) || inRanges(ex.unfiltered, a);
        ASSERT_EQ(queued, want) << p.dst;
    }
}

// Each case is checked both against the reference meaning and through the compiled chains, which
// must also be well formed.
TEST(NfFilter, PrecedenceAndSpellings) {
    struct Case {
        const char* filter;
        Pkt pkt;
        bool want;
    };
    Pkt udpLo;
    udpLo.proto = 17;
    udpLo.loopback = true;
    Pkt tcp;
    Pkt udp53;
    udp53.proto = 17;
    // For example, "tcp or udp and loopback" reads as tcp or (udp and loopback), true for a TCP
    // packet; keywords ignore case, "=" means "==", and "!", "&&" and "||" spell not, and and or;
    // "udp.DstPort != 54" is false on TCP because port tests on the other protocol never hold.
    const Case cases[] = {
        // and binds tighter than or
        {"tcp or udp and loopback", tcp, true},
        {"(tcp or udp) and loopback", tcp, false},
        // not binds tighter than and
        {"not tcp and udp", udp53, true},
        {"not (tcp and udp)", tcp, true},
        {"! tcp && udp", udp53, true},
        {"TCP || Udp", udpLo, true},
        {"udp.DstPort = 53", udp53, true},
        {"udp.dstport != 53", udp53, false},
        {"IP.DSTADDR == 203.0.113.5", tcp, true},
        {"not udp.DstPort == 53", tcp, true},
        {"udp.DstPort != 54", tcp, false},
        {"not not loopback", udpLo, true},
        {"ip.DstAddr < 203.0.113.5", tcp, false},
        {"ip.DstAddr <= 203.0.113.5", tcp, true},
        {"ip.DstAddr>203.0.113.4", tcp, true},
        {"ip.DstAddr >= 203.0.113.6", tcp, false},
        {"ip.DstAddr < 0.0.0.0", tcp, false},
        {"not ip.DstAddr > 255.255.255.255", tcp, true},
        {"(ip.DstAddr < 203.0.113.5 or ip.DstAddr > 203.0.113.9)", tcp, false},
    };
    for (const auto& c : cases) {
        auto f = parseDivertFilter(c.filter);
        ASSERT_TRUE(f.ok()) << c.filter;
        EXPECT_EQ(eval(*f, c.pkt), c.want) << c.filter;
        bool malformed = false;
        EXPECT_EQ(queuedBy(*f, c.pkt, &malformed), c.want) << c.filter;
        EXPECT_FALSE(malformed) << c.filter;
    }
}

// Random filters of the language, printed in random spellings and fully parenthesised.
struct Gen {
    // A fixed seed makes the 400 generated filters the same on every run, so a failure can be
    // reproduced from its printed text.
    std::mt19937 rng{12345};
    const char* addrs[5] = {"203.0.113.5", "198.51.100.7", "192.0.2.1", "0.0.0.0",
                            "255.255.255.255"};
    const char* addrs6[5] = {"2001:db8::5", "fc00::", "fe80::1",
                             "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
    const char* ops[6] = {"==", "!=", "<", "<=", ">", ">="};
    const uint16_t ports[3] = {53, 123, 443};
    const uint8_t icmpTypes[3] = {128, 129, 135};

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string leaf() {
        switch (pick(14)) {
            case 0:
                return pick(2) ? "true" : "false";
            case 1:
                return "outbound";
            case 2:
                return "ip";
            case 3:
                return "ipv6";
            case 4:
                return "tcp";
            case 5:
                return "udp";
            case 6:
                return "loopback";
            case 7:
                return std::string("ip.DstAddr ") + ops[pick(6)] + " " + addrs[pick(5)];
            case 8:
                // The engine's spelling of everything but one range of addresses.
                return std::string("(ip.DstAddr < ") + addrs[pick(3)] + " or ip.DstAddr > " +
                       addrs[pick(3)] + ")";
            case 9:
                return std::string("ipv6.DstAddr ") + ops[pick(6)] + " " + addrs6[pick(5)];
            case 10:
                return std::string("(ipv6.DstAddr < ") + addrs6[pick(3)] + " or ipv6.DstAddr > " +
                       addrs6[pick(3)] + ")";
            case 11:
                return std::string("tcp.DstPort ") + (pick(2) ? "!=" : "==") + " " +
                       std::to_string(ports[pick(3)]);
            case 12:
                return std::string("icmpv6.Type ") + (pick(2) ? "!=" : "==") + " " +
                       std::to_string(icmpTypes[pick(3)]);
            default:
                return std::string("udp.DstPort ") + (pick(2) ? "!=" : "==") + " " +
                       std::to_string(ports[pick(3)]);
        }
    }

    std::string expr(int depth) {
        // Depth 0 always gives a leaf and otherwise one in four does; compound forms always carry
        // parentheses so the meaning never rests on precedence.
        if (depth == 0 || pick(4) == 0) return leaf();
        switch (pick(3)) {
            case 0:
                return std::string(pick(2) ? "not " : "!") + "(" + expr(depth - 1) + ")";
            case 1: {
                std::string s = "(" + expr(depth - 1);
                // and and or get two to four children, the first plus one to three more.
                int n = 1 + pick(3);
                for (int i = 0; i < n; ++i)
                    s += std::string(pick(2) ? " and " : " && ") + expr(depth - 1);
                return s + ")";
            }
            default: {
                std::string s = "(" + expr(depth - 1);
                int n = 1 + pick(3);
                for (int i = 0; i < n; ++i)
                    s += std::string(pick(2) ? " or " : " || ") + expr(depth - 1);
                return s + ")";
            }
        }
    }
};

TEST(NfFilter, CompiledChainsSelectExactlyWhatTheFilterSelects) {
    Gen g;
    std::vector<Pkt> pkts;
    // The grid crosses 2 directions, 2 families, 4 protocols, 2 loopback states, 7 or 8
    // destinations and 3 ports, including combinations such as IPv6 with protocol 1 that still
    // must agree with the reference.
    for (bool outbound : {true, false}) {
        for (bool ipv6 : {false, true}) {
            for (int proto : {6, 17, 1, 58}) {
                for (bool lo : {false, true}) {
                    // Besides the generator's addresses the list holds their neighbours and the
                    // addresses either side of fc00::, so strict and non-strict comparisons give
                    // different answers.
                    const std::vector<const char*> dsts4 = {
                        "203.0.113.5", "198.51.100.7", "10.9.9.9",       "203.0.113.4",
                        "203.0.113.6", "0.0.0.0",      "255.255.255.255"};
                    const std::vector<const char*> dsts6 = {
                        "2001:db8::5",
                        "2001:db8::4",
                        "2001:db8::6",
                        "fc00::",
                        "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                        "fe80::1",
                        "::",
                        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
                    for (const char* dst : ipv6 ? dsts6 : dsts4) {
                        for (uint16_t port : {53, 443, 8080}) {
                            Pkt p;
                            p.outbound = outbound;
                            p.ipv6 = ipv6;
                            p.proto = proto;
                            p.loopback = lo;
                            p.dst = dst;
                            p.dport = port;
                            // ICMPv6 has no port: the three spell echo request, echo reply and
                            // neighbour solicitation instead.
                            p.icmpType = static_cast<uint8_t>(port == 53    ? 128
                                                              : port == 443 ? 129
                                                                            : 135);
                            pkts.push_back(p);
                        }
                    }
                }
            }
        }
    }
    for (int i = 0; i < 400; ++i) {
        std::string text = g.expr(4);
        auto f = parseDivertFilter(text);
        ASSERT_TRUE(f.ok()) << text;
        // One translation per hook, every packet through it.
        NfChainSet sets[2][2];
        for (bool outbound : {true, false}) {
            for (bool ipv6 : {false, true}) {
                auto set = translateFilter(*f, FilterContext{outbound, ipv6});
                ASSERT_TRUE(set.ok()) << text;
                sets[outbound][ipv6] = *set;
            }
        }
        for (const auto& p : pkts) {
            const NfChainSet& set = sets[p.outbound][p.ipv6];
            ChainRun run{set, p};
            // An empty set means the hook has no rules, so the packet is not queued.
            bool got = !set.empty() && run.run(0, 0);
            ASSERT_FALSE(run.malformed) << text;
            ASSERT_EQ(got, eval(*f, p))
                << text << " outbound=" << p.outbound << " ipv6=" << p.ipv6 << " proto=" << p.proto
                << " lo=" << p.loopback << " dst=" << p.dst << " port=" << p.dport
                << " type=" << int(p.icmpType);
        }
    }
}

// filterDecided must settle a filter from only the protocol, TCP or UDP, and the family; a port
// test or loopback leaves it undecided, as with "tcp or loopback", which is true for TCP sockets
// but depends on loopback for UDP ones.
TEST(NfFilter, SocketLayerFiltersMustBeDecidedByProtocolAndFamily) {
    struct Case {
        const char* filter;
        bool ok;
        bool tcp4, udp4, tcp6, udp6;
    };
    const Case cases[] = {
        {"tcp or udp", true, true, true, true, true},
        {"tcp", true, true, false, true, false},
        {"udp and ip", true, false, true, false, false},
        {"false", true, false, false, false, false},
        {"icmpv6.Type == 128", true, false, false, false, false},  // no socket event is ICMPv6
        {"udp.DstPort == 53", false},
        {"tcp and loopback", false},
        {"tcp or loopback", false},
    };
    for (const auto& c : cases) {
        auto f = parseDivertFilter(c.filter);
        ASSERT_TRUE(f.ok());
        bool want[4] = {c.tcp4, c.udp4, c.tcp6, c.udp6};
        // Each fact pair is whether the socket is TCP and whether it is IPv6, matching the order
        // tcp4, udp4, tcp6, udp6 of want.
        const SocketFacts facts[4] = {{true, false}, {false, false}, {true, true}, {false, true}};
        bool allDecided = true;
        for (int i = 0; i < 4; ++i) {
            bool v = false;
            bool decided = filterDecided(*f, facts[i], v);
            allDecided = allDecided && decided;
            // The value is checked only for filters that must be decided, because an undecided
            // result carries no meaning.
            if (c.ok) {
                EXPECT_EQ(v, want[i]) << c.filter << " group " << i;
            }
        }
        EXPECT_EQ(allDecided, c.ok) << c.filter;
    }
}

}  // namespace
}  // namespace quellmark
