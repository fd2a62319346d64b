// Parsing of the diversion filter language and its compilation into netfilter rule chains.
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "base/format.h"
#include "platform/divert.h"
#include "platform/linux/nffilter.h"

namespace quellmark {

const char* const nfInvalidFilterText =
    "This indicates an invalid packet filter string, layer, priority, or flags";

// Builds a new Error around the shared text on each call, so every refusal from parsing or
// translation carries the same message.
Error invalidFilterError() {
    return Error(nfInvalidFilterText);
}

namespace {

// Longest filter text and deepest nesting accepted; both far beyond what the engine builds.
constexpr size_t maxFilterLen = 65536;
// Each parenthesis and each not adds one level; parseOr and parseUnary refuse anything deeper,
// which bounds the parser's recursion.
constexpr int maxDepth = 100;

using Kind = FilterExpr::Kind;

// Only ASCII letters are folded, so keyword matching does not depend on the locale.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive comparison of equal-length text: "IP.DSTADDR" and "ip.dstaddr" both match
// "ip.DstAddr".
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':';
}

// Recursive-descent parser over the filter text. parseOr calls parseAnd, which calls parseUnary;
// parseUnary handles not and parentheses and calls parseTest for a single test. pos_ is the only
// cursor, and tests_ counts tests for the size limit.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Succeeds only when the whole text is consumed, so trailing text such as "tcp )" is refused.
    // The test limit is checked once, after the full parse.
    std::optional<FilterExpr> parse() {
        auto e = parseOr(0);
        if (!e) return std::nullopt;
        skipSpace();
        if (pos_ != s_.size()) return std::nullopt;
        if (tests_ > divertFilterMaxTests) return std::nullopt;
        return e;
    }

  private:
    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // The next token without consuming it: a word, or one of ( ) == = != < <= > >= ! && ||.
    std::string_view peek() {
        skipSpace();
        // At the end of the text the token is empty, which no rule accepts.
        if (pos_ >= s_.size()) return {};
        char c = s_[pos_];
        // A word runs to the first non-word character, so "orx" is one token and is never taken as
        // "or".
        if (isWordChar(c)) {
            size_t end = pos_;
            while (end < s_.size() && isWordChar(s_[end])) ++end;
            return s_.substr(pos_, end - pos_);
        }
        // Two-character operators are tried first so "<=" is not read as "<" then "=". Anything
        // else, including a lone "&" or "|", is a one-character token that no rule accepts.
        auto two = s_.substr(pos_, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" ||
            two == "||") {
            return two;
        }
        return s_.substr(pos_, 1);
    }
    // Consumes exactly the token just peeked; every caller passes that token.
    void take(std::string_view tok) { pos_ += tok.size(); }

    bool acceptWord(std::string_view word, std::string_view sym) {
        auto t = peek();
        if (t.empty()) return false;
        // The word form is matched case-insensitively; the symbol form must match exactly.
        if (equalFold(t, word) || t == sym) {
            take(t);
            return true;
        }
        return false;
    }

    std::optional<FilterExpr> parseOr(int depth) {
        // Only parentheses and not raise the depth; a long and/or chain at one level adds none.
        if (depth > maxDepth) return std::nullopt;
        auto first = parseAnd(depth);
        if (!first) return std::nullopt;
        FilterExpr out;
        out.kind = Kind::orOp;
        out.kids.push_back(std::move(*first));
        while (acceptWord("or", "||")) {
            auto next = parseAnd(depth);
            if (!next) return std::nullopt;
            out.kids.push_back(std::move(*next));
        }
        // A single operand is returned as it is, so or nodes from the parser have at least two
        // kids.
        if (out.kids.size() == 1) return std::move(out.kids[0]);
        return out;
    }

    std::optional<FilterExpr> parseAnd(int depth) {
        auto first = parseUnary(depth);
        if (!first) return std::nullopt;
        FilterExpr out;
        out.kind = Kind::andOp;
        out.kids.push_back(std::move(*first));
        while (acceptWord("and", "&&")) {
            auto next = parseUnary(depth);
            if (!next) return std::nullopt;
            out.kids.push_back(std::move(*next));
        }
        // As in parseOr, a lone operand is not wrapped, so and nodes have at least two kids.
        if (out.kids.size() == 1) return std::move(out.kids[0]);
        return out;
    }

