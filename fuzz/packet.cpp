// Raw IPv4 packets through parseIPv4 and every rewrite: the address rewrites, the MSS clamp and
// the TCP reset; raw IPv6 packets through parseIPv6Header and its rewrites (the addresses
// 2001:db8::<the IPv4 ones>), parseIPv6 and the refusal. Input: new source (4 bytes), new
// destination (4), MSS limit (2), then the packet.
//
// Invariants: a parsed packet is a TCP or UDP packet that is not a fragment; its TCP or UDP view
// exists exactly when the header fits and stays within the packet; every rewrite leaves
// valid IPv4 and TCP/UDP checksums (checked by the tests' own checksum code), the same bytes as a
// full recomputation whether it updated or recomputed them, and touches nothing but the fields it
// owns; a clamp that reports no change changes no byte and one that does leaves
// an MSS within the limit; a reset is a valid RST segment back to the sender. An IPv6 refusal fits
// 1280 bytes, goes from the packet's destination back to its (unicast, not ::) source with a
// valid checksum, and is a RST answering a TCP segment or an ICMPv6 "administratively prohibited"
// quoting the packet's first bytes, never an answer to an ICMPv6 error. The IPv6 view exists for
// TCP and UDP right after the fixed header; its rewrites leave a valid transport checksum, the
// same bytes as a full recomputation, and every byte but the addresses and that checksum as it
// was; its MSS clamp keeps the checksum valid and the largest MSS within the limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzzcheck.h"
#include "tests/support/testpackets.h"
#include "wire/packet.h"

using namespace quellmark;
using namespace quellmark::testing;

