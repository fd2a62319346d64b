#include "split/packet.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"

namespace quellmark {

namespace {

// Folds a sum of 16-bit words into 16 bits with end-around carries. A non-zero sum stays
// non-zero, so the result is the same as folding the whole sum at once.
uint32_t fold(uint64_t s) {
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// Writes the IPv4 form of ip over the four bytes at p; an address without one changes nothing.
void putAddr(uint8_t* p, const IPAddr& ip) {
    IPAddr v4 = ip.unmap();
    if (v4.is4()) std::memcpy(p, v4.data(), 4);
}

// The one's complement change from the words summing to `before` to those summing to `after`
// (both unfolded), folded to 16 bits: ~m + m' of RFC 1624 summed over the changed words.
uint32_t sumDelta(uint32_t before, uint32_t after) {
    return fold(uint64_t{after} + (0xFFFF - fold(before)));
}

// The checksum field's value after a change of delta in the sum it covers (RFC 1624 eqn. 3:
// HC' = ~(~HC + delta)). The data a checksum here covers is never all zero, so its sum is one of
// 1..0xFFFF, the form a full recomputation folds it to; a folded zero is that sum's other form.
uint16_t adjust(uint16_t hc, uint32_t delta) {
    uint32_t s = fold(uint64_t{static_cast<uint16_t>(~hc)} + delta);
    if (s == 0) s = 0xFFFF;
    return static_cast<uint16_t>(~s);
}

}  // namespace

uint16_t checksum(std::span<const uint8_t> data, uint32_t initial) {
    // The one's complement sum does not depend on byte order (RFC 1071), so the words are summed
    // in the machine's order, 32 bits at a time, and the folded result is swapped back at the end.
    const uint8_t* p = data.data();
    size_t n = data.size();
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        std::memcpy(&w, p + i, 4);
        sum += w;
    }
    if (i + 2 <= n) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
        i += 2;
    }
    if (i < n) {
        const uint8_t last[2] = {p[i], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    uint32_t s = fold(sum);
    if constexpr (std::endian::native == std::endian::little) {
        s = ((s & 0xFF) << 8) | (s >> 8);
    }
    s = fold(uint64_t{s} + initial);
    return static_cast<uint16_t>(~s);
}

uint32_t pseudoHeaderSum(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                         uint32_t length) {
    return uint32_t{getBE16(src)} + getBE16(src + 2) + getBE16(dst) + getBE16(dst + 2) + proto +
           length;
}

std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt) {
    if (pkt.size() < 20) return std::nullopt;
    const uint8_t* p = pkt.data();
    if ((p[0] >> 4) != 4) return std::nullopt;
    int ihl = (p[0] & 0x0F) * 4;
    if (ihl < 20 || static_cast<size_t>(ihl) > pkt.size()) return std::nullopt;
    uint16_t frag = getBE16(p + 6);
    if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return std::nullopt;
    uint8_t proto = p[9];
    if (proto != protoTCP && proto != protoUDP) return std::nullopt;
    return ipv4Header{pkt, ihl, proto};
}

uint32_t ipv4Header::srcU32() const {
    return ip4u32(pkt.data() + 12);
}
uint32_t ipv4Header::dstU32() const {
    return ip4u32(pkt.data() + 16);
}

uint16_t ipv4Header::srcPort() const {
    if (pkt.size() < static_cast<size_t>(ihl) + 4) return 0;
    return getBE16(pkt.data() + ihl);
}

uint16_t ipv4Header::dstPort() const {
    if (pkt.size() < static_cast<size_t>(ihl) + 4) return 0;
    return getBE16(pkt.data() + ihl + 2);
}

bool ipv4Header::isTCPSyn() const {
    if (proto != protoTCP || pkt.size() < static_cast<size_t>(ihl) + 14) return false;
    return (pkt[static_cast<size_t>(ihl) + 13] & tcpSYN) != 0;
}

void ipv4Header::setSrcIP(const IPAddr& ip) {
    putAddrs(&ip, nullptr);
}

void ipv4Header::setDstIP(const IPAddr& ip) {
    putAddrs(nullptr, &ip);
}

void ipv4Header::setAddrs(const IPAddr& src, const IPAddr& dst) {
    putAddrs(&src, &dst);
}

void ipv4Header::putAddrs(const IPAddr* src, const IPAddr* dst) {
    // Both addresses lie in the IPv4 header and in the pseudo-header: one change of sum for both.
    uint8_t* p = pkt.data();
    uint32_t before = pseudoHeaderSum(p + 12, p + 16, 0, 0);
    if (src) putAddr(p + 12, *src);
    if (dst) putAddr(p + 16, *dst);
    uint32_t d = sumDelta(before, pseudoHeaderSum(p + 12, p + 16, 0, 0));
    update(d, d);
}

void ipv4Header::update(uint32_t ipDelta, uint32_t l4Delta) {
    uint8_t* p = pkt.data();
    if (ipSumValid) {
        putBE16(p + 10, adjust(getBE16(p + 10), ipDelta));
    } else {
        recomputeIP();
    }
    // The transport checksum covers the total length the sender meant; over a buffer of another
    // length only a full recomputation gives what the rewrite always gave.
    size_t n = pkt.size() - static_cast<size_t>(ihl);
    bool tcp = proto == protoTCP;
    bool known = l4SumValid && (tcp || proto == protoUDP) && getBE16(p + 2) == pkt.size() &&
                 n >= (tcp ? 20u : 8u);
    uint8_t* c = p + ihl + (tcp ? 16 : 6);
    // A UDP checksum of zero is "none": it gets one computed in full, as every rewrite gives it.
    if (!known || (!tcp && getBE16(c) == 0)) {
        recomputeL4();
        return;
    }
    uint16_t v = adjust(getBE16(c), l4Delta);
    putBE16(c, !tcp && v == 0 ? 0xFFFF : v);
}

void ipv4Header::recompute() {
    recomputeIP();
    recomputeL4();
}

void ipv4Header::recomputeIP() {
    uint8_t* p = pkt.data();
    p[10] = 0;
    p[11] = 0;
    putBE16(p + 10, checksum(pkt.first(static_cast<size_t>(ihl)), 0));
    ipSumValid = true;
}

void ipv4Header::recomputeL4() {
    const uint8_t* p = pkt.data();
    std::span<uint8_t> l = l4();
    size_t n = l.size();
    if (proto == protoTCP) {
        if (n < 20) return;
        l[16] = 0;
        l[17] = 0;
        uint32_t ph = pseudoHeaderSum(p + 12, p + 16, protoTCP, static_cast<uint32_t>(n));
        putBE16(l.data() + 16, checksum(l, ph));
        l4SumValid = true;
    } else if (proto == protoUDP) {
        if (n < 8) return;
        l[6] = 0;
        l[7] = 0;
        uint32_t ph = pseudoHeaderSum(p + 12, p + 16, protoUDP, static_cast<uint32_t>(n));
        uint16_t c = checksum(l, ph);
        // A computed zero is sent as all ones: zero means "no checksum" in UDP.
        putBE16(l.data() + 6, c == 0 ? 0xFFFF : c);
        l4SumValid = true;
    }
}

bool ipv4Header::clampMSS(uint16_t maxMSS) {
    if (proto != protoTCP) return false;
    std::span<uint8_t> l = l4();
    if (l.size() < 20 || (l[13] & tcpSYN) == 0) return false;
    size_t dataOff = static_cast<size_t>(l[12] >> 4) * 4;
    if (dataOff < 20 || dataOff > l.size()) return false;

    uint8_t* opt = l.data() + 20;
    size_t n = dataOff - 20;
    bool changed = false;
    uint32_t before = 0, after = 0;
    for (size_t i = 0; i < n;) {
        uint8_t kind = opt[i];
        if (kind == 0) break;  // end of options
        if (kind == 1) {       // no-operation
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        size_t len = opt[i + 1];
        if (len < 2 || i + len > n) break;
        if (kind == 2 && len == 4 && getBE16(opt + i + 2) > maxMSS) {
            // A field at an odd offset from the segment's start adds to the sum byte-swapped.
            bool odd = (i % 2) == 1;
            before += odd ? getLE16(opt + i + 2) : getBE16(opt + i + 2);
            putBE16(opt + i + 2, maxMSS);
            after += odd ? getLE16(opt + i + 2) : getBE16(opt + i + 2);
            changed = true;
        }
        i += len;
    }
    if (changed) update(0, sumDelta(before, after));
    return changed;
}

std::optional<std::array<uint8_t, 40>> buildTCPReset(const ipv4Header& h) {
    if (h.proto != protoTCP) return std::nullopt;
    const uint8_t* p = h.pkt.data();
    size_t ihl = static_cast<size_t>(h.ihl);
    size_t total = getBE16(p + 2);
    if (total < ihl + 20 || total > h.pkt.size()) return std::nullopt;
    const uint8_t* tcp = p + ihl;
    size_t segLen = total - ihl;
    size_t dataOff = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (dataOff < 20 || dataOff > segLen) return std::nullopt;
    uint8_t flags = tcp[13];
    if ((flags & tcpACK) == 0) return std::nullopt;

    uint32_t seg = static_cast<uint32_t>(segLen - dataOff);
    if (flags & tcpSYN) ++seg;
    if (flags & tcpFIN) ++seg;

    std::array<uint8_t, 40> r{};
    r[0] = 0x45;
    putBE16(&r[2], 40);
    r[8] = 64;
    r[9] = protoTCP;
    std::memcpy(&r[12], p + 16, 4);           // from the remote end
    std::memcpy(&r[16], p + 12, 4);           // to the local end
    std::memcpy(&r[20], tcp + 2, 2);          // remote port
    std::memcpy(&r[22], tcp, 2);              // local port
    std::memcpy(&r[24], tcp + 8, 4);          // the acknowledgment the local end sent
    putBE32(&r[28], getBE32(tcp + 4) + seg);  // modulo 2^32
    r[32] = 0x50;
    r[33] = tcpRST | tcpACK;
    auto v = parseIPv4(r);
    v->recompute();
    return r;
}

bool isBypassDestination(const IPAddr& ip) {
    IPAddr v4 = ip.unmap();
    return !v4.is4() || isBypassDestination(v4.u32());
}

bool isBypassDestination(uint32_t ip4) {
    uint32_t a = ip4 >> 24;
    uint32_t b = (ip4 >> 16) & 0xFF;
    return a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) ||
           (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           a >= 224;
}

uint32_t ip4u32(const IPAddr& a) {
    IPAddr v4 = a.unmap();
    return v4.is4() ? v4.u32() : 0;
}

const char* protoName(uint8_t p) {
    switch (p) {
        case protoTCP:
            return "TCP";
        case protoUDP:
            return "UDP";
        default:
            return "?";
    }
}

}  // namespace quellmark