    std::optional<FilterExpr> parseUnary(int depth) {
        if (depth > maxDepth) return std::nullopt;
        // not takes one unary operand, which gives it the tightest binding: "not tcp and udp" is
        // (not tcp) and udp.
        if (acceptWord("not", "!")) {
            auto inner = parseUnary(depth + 1);
            if (!inner) return std::nullopt;
            FilterExpr out;
            out.kind = Kind::notOp;
            out.kids.push_back(std::move(*inner));
            return out;
        }
        auto t = peek();
        if (t == "(") {
            take(t);
            auto inner = parseOr(depth + 1);
            // A missing closing parenthesis refuses the filter.
            if (!inner || peek() != ")") return std::nullopt;
            take(")");
            return inner;
        }
        return parseTest();
    }

    std::optional<FilterExpr> parseTest() {
        auto t = peek();
        // A test must start with a word; an operator or parenthesis here means a malformed filter.
        if (t.empty() || !isWordChar(t[0])) return std::nullopt;
        take(t);
        FilterExpr e;
        static const std::pair<std::string_view, Kind> simple[] = {
            {"outbound", Kind::outbound}, {"ip", Kind::ip},   {"ipv6", Kind::ipv6},
            {"tcp", Kind::tcp},           {"udp", Kind::udp}, {"loopback", Kind::loopback},
        };
        // true and false are handled before tests_ is raised, so they do not count towards
        // divertFilterMaxTests.
        if (equalFold(t, "true") || equalFold(t, "false")) {
            e.kind = Kind::constant;
            e.value = equalFold(t, "true");
            return e;
        }
        // Every other word counts, even one that is refused below; such a word refuses the filter
        // anyway.
        ++tests_;
        for (const auto& [word, kind] : simple) {
            if (equalFold(t, word)) {
                e.kind = kind;
                return e;
            }
        }
        const bool isAddr4 = equalFold(t, "ip.DstAddr");
        const bool isAddr6 = equalFold(t, "ipv6.DstAddr");
        const bool isUdpPort = equalFold(t, "udp.DstPort");
        const bool isTcpPort = equalFold(t, "tcp.DstPort");
        const bool isIcmp6Type = equalFold(t, "icmpv6.Type");
        const bool isPort = isUdpPort || isTcpPort || isIcmp6Type;
        if (!isAddr4 && !isAddr6 && !isPort) return std::nullopt;
        using Op = FilterExpr::Op;
        static const std::pair<std::string_view, Op> ops[] = {
            {"==", Op::eq}, {"=", Op::eq}, {"!=", Op::ne}, {"<", Op::lt},
            {"<=", Op::le}, {">", Op::gt}, {">=", Op::ge},
        };
        // peek already yields "<=" rather than "<", so the token matches at most one entry; "=" is
        // accepted as a synonym of "==".
        auto op = peek();
        bool known = false;
        for (const auto& [text, o] : ops) {
            if (op == text) {
                e.op = o;
                known = true;
            }
        }
        // Port and ICMPv6 type tests accept only equality and inequality.
        if (!known || (isPort && e.op != Op::eq && e.op != Op::ne)) return std::nullopt;
        take(op);
        auto v = peek();
        if (v.empty() || !isWordChar(v[0])) return std::nullopt;
        take(v);
        if (!isPort) {
            auto a = parseAddr(v);
            // The address must be of the field's family, so ip.DstAddr with an IPv6 address is
            // refused.
            if (!a || (isAddr4 ? !a->is4() : !a->is6())) return std::nullopt;
            e.kind = isAddr4 ? Kind::ipDstAddr : Kind::ipv6DstAddr;
            e.addr = *a;
            return e;
        }
        // Five digits at most keep n within uint32_t. The loop then refuses any non-digit, so
        // "80.0" or "0x50" fail, while leading zeros as in "0080" are accepted.
        if (v.size() > 5) return std::nullopt;
        uint32_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        // For example, "icmpv6.Type == 300" is refused and "udp.DstPort == 65535" is accepted.
        if (n > (isIcmp6Type ? 255u : 65535u)) return std::nullopt;
        e.kind = isIcmp6Type ? Kind::icmpv6Type : isUdpPort ? Kind::udpDstPort : Kind::tcpDstPort;
        e.port = static_cast<uint16_t>(n);
        return e;
    }

