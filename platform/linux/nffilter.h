// The diversion filter language and its translation into netfilter rules.
//
// The language is the part of the diversion filter syntax the engine speaks: the tests
// `outbound`, `ip`, `ipv6`, `tcp`, `udp`, `loopback`, `true`, `false`, the field tests
// `ip.DstAddr == A` / `!= A` / `< A` / `<= A` / `> A` / `>= A` (A dotted IPv4, compared as a
// number, first octet most significant), the same six of `ipv6.DstAddr` (A an IPv6 address,
// compared as a 128-bit number), `udp.DstPort == N` / `!= N`, `tcp.DstPort == N` / `!= N` and
// `icmpv6.Type == N` / `!= N` (N up to 255), combined with `and` (`&&`), `or` (`||`), `not` (`!`)
// and parentheses. `not` binds tighter than `and`, `and` tighter than `or`. A field test on a
// packet without that header (ip.DstAddr on IPv6, ipv6.DstAddr on IPv4, udp.DstPort on TCP,
// tcp.DstPort on UDP, icmpv6.Type on anything but ICMPv6) is false, whatever its operator. Like the
// Windows driver, a filter of more than divertFilterMaxTests tests (every keyword but true and
// false, every field test) is refused. Anything else is refused with the invalid-filter error.
//
// A netfilter hook fixes some of these facts for every packet it sees (the OUTPUT hook sees only
// outbound packets, an iptables table only IPv4, an ip6tables table only IPv6). translateFilter
// evaluates the filter under those facts and compiles what is left into a set of rule chains
// whose entry chain sends exactly the selected packets to the target and lets every other packet
// return: conjunctions become RETURN guards followed by one rule, disjunctions become rules in a
// row, and a conjunction of disjunctions gets a chain of its own. Address comparisons become
// address ranges; a disjunction of ranges that leaves out one range of addresses ("ip.DstAddr <
// L or ip.DstAddr > H") becomes one negated range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

// The text of every refused filter, layer, priority or flag combination.
extern const char* const nfInvalidFilterText;
Error invalidFilterError();

struct FilterExpr {
    enum class Kind : uint8_t {
        constant,
        outbound,
        ip,
        ipv6,
        tcp,
        udp,
        loopback,
        ipDstAddr,    // addr (IPv4), op
        ipv6DstAddr,  // addr (IPv6), op
        udpDstPort,   // port, op (== or != only)
        tcpDstPort,   // port, op (== or != only)
        icmpv6Type,   // port (the type), op (== or != only)
        notOp,
        andOp,
        orOp,
    };
    Kind kind = Kind::constant;
    bool value = false;  // constant
    enum class Op : uint8_t { eq, ne, lt, le, gt, ge };
    Op op = Op::eq;  // field tests
    IPAddr addr;
    uint16_t port = 0;
    std::vector<FilterExpr> kids;
};

Result<FilterExpr> parseDivertFilter(std::string_view text);

// What a hook knows of every packet it sees.
struct FilterContext {
    bool outbound = true;
    bool ipv6 = false;
};

// One netfilter match option, possibly negated.
struct NfMatch {
    enum class Opt : uint8_t { proto, loopbackIface, dstAddr, dstRange, dstPort, icmpv6Type };
    Opt opt = Opt::proto;
    bool negate = false;
    // "tcp"/"udp"/"icmpv6", an address, "first-last" addresses (IPv4 or IPv6, as the hook's
    // family), decimal port or ICMPv6 type (after a proto match of its protocol in the same rule);
    // empty for loopbackIface
    std::string value;
    bool operator==(const NfMatch&) const = default;
};

struct NfRule {
    enum class Target : uint8_t { queue, jump, ret };
    std::vector<NfMatch> matches;  // all must hold
    Target target = Target::queue;
    size_t chain = 0;  // jump: the index of the chain jumped to
};

// Chains of one hook; chains[0] is the one the hook enters. No chains: the hook needs no rule.
struct NfChainSet {
    std::vector<std::vector<NfRule>> chains;
    bool empty() const { return chains.empty(); }
};

// The most chains one filter may need in one hook; a larger filter is refused.
constexpr size_t nfMaxChains = 64;

Result<NfChainSet> translateFilter(const FilterExpr& filter, FilterContext ctx);

// The filter's value when every test it makes is decided by the fixed facts; false when it
// depends on anything else. Used for the socket layer, which only knows protocol and family.
struct SocketFacts {
    bool tcp = false;
    bool ipv6 = false;
};
bool filterDecided(const FilterExpr& filter, SocketFacts facts, bool& value);

}  // namespace quellmark