namespace {

// Bytes outside the IPv4 header checksum, the addresses and the transport checksum are equal.
bool sameButAddressesAndChecksums(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                  size_t ihl, uint8_t proto) {
    if (a.size() != b.size()) return false;
    size_t l4sum = ihl + (proto == protoTCP ? 16 : 6);
    for (size_t i = 0; i < a.size(); ++i) {
        bool owned = (i >= 10 && i < 12) || (i >= 12 && i < 20) || (i >= l4sum && i < l4sum + 2);
        if (!owned && a[i] != b[i]) return false;
    }
    return true;
}

// The largest MSS option (kind 2, length 4, wholly inside the TCP options) of a TCP segment, or
// nothing: read here independently of the engine's option walk.
std::optional<uint16_t> largestMSS(const std::vector<uint8_t>& p, size_t ihl) {
    if (p.size() < ihl + 20) return std::nullopt;
    size_t doff = static_cast<size_t>(p[ihl + 12] >> 4) * 4;
    if (doff < 20 || ihl + doff > p.size()) return std::nullopt;
    std::optional<uint16_t> best;
    size_t i = ihl + 20, end = ihl + doff;
    while (i < end) {
        uint8_t kind = p[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= end || p[i + 1] < 2 || i + p[i + 1] > end) break;
        if (kind == 2 && p[i + 1] == 4) {
            uint16_t v = getBE16(&p[i + 2]);
            if (!best || v > *best) best = v;
        }
        i += p[i + 1];
    }
    return best;
}

// The packet with both checksums recomputed in full: what an update must have written.
std::vector<uint8_t> recomputedInFull(std::vector<uint8_t> p) {
    parseIPv4(p)->recompute();  // the rewrites leave what parseIPv4 checks as it was
    return p;
}

void checkIPv6Refusal(std::vector<uint8_t>& pkt) {
    std::optional<ipv6Packet> p = parseIPv6(pkt);
    FUZZ_CHECK(p.has_value() == (pkt.size() >= 40));
    if (!p) return;
    const std::span<uint8_t> b = p->bytes();
    FUZZ_CHECK(b.data() == pkt.data() && b.size() >= 40 && b.size() <= pkt.size());
    if (p->hasL4()) {
        FUZZ_CHECK(p->l4().data() >= b.data() + 40);
        FUZZ_CHECK(p->l4().data() + p->l4().size() == b.data() + b.size());
    }
    std::array<uint8_t, ipv6MinMTU> out;
    const size_t n = buildIPv6Refusal(*p, out);
    if (n == 0) return;
    const std::span<const uint8_t> r(out.data(), n);
    FUZZ_CHECK(n >= 48 && n <= ipv6MinMTU);
    FUZZ_CHECK((r[0] >> 4) == 6 && getBE16(r.data() + 4) == n - 40);
    FUZZ_CHECK(std::memcmp(r.data() + 8, pkt.data() + 24, 16) == 0);
    FUZZ_CHECK(std::memcmp(r.data() + 24, pkt.data() + 8, 16) == 0);
    FUZZ_CHECK(pkt[8] != 0xFF && pkt[24] != 0xFF);
    FUZZ_CHECK(l4ChecksumValid(r));
    if (r[6] == protoTCP) {
        FUZZ_CHECK(n == 60 && p->proto() == protoTCP && r[53] == (tcpRST | tcpACK));
        FUZZ_CHECK((p->l4()[13] & tcpRST) == 0);
    } else {
        FUZZ_CHECK(r[6] == protoICMPv6 && r[40] == 1 && r[41] == 1);
        FUZZ_CHECK(std::memcmp(r.data() + 48, pkt.data(), n - 48) == 0);
        FUZZ_CHECK(p->proto() != protoICMPv6 || p->l4()[0] >= 128);
    }
}

// The IPv6 TCP/UDP view and its rewrites: addresses 2001:db8::<a> from the input's IPv4 ones.
void checkIPv6Header(std::vector<uint8_t> pkt, const IPAddr& src4, const IPAddr& dst4,
                     uint16_t maxMSS) {
    const std::vector<uint8_t> orig = pkt;
    std::optional<ipv6Header> parsed = parseIPv6Header(pkt);
    FUZZ_CHECK(parsed.has_value() ==
               (pkt.size() >= 40 && (pkt[6] == protoTCP || pkt[6] == protoUDP)));
    if (!parsed) return;
    ipv6Header h = *parsed;
    const bool tcp = h.proto() == protoTCP;
    const size_t l4 = pkt.size() - 40;
    const bool fullL4 = l4 >= (tcp ? 20u : 8u);
    FUZZ_CHECK(h.tcp().has_value() ==
               (tcp && fullL4 && pkt[52] >> 4 >= 5 && size_t(pkt[52] >> 4) * 4 <= l4));
    FUZZ_CHECK(h.udp().has_value() == (!tcp && fullL4));
    std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(a.data() + 12, src4.data(), 4);
    const IPAddr newSrc = IPAddr::v6(a);
    std::memcpy(a.data() + 12, dst4.data(), 4);
    const IPAddr newDst = IPAddr::v6(a);
    if (fullL4 && getBE16(pkt.data() + 4) == l4 && l4ChecksumValid(pkt)) h.l4SumValid = true;
    h.setSrcIP(newSrc);
    h.setDstIP(newDst);
    FUZZ_CHECK(h.srcIP() == newSrc && h.dstIP() == newDst);
    FUZZ_CHECK(pktSrc(pkt) == newSrc && pktDst(pkt) == newDst);
    const size_t sum = 40 + (tcp ? 16 : 6);
    for (size_t i = 0; i < pkt.size(); ++i) {
        const bool owned = (i >= 8 && i < 40) || (fullL4 && i >= sum && i < sum + 2);
        FUZZ_CHECK(owned || pkt[i] == orig[i]);
    }
    if (!fullL4) return;
    FUZZ_CHECK(l4ChecksumValid(pkt));
    std::vector<uint8_t> full = pkt;
    parseIPv6Header(full)->recompute();
    FUZZ_CHECK(full == pkt);

    const std::vector<uint8_t> before = pkt;
    const bool changed = h.clampMSS(maxMSS);
    if (!changed) {
        FUZZ_CHECK(pkt == before);
        if (tcp && h.isTCPSyn()) {
            std::optional<uint16_t> mss = largestMSS(pkt, 40);
            FUZZ_CHECK(!mss || *mss <= maxMSS);
        }
        return;
    }
    FUZZ_CHECK(tcp && h.isTCPSyn() && l4ChecksumValid(pkt));
    std::optional<uint16_t> mss = largestMSS(pkt, 40);
    FUZZ_CHECK(mss.has_value() && *mss <= maxMSS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    const IPAddr newSrc = IPAddr::v4(data);
    const IPAddr newDst = IPAddr::v4(data + 4);
    const uint16_t maxMSS = getBE16(data + 8);
    std::vector<uint8_t> orig(data + 10, data + size);
    // The transport part runs to the end of the buffer; the total length is made to say so, so
    // that the reference checksum code covers the same bytes.
    if (orig.size() >= 20 && orig.size() <= 0xFFFF) {
        orig[2] = static_cast<uint8_t>(orig.size() >> 8);
        orig[3] = static_cast<uint8_t>(orig.size());
    }

    if (!orig.empty() && (orig[0] >> 4) == 6) {
        checkIPv6Header(orig, newSrc, newDst, maxMSS);
        checkIPv6Refusal(orig);
        return 0;
    }
    std::vector<uint8_t> pkt = orig;
    std::optional<ipv4Header> parsed = parseIPv4(pkt);
    if (!parsed) return 0;
    ipv4Header h = *parsed;
    FUZZ_CHECK(h.proto() == protoTCP || h.proto() == protoUDP);
    FUZZ_CHECK(h.headerLen() >= 20 && h.headerLen() <= pkt.size());
    FUZZ_CHECK((getBE16(pkt.data() + 6) & 0x3FFF) == 0);
    const size_t ihl = h.headerLen();
    const size_t l4 = pkt.size() - ihl;
    // Below these sizes there is no transport checksum field to recompute.
    const bool fullL4 = l4 >= (h.proto() == protoTCP ? 20u : 8u);
    // The transport views exist exactly when their headers fit, and stay within the packet.
    if (std::optional<tcpSegment> t = h.tcp()) {
        const size_t doff = static_cast<size_t>(pkt[ihl + 12] >> 4) * 4;
        FUZZ_CHECK(fullL4 && t->headerLen() == doff && doff >= 20 && doff <= l4);
        FUZZ_CHECK(t->payload().data() == pkt.data() + ihl + doff);
        FUZZ_CHECK(t->payload().size() == l4 - doff);
    } else if (h.proto() == protoTCP && fullL4) {
        const size_t doff = static_cast<size_t>(pkt[ihl + 12] >> 4) * 4;
        FUZZ_CHECK(doff < 20 || doff > l4);
    }
    if (std::optional<udpDatagram> u = h.udp()) {
        FUZZ_CHECK(fullL4);
        const size_t len = getBE16(pkt.data() + ihl + 4);
        std::optional<std::span<uint8_t>> pl = u->payload();
        FUZZ_CHECK(pl.has_value() == (len >= 8 && len <= l4));
        if (pl) FUZZ_CHECK(pl->data() == pkt.data() + ihl + 8 && pl->size() == len - 8);
    } else {
        FUZZ_CHECK(h.proto() == protoTCP || !fullL4);
    }

    // Checksums found right are updated from the first rewrite on, the others recomputed by it;
    // every later rewrite updates them.
    if (fullL4 && checksumsValid(pkt)) h.ipSumValid = h.l4SumValid = true;
    h.setSrcIP(newSrc);
    h.setDstIP(newDst);
    FUZZ_CHECK(h.srcIP() == newSrc && h.dstIP() == newDst);
    FUZZ_CHECK(pktSrc(pkt) == newSrc && pktDst(pkt) == newDst);
    if (fullL4) FUZZ_CHECK(checksumsValid(pkt));
    if (fullL4) FUZZ_CHECK(sameButAddressesAndChecksums(orig, pkt, ihl, h.proto()));
    FUZZ_CHECK(pkt == recomputedInFull(pkt));

    std::vector<uint8_t> before = pkt;
    const bool tcp = h.proto() == protoTCP;
    std::optional<uint16_t> mssBefore = tcp ? largestMSS(pkt, ihl) : std::nullopt;
    bool changed = h.clampMSS(maxMSS);
    if (!changed) {
        FUZZ_CHECK(pkt == before);
    } else {
        FUZZ_CHECK(h.proto() == protoTCP && h.isTCPSyn());
        FUZZ_CHECK(checksumsValid(pkt));
        FUZZ_CHECK(pkt == recomputedInFull(pkt));
        FUZZ_CHECK(mssBefore.has_value() && *mssBefore > maxMSS);
        std::optional<uint16_t> mss = largestMSS(pkt, ihl);
        FUZZ_CHECK(mss.has_value() && *mss <= maxMSS);
    }
    if (tcp && fullL4 && h.isTCPSyn() && mssBefore && *mssBefore > maxMSS) {
        // A well-formed MSS option of a SYN above the limit must have been lowered.
        FUZZ_CHECK(changed);
    }

    std::optional<std::array<uint8_t, 40>> rst = buildTCPReset(h);
    if (rst) {
        std::span<const uint8_t> r(rst->data(), rst->size());
        FUZZ_CHECK(h.proto() == protoTCP && fullL4);
        FUZZ_CHECK(checksumsValid(r));
        FUZZ_CHECK(pktProto(r) == protoTCP);
        FUZZ_CHECK((pktTCPFlags(r) & tcpRST) != 0);
        FUZZ_CHECK(pktSrc(r) == pktDst(pkt) && pktDst(r) == pktSrc(pkt));
        FUZZ_CHECK(pktSrcPort(r) == pktDstPort(pkt) && pktDstPort(r) == pktSrcPort(pkt));
        FUZZ_CHECK(pktSeq(r) == pktAck(pkt));
    }
    return 0;
}