    std::string_view s_;
    size_t pos_ = 0;
    int tests_ = 0;
};

FilterExpr constant(bool v) {
    FilterExpr e;
    e.kind = Kind::constant;
    e.value = v;
    return e;
}

// Replaces the tests that `known` decides by constants and folds the constants away. and/or
// nodes come out flattened, with at least two kids.
FilterExpr specialize(const FilterExpr& e,
                      const std::function<std::optional<bool>(const FilterExpr&)>& known) {
    switch (e.kind) {
        case Kind::constant:
            return e;
        // Folds not over a constant and removes double negation, so not not tcp becomes tcp.
        case Kind::notOp: {
            FilterExpr inner = specialize(e.kids[0], known);
            if (inner.kind == Kind::constant) return constant(!inner.value);
            if (inner.kind == Kind::notOp) return std::move(inner.kids[0]);
            FilterExpr out;
            out.kind = Kind::notOp;
            out.kids.push_back(std::move(inner));
            return out;
        }
        case Kind::andOp:
        case Kind::orOp: {
            bool isAnd = e.kind == Kind::andOp;
            FilterExpr out;
            out.kind = e.kind;
            for (const auto& k : e.kids) {
                FilterExpr s = specialize(k, known);
                // For tcp and true and udp, the true is skipped. For tcp and false, the whole and
                // becomes false at once, without looking at later kids.
                if (s.kind == Kind::constant) {
                    // true in and / false in or changes nothing; the other value decides.
                    if (s.value == isAnd) continue;
                    return constant(!isAnd);
                }
                // A kid of the same kind is spliced in to keep the tree flat: ((a or b) or c)
                // gives one or with three kids.
                if (s.kind == e.kind) {
                    for (auto& kk : s.kids) out.kids.push_back(std::move(kk));
                } else {
                    out.kids.push_back(std::move(s));
                }
            }
            // Every kid was the neutral constant: an and of only true is true, and an or of only
            // false is false.
            if (out.kids.empty()) return constant(isAnd);
            if (out.kids.size() == 1) return std::move(out.kids[0]);
            return out;
        }
        default:
            // Only leaves reach `known`; a leaf it cannot decide stays as it is.
            if (auto v = known(e)) return constant(*v);
            return e;
    }
}

// Negation normal form over literals: every leaf is one rule's worth of matches.
struct Node {
    // constant uses value; lit uses lit, whose matches must all hold in one rule; andOp and orOp
    // use kids.
    enum class Kind : uint8_t { constant, lit, andOp, orOp };
    Kind kind = Kind::constant;
    bool value = false;
    std::vector<NfMatch> lit;
    std::vector<Node> kids;
};

Node litNode(std::vector<NfMatch> m) {
    Node n;
    n.kind = Node::Kind::lit;
    n.lit = std::move(m);
    return n;
}

NfMatch match(NfMatch::Opt opt, bool negate, std::string value) {
    NfMatch m;
    m.opt = opt;
    m.negate = negate;
    m.value = std::move(value);
    return m;
}

// The default kind is constant, so only the value needs setting.
Node constNode(bool v) {
    Node n;
    n.value = v;
    return n;
}

// The addresses an ip.DstAddr or ipv6.DstAddr test selects, as numbers (IPv4 in the low 32
// bits); lo > hi when it selects none.
using AddrNum = unsigned __int128;
// v6 picks the top address and the text form used when the range is written back as a match.
struct AddrRange {
    AddrNum lo = 0, hi = 0;
    bool v6 = false;
};

AddrNum maxAddr(bool v6) {
    // 2^128-1 for IPv6 and 2^32-1 for IPv4.
    return v6 ? ~AddrNum{0} : AddrNum{0xffffffffu};
}

AddrNum addrNum(const IPAddr& a) {
    if (a.is4()) return a.u32();
    AddrNum n = 0;
    // Bytes are shifted in starting with the first, so the first byte is the most significant,
    // matching the numeric order of the language.
    for (int i = 0; i < 16; ++i) n = (n << 8) | a.data()[i];
    return n;
}

std::string addrText(AddrNum v, bool v6) {
    if (!v6) return IPAddr::v4(static_cast<uint32_t>(v)).str();
    std::array<uint8_t, 16> b;
    // Inverse of addrNum: the low byte goes to b[15], and each step shifts the next byte down.
    for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return IPAddr::v6(b).str();
}

