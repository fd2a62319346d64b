// The diversion filter language: parseDivertFilter, translateFilter for every hook and
// filterDecided for every socket kind. Input: the filter text.
//
// Invariants: compiled chains stay within the chain limit, jump only to existing chains other than
// the entry and their own, and carry match values of the right form; a filter that parses also
// parses when negated, and where the socket facts decide a filter they decide its negation the
// other way and "(F) and true" / "(F) or false" the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ipaddr.h"
#include "fuzz/fuzzcheck.h"
#include "platform/linux/nffilter.h"

using namespace quellmark;

namespace {

bool decimalPort(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return v <= 65535 && (s.size() == 1 || s[0] != '0');
}

// An address of the chain set's family.
bool ofFamily(const std::optional<IPAddr>& a, bool ipv6) {
    return a.has_value() && (ipv6 ? a->is6() : a->is4());
}

void checkChains(const NfChainSet& set, bool ipv6) {
    FUZZ_CHECK(set.chains.size() <= nfMaxChains);
    for (size_t c = 0; c < set.chains.size(); ++c) {
        for (const NfRule& r : set.chains[c]) {
            if (r.target == NfRule::Target::jump) {
                FUZZ_CHECK(r.chain > 0 && r.chain < set.chains.size() && r.chain != c);
            }
            for (const NfMatch& m : r.matches) {
                switch (m.opt) {
                    case NfMatch::Opt::proto:
                        FUZZ_CHECK(m.value == "tcp" || m.value == "udp" ||
                                   (ipv6 && m.value == "icmpv6"));
                        break;
                    case NfMatch::Opt::loopbackIface:
                        FUZZ_CHECK(m.value.empty());
                        break;
                    case NfMatch::Opt::dstAddr: {
                        FUZZ_CHECK(ofFamily(parseAddr(m.value), ipv6));
                        break;
                    }
                    case NfMatch::Opt::dstRange: {
                        const size_t dash = m.value.find('-');
                        FUZZ_CHECK(dash != std::string::npos);
                        auto lo = parseAddr(m.value.substr(0, dash));
                        auto hi = parseAddr(m.value.substr(dash + 1));
                        FUZZ_CHECK(ofFamily(lo, ipv6) && ofFamily(hi, ipv6));
                        FUZZ_CHECK(std::memcmp(lo->data(), hi->data(), ipv6 ? 16 : 4) < 0);
                        break;
                    }
                    case NfMatch::Opt::dstPort:
                        FUZZ_CHECK(decimalPort(m.value));
                        break;
                    case NfMatch::Opt::icmpv6Type:
                        FUZZ_CHECK(ipv6 && decimalPort(m.value) && std::stoul(m.value) <= 255);
                        break;
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<FilterExpr> f = parseDivertFilter(text);
    if (!f.ok()) {
        FUZZ_CHECK(f.error().message() == invalidFilterError().message());
        return 0;
    }
    for (bool outbound : {true, false}) {
        for (bool ipv6 : {false, true}) {
            Result<NfChainSet> set = translateFilter(*f, FilterContext{outbound, ipv6});
            if (set.ok()) checkChains(*set, ipv6);
        }
    }
    // Nesting is bounded; short texts stay well inside the bound when wrapped once more.
    if (size > 80) return 0;
    std::string s(text);
    Result<FilterExpr> neg = parseDivertFilter("not (" + s + ")");
    Result<FilterExpr> andTrue = parseDivertFilter("(" + s + ") and true");
    Result<FilterExpr> orFalse = parseDivertFilter("(" + s + ") or false");
    FUZZ_CHECK(neg.ok() && andTrue.ok() && orFalse.ok());
    for (bool tcp : {false, true}) {
        for (bool ipv6 : {false, true}) {
            SocketFacts facts{tcp, ipv6};
            bool v = false, nv = false, tv = false, fv = false;
            bool d = filterDecided(*f, facts, v);
            FUZZ_CHECK(filterDecided(*neg, facts, nv) == d);
            FUZZ_CHECK(filterDecided(*andTrue, facts, tv) == d);
            FUZZ_CHECK(filterDecided(*orFalse, facts, fv) == d);
            if (d) FUZZ_CHECK(nv == !v && tv == v && fv == v);
        }
    }
    return 0;
}