AddrRange addrRange(const FilterExpr& e) {
    using Op = FilterExpr::Op;
    const bool v6 = e.kind == Kind::ipv6DstAddr;
    const AddrNum a = addrNum(e.addr), top = maxAddr(v6);
    switch (e.op) {
        case Op::lt:
            return a == 0 ? AddrRange{1, 0, v6} : AddrRange{0, a - 1, v6};
        case Op::le:
            return {0, a, v6};
        case Op::gt:
            // Likewise, > the top address is empty, so a + 1 never overflows.
            return a == top ? AddrRange{1, 0, v6} : AddrRange{a + 1, top, v6};
        case Op::ge:
            return {a, top, v6};
        default:  // == and != select one address; != is its negation (see toNNF)
            return {a, a, v6};
    }
}

// Only != reverses the sense; the direction of the other operators is already in the range.
bool negatedByOp(const FilterExpr& e) {
    return e.op == FilterExpr::Op::ne;
}

// One literal for a range of addresses (every address: a constant).
Node rangeNode(AddrRange r, bool negate) {
    using O = NfMatch::Opt;
    // A range of every address matches every packet of the hook's family, so it folds to a
    // constant, negated as asked.
    if (r.lo == 0 && r.hi == maxAddr(r.v6)) return constNode(!negate);
    if (r.lo == r.hi) return litNode({match(O::dstAddr, negate, addrText(r.lo, r.v6))});
    return litNode({match(O::dstRange, negate, addrText(r.lo, r.v6) + "-" + addrText(r.hi, r.v6))});
}

// The range of a literal that is one address or range match, if it is one.
std::optional<AddrRange> literalRange(const Node& n) {
    // Negated literals and multi-match literals, such as a port test with its protocol, are not
    // ranges and stay untouched.
    if (n.kind != Node::Kind::lit || n.lit.size() != 1 || n.lit[0].negate) return std::nullopt;
    const NfMatch& m = n.lit[0];
    if (m.opt != NfMatch::Opt::dstAddr && m.opt != NfMatch::Opt::dstRange) return std::nullopt;
    std::string_view v = m.value;
    size_t dash = v.find('-');
    auto lo = parseAddr(v.substr(0, dash));
    // Text without a dash is a single address, so lo and hi are the same.
    auto hi = dash == std::string_view::npos ? lo : parseAddr(v.substr(dash + 1));
    if (!lo || !hi) return std::nullopt;
    return AddrRange{addrNum(*lo), addrNum(*hi), lo->is6()};
}

// In a disjunction, the address literals whose union leaves out exactly one range of addresses
// are replaced by that range, negated: "below L or above H" is one rule, not two. (A hook sees
// one family, so every address literal of a disjunction is of that family.)
void mergeRanges(Node& orNode) {
    std::vector<AddrRange> ranges;
    for (const Node& k : orNode.kids) {
        if (auto r = literalRange(k)) ranges.push_back(*r);
    }
    if (ranges.size() < 2) return;
    const bool v6 = ranges[0].v6;
    const AddrNum top = maxAddr(v6);
    // Sorting by lower bound lets one sweep find the stretches no literal covers.
    std::sort(ranges.begin(), ranges.end(),
              [](const AddrRange& a, const AddrRange& b) { return a.lo < b.lo; });
    // The addresses not covered, as ranges.
    std::vector<AddrRange> gaps;
    AddrNum next = 0;
    bool toTop = false;  // covered up to the highest address
    for (const AddrRange& r : ranges) {
        // r.lo > next >= 0, so r.lo - 1 cannot wrap.
        if (r.lo > next) gaps.push_back({next, r.lo - 1, v6});
        // Stopping at the top keeps r.hi + 1 from wrapping past the highest address.
        if (r.hi == top) {
            toTop = true;
            break;
        }
        // max keeps next from moving back when a range lies inside an earlier one: [0,10] then
        // [2,5] leave next at 11.
        next = std::max(next, r.hi + 1);
    }
    if (!toTop) gaps.push_back({next, top, v6});
    // For "ip.DstAddr < L or ip.DstAddr > H", the ranges are [0, L-1] and [H+1, top], the one gap
    // is [L, H], and the result is the single literal "not L-H". No gap, or two or more gaps,
    // leave the disjunction as it is.
    if (gaps.size() != 1) return;
    std::vector<Node> kids;
    for (Node& k : orNode.kids) {
        // The other kids keep their order; the negated range goes last.
        if (!literalRange(k)) kids.push_back(std::move(k));
    }
    kids.push_back(rangeNode(gaps[0], true));
    orNode.kids = std::move(kids);
}

// The filter (already specialized: no outbound/ip/ipv6 test left) in negation normal form,
// negated when `neg` is set.
Node toNNF(const FilterExpr& e, bool neg) {
    using O = NfMatch::Opt;
    switch (e.kind) {
        case Kind::constant: {
            Node n;
            // The constant flips under negation.
            n.value = e.value != neg;
            return n;
        }
        case Kind::tcp:
            return litNode({match(O::proto, neg, "tcp")});
        case Kind::udp:
            return litNode({match(O::proto, neg, "udp")});
        case Kind::loopback:
            return litNode({match(O::loopbackIface, neg, "")});
        case Kind::ipDstAddr:
        case Kind::ipv6DstAddr: {
            // Only reached where every packet is of the test's family, so negating the test
            // negates the range.
            AddrRange r = addrRange(e);
            // For not (ip.DstAddr != A), ne gives true and neg gives true, so negate is false and
            // the result is a plain match of A.
            const bool negate = negatedByOp(e) != neg;
            // With an empty range the test is false, and its negation is true.
            if (r.lo > r.hi) return constNode(negate);  // no address at all
            return rangeNode(r, negate);
        }
        case Kind::udpDstPort:
        case Kind::tcpDstPort:
        case Kind::icmpv6Type: {
            const char* proto = e.kind == Kind::udpDstPort   ? "udp"
                                : e.kind == Kind::tcpDstPort ? "tcp"
                                                             : "icmpv6";
            const O field = e.kind == Kind::icmpv6Type ? O::icmpv6Type : O::dstPort;
            std::string value = strprintf("%u", static_cast<unsigned>(e.port));
            const bool eq = e.op == FilterExpr::Op::eq;
            // In the positive form the protocol match comes first in the rule, and the field match
            // is negated for !=.
            if (!neg) return litNode({match(O::proto, false, proto), match(field, !eq, value)});
            // not (udp and port op N)  =  not udp  or  (udp and port !op N)
            Node n;
            n.kind = Node::Kind::orOp;
            n.kids.push_back(litNode({match(O::proto, true, proto)}));
            // Passing `eq` as the negate flag inverts the operator in this disjunct: == becomes a
            // negated field match, and != becomes a plain one.
            n.kids.push_back(litNode({match(O::proto, false, proto), match(field, eq, value)}));
            return n;
        }
        case Kind::notOp:
            return toNNF(e.kids[0], !neg);
        case Kind::andOp:
        case Kind::orOp: {
            // De Morgan: under negation, and becomes or and or becomes and, with each kid negated.
            bool isAnd = (e.kind == Kind::andOp) != neg;
            Node n;
            n.kind = isAnd ? Node::Kind::andOp : Node::Kind::orOp;
            for (const auto& k : e.kids) {
                Node c = toNNF(k, neg);
                // A kid of the node's own kind is spliced in, as in specialize, so no and directly
                // holds an and.
                if (c.kind == n.kind) {
                    for (auto& cc : c.kids) n.kids.push_back(std::move(cc));
                } else {
                    n.kids.push_back(std::move(c));
                }
            }
            // Only disjunctions can merge ranges; in a conjunction each range stays its own
            // literal.
            if (!isAnd) mergeRanges(n);
            if (n.kids.size() == 1) return std::move(n.kids[0]);
            return n;
        }
        default:
            // outbound, ip and ipv6 are always decided by the hook before this point.
            return Node{};
    }
}

// A literal's negation as a disjunction of literals: not (m1 and m2 ...) is
// (not m1) or (m1 and not m2) or ...
std::vector<std::vector<NfMatch>> negateLit(const std::vector<NfMatch>& lit) {
    std::vector<std::vector<NfMatch>> out;
    // For example, [a, b, c] gives [not a], [a, not b], [a, b, not c]. The disjuncts are disjoint
    // and together cover every packet that fails the literal.
    for (size_t i = 0; i < lit.size(); ++i) {
        std::vector<NfMatch> d(lit.begin(), lit.begin() + static_cast<std::ptrdiff_t>(i));
        NfMatch m = lit[i];
        m.negate = !m.negate;
        d.push_back(m);
        out.push_back(std::move(d));
    }
    return out;
}

// A rule may name each option once.
bool fits(const std::vector<NfMatch>& rule, const std::vector<NfMatch>& lit) {
    // Two literals clash when they share any option, even with the same value; such literals need
    // rules of their own.
    for (const auto& a : rule) {
        for (const auto& b : lit) {
            if (a.opt == b.opt) return false;
        }
    }
    return true;
}

// Builds the chain set from an NNF node. compile dispatches on the node's kind; compileAnd splits
// a conjunction into guard rules, one merged rule and sub-chains; guard emits RETURN rules. Once
// newChain passes the chain limit it sets tooLarge, compiling stops, and translateFilter refuses
// the filter.
class Compiler {
  public:
    NfChainSet set;
    bool tooLarge = false;

    size_t newChain() {
        // The chain is still added so indexes stay valid; the caller checks tooLarge.
        if (set.chains.size() >= nfMaxChains) tooLarge = true;
        set.chains.emplace_back();
        return set.chains.size() - 1;
    }

    void rule(size_t chain, std::vector<NfMatch> matches, NfRule::Target t, size_t jumpTo) {
        NfRule r;
        r.matches = std::move(matches);
        r.target = t;
        r.chain = jumpTo;
        set.chains[chain].push_back(std::move(r));
    }

    // Emits into `chain` rules that send the packets `n` selects to the target and let every
    // other packet pass on. `dedicated`: nothing follows these rules in the chain, so a RETURN
    // may stand for "not selected".
    void compile(const Node& n, size_t chain, NfRule::Target t, size_t jumpTo, bool dedicated) {
        if (tooLarge) return;
        switch (n.kind) {
            case Node::Kind::constant:
                // Constant true is an unconditional rule. False emits nothing, so every packet
                // passes on.
                if (n.value) rule(chain, {}, t, jumpTo);
                return;
            case Node::Kind::lit:
                rule(chain, n.lit, t, jumpTo);
                return;
            case Node::Kind::orOp:
                // Each disjunct is a rule or jump of its own, tried in order. None is dedicated,
                // because later disjuncts follow it in the chain.
                for (const auto& k : n.kids) compile(k, chain, t, jumpTo, false);
                return;
            case Node::Kind::andOp:
                compileAnd(n.kids, chain, t, jumpTo, dedicated);
                return;
        }
    }

    void compileAnd(const std::vector<Node>& kids, size_t chain, NfRule::Target t, size_t jumpTo,
                    bool dedicated) {
        std::vector<const Node*> lits, comps;
        // Literals can merge into one rule; every other kid, such as a disjunction or constant, is
        // compiled separately.
        for (const auto& k : kids) (k.kind == Node::Kind::lit ? lits : comps).push_back(&k);

        // The literals that share one rule, and the ones left over.
        std::vector<NfMatch> merged;
        std::vector<const Node*> rest;
        for (const Node* l : lits) {
            // Greedy: a literal joins the rule while it names no option already present. For "tcp
            // and udp", the second proto match goes to rest.
            if (fits(merged, l->lit)) {
                merged.insert(merged.end(), l->lit.begin(), l->lit.end());
            } else {
                rest.push_back(l);
            }
        }

        // Other rules follow in this chain, so a RETURN here would skip them too. The rest is
        // decided in a sub-chain that only packets passing the merged matches enter; a packet it
        // does not select returns and goes on with the next rule.
        if (!dedicated) {
            if (rest.empty() && comps.empty()) {
                rule(chain, merged, t, jumpTo);
                return;
            }
            // The merged literals guard the jump into a chain that decides the rest.
            size_t sub = newChain();
            if (tooLarge) return;
            std::vector<Node> remaining;
            for (const Node* r : rest) remaining.push_back(*r);
            for (const Node* c : comps) remaining.push_back(*c);
            compileAnd(remaining, sub, t, jumpTo, true);
            rule(chain, merged, NfRule::Target::jump, sub);
            return;
        }

        if (comps.empty()) {
            // Each leftover literal first returns the packets it rejects, so the final rule needs
            // only the merged matches.
            for (const Node* r : rest) guard(chain, r->lit);
            rule(chain, merged, t, jumpTo);
            return;
        }
        // Every literal, merged or not, gets guards here, because the remaining rules come from
        // the compound kids alone.
        for (const Node* l : lits) guard(chain, l->lit);
        if (comps.size() == 1) {
            // A single compound kid is last in the chain, so it may be compiled dedicated in
            // place.
            compile(*comps[0], chain, t, jumpTo, true);
            return;
        }
        size_t sub = newChain();
        if (tooLarge) return;
        std::vector<Node> later;
        for (size_t i = 1; i < comps.size(); ++i) later.push_back(*comps[i]);
        compileAnd(later, sub, t, jumpTo, true);
        // Packets the first compound kid selects jump into the sub-chain, which applies the
        // remaining kids and sends what they select to the target.
        compile(*comps[0], chain, NfRule::Target::jump, sub, true);
    }

    // RETURN rules for the packets the literal rejects.
    void guard(size_t chain, const std::vector<NfMatch>& lit) {
        // The chain index is unused for RETURN rules, so 0 is passed.
        for (auto& d : negateLit(lit)) rule(chain, std::move(d), NfRule::Target::ret, 0);
    }
};

}  // namespace

Result<FilterExpr> parseDivertFilter(std::string_view text) {
    // Text longer than maxFilterLen is refused before any parsing.
    if (text.size() > maxFilterLen) return invalidFilterError();
    Parser p(text);
    auto e = p.parse();
    if (!e) return invalidFilterError();
    return std::move(*e);
}

Result<NfChainSet> translateFilter(const FilterExpr& filter, FilterContext ctx) {
    // The hook fixes direction and family, and address or ICMPv6 tests of the other family are
    // false. tcp, udp, loopback and port tests stay open for the rules.
    auto known = [&](const FilterExpr& e) -> std::optional<bool> {
        switch (e.kind) {
            case Kind::outbound:
                return ctx.outbound;
            case Kind::ip:
                return !ctx.ipv6;
            case Kind::ipv6:
                return ctx.ipv6;
            case Kind::ipDstAddr:
                if (ctx.ipv6) return false;
                return std::nullopt;
            case Kind::ipv6DstAddr:
            case Kind::icmpv6Type:
                if (!ctx.ipv6) return false;
                return std::nullopt;
            default:
                return std::nullopt;
        }
    };
    FilterExpr s = specialize(filter, known);
    NfChainSet empty;
    // A filter that is false for every packet of this hook needs no rule, so the result is the
    // empty set.
    if (s.kind == Kind::constant && !s.value) return empty;
    Node n = toNNF(s, false);
    Compiler c;
    // Chain 0 is the entry chain. It is compiled dedicated, because nothing follows its rules.
    c.newChain();
    c.compile(n, 0, NfRule::Target::queue, 0, true);
    // A filter needing more than nfMaxChains chains is refused with the invalid-filter error.
    if (c.tooLarge) return invalidFilterError();
    return std::move(c.set);
}

bool filterDecided(const FilterExpr& filter, SocketFacts facts, bool& value) {
    // Only protocol and family are known, and udp is the opposite of tcp. loopback and outbound
    // stay undecided, so a filter whose result still depends on them yields false.
    auto known = [&](const FilterExpr& e) -> std::optional<bool> {
        switch (e.kind) {
            case Kind::tcp:
                return facts.tcp;
            case Kind::udp:
                return !facts.tcp;
            case Kind::ip:
                return !facts.ipv6;
            case Kind::ipv6:
                return facts.ipv6;
            case Kind::ipDstAddr:
                if (facts.ipv6) return false;
                return std::nullopt;
            case Kind::ipv6DstAddr:
                if (!facts.ipv6) return false;
                return std::nullopt;
            case Kind::udpDstPort:
                if (facts.tcp) return false;
                return std::nullopt;
            case Kind::tcpDstPort:
                if (!facts.tcp) return false;
                return std::nullopt;
            case Kind::icmpv6Type:
                return false;  // socket events are of TCP and UDP sockets
            default:
                return std::nullopt;
        }
    };
    FilterExpr s = specialize(filter, known);
    // value is written only when the result is a constant; otherwise it keeps whatever the caller
    // had.
    if (s.kind != Kind::constant) return false;
    value = s.value;
    return true;
}

}  // namespace quellmark
