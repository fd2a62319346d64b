#include "wire/segment.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "wire/checksum.h"
#include "wire/packet.h"

namespace quellmark {
namespace {

// The header length and total length of an IPv4 datagram whose header and total length the bytes
// hold; false for anything else.
bool ipv4Lengths(std::span<const uint8_t> p, size_t& ihl, size_t& total) {
    if (p.size() < ipv4Field::minHeaderLen || p[ipv4Field::versionIHL] >> 4 != 4) return false;
    ihl = size_t(p[ipv4Field::versionIHL] & 0x0F) * 4;
    total = getBE16(p.data() + ipv4Field::totalLength);
    return ihl >= ipv4Field::minHeaderLen && total >= ihl && total <= p.size();
}

// Payload bytes in each fragment but the last.
size_t fragmentPayload(size_t ihl, size_t mtu) {
    return mtu > ihl ? (mtu - ihl) & ~size_t(7) : 0;
}

// Writes the options of the header at ip (ihl bytes) that later fragments carry, those whose copy
// flag is set, padded with end-of-options to a multiple of 4 bytes; returns their length. Reading
// stops at end-of-options and at an option whose length does not fit.
size_t copiedOptions(const uint8_t* ip, size_t ihl, uint8_t* out) {
    constexpr uint8_t endOfOptions = 0, noOperation = 1, copyFlag = 0x80;
    size_t n = 0;
    for (size_t at = ipv4Field::minHeaderLen; at < ihl;) {
        const uint8_t type = ip[at];
        if (type == endOfOptions) break;
        if (type == noOperation) {
            ++at;
            continue;
        }
        if (at + 2 > ihl || ip[at + 1] < 2 || at + ip[at + 1] > ihl) break;
        const size_t len = ip[at + 1];
        if (type & copyFlag) {
            std::copy_n(ip + at, len, out + n);
            n += len;
        }
        at += len;
    }
    while (n % 4 != 0) out[n++] = endOfOptions;
    return n;
}

size_t segmentCount(const tcpLayout& t, size_t segSize) {
    return std::max<size_t>(1, (t.payload() + segSize - 1) / segSize);
}

// The TCP fields of segment i of count, whose payload starts `start` bytes into the original's:
// its sequence number, FIN and PSH (the end of the data) on the last only, CWR (the sender's
// answer to congestion) on the first only.
void setSegmentFields(tcpSegment seg, size_t start, size_t i, size_t count) {
    uint8_t flags = seg.flags();
    if (i + 1 < count) flags &= uint8_t(~(tcpFIN | tcpPSH));
    if (i > 0) flags &= uint8_t(~tcpCWR);
    seg.setSeq(seg.seq() + uint32_t(start));
    seg.setFlags(flags);
}

}  // namespace

bool parseTcpLayout(std::span<const uint8_t> p, tcpLayout& t) {
    // The views can rewrite their bytes; here they only read them.
    std::span<uint8_t> bytes(const_cast<uint8_t*>(p.data()), p.size());
    std::optional<tcpSegment> seg;
    if (std::optional<ipv4Header> h = parseIPv4(bytes)) {
        std::optional<std::span<uint8_t>> l4 = h->l4ByLength();
        if (h->proto() != protoTCP || !l4) return false;
        seg = tcpSegment::parse(*l4);
        t.v6 = false;
        t.tcpOff = h->headerLen();
    } else if (std::optional<ipv6Packet> h = parseIPv6(bytes)) {
        // No extension headers, and a payload length that bounds the view: one the bytes hold,
        // not 0.
        if (h->headerLen() != ipv6Field::headerLen ||
            ipv6Field::headerLen + h->payloadLength() != h->bytes().size()) {
            return false;
        }
        seg = h->tcp();
        t.v6 = true;
        t.tcpOff = ipv6Field::headerLen;
    }
    if (!seg) return false;
    t.tcpLen = seg->headerLen();
    t.total = t.tcpOff + seg->bytes().size();
    return true;
}

uint64_t tcpPseudoSum(const uint8_t* ip, bool v6, size_t tcpBytes) {
    uint32_t len = uint32_t(tcpBytes);
    return v6 ? pseudoHeaderSum6(ip + ipv6Field::srcAddr, ip + ipv6Field::dstAddr, protoTCP, len)
              : pseudoHeaderSum(ip + ipv4Field::srcAddr, ip + ipv4Field::dstAddr, protoTCP, len);
}

void setIPv4HeaderChecksum(uint8_t* ip, size_t len) {
    putBE16(ip + ipv4Field::checksum, 0);
    putBE16(ip + ipv4Field::checksum, checksum({ip, len}));
}

size_t tcpSegmentCount(std::span<const uint8_t> pkt, size_t segSize) {
    tcpLayout t;
    if (segSize == 0 || !parseTcpLayout(pkt, t)) return 0;
    return segmentCount(t, segSize);
}

size_t writeTcpSegment(std::span<const uint8_t> pkt, size_t segSize, size_t i,
                       std::span<uint8_t> dst) {
    tcpLayout t;
    if (segSize == 0 || !parseTcpLayout(pkt, t)) return 0;
    size_t count = segmentCount(t, segSize);
    size_t start = i * segSize;
    size_t len = std::min<size_t>(segSize, t.payload() - std::min(start, t.payload()));
    size_t hl = t.headers();
    if (hl + len > dst.size()) return 0;
    std::span<uint8_t> out = dst.first(hl + len);
    std::copy_n(pkt.begin(), hl, out.begin());
    std::copy_n(pkt.begin() + ptrdiff_t(hl + start), len, out.begin() + ptrdiff_t(hl));
    // The headers are the original's: they parse as it did.
    if (t.v6) {
        ipv6Packet p = *parseIPv6(out);
        p.setPayloadLength(uint16_t(out.size() - ipv6Field::headerLen));
        setSegmentFields(*p.tcp(), start, i, count);
        p.recomputeTCP();
    } else {
        ipv4Header h = *parseIPv4(out);
        h.setTotalLength(uint16_t(out.size()));
        h.setIdent(uint16_t(h.ident() + i));
        setSegmentFields(*h.tcp(), start, i, count);
        h.recompute();
    }
    return out.size();
}

size_t ipv4FragmentCount(std::span<const uint8_t> pkt, size_t mtu) {
    size_t ihl = 0, total = 0;
    if (!ipv4Lengths(pkt, ihl, total)) return 0;
    uint16_t frag = getBE16(pkt.data() + ipv4Field::fragment);
    if ((frag & (ipv4Field::moreFragments | ipv4Field::offsetMask)) != 0) return 0;
    if (total <= mtu) return 1;
    size_t each = fragmentPayload(ihl, mtu);
    if ((frag & ipv4Field::dontFragment) || each == 0) return 0;
    return (total - ihl + each - 1) / each;
}

size_t writeIPv4Fragment(std::span<const uint8_t> pkt, size_t mtu, size_t i,
                         std::span<uint8_t> dst) {
    size_t count = ipv4FragmentCount(pkt, mtu);
    if (i >= count) return 0;
    size_t ihl = 0, total = 0;
    ipv4Lengths(pkt, ihl, total);
    size_t each = count == 1 ? total - ihl : fragmentPayload(ihl, mtu);
    size_t start = i * each;
    size_t len = std::min(each, total - ihl - start);
    // The first fragment has the whole header; later ones only the options copied into every
    // fragment (so they may be shorter than the first: every fragment carries the same payload).
    std::array<uint8_t, 60> header;
    std::copy_n(pkt.begin(), ihl, header.begin());
    size_t hl = ihl;
    if (i > 0) {
        hl = ipv4Field::minHeaderLen +
             copiedOptions(pkt.data(), ihl, header.data() + ipv4Field::minHeaderLen);
        header[ipv4Field::versionIHL] = uint8_t(0x40 | hl / 4);
    }
    if (hl + len > dst.size()) return 0;
    uint8_t* o = dst.data();
    std::copy_n(header.begin(), hl, o);
    std::copy_n(pkt.begin() + ptrdiff_t(ihl + start), len, o + hl);
    putBE16(o + ipv4Field::totalLength, uint16_t(hl + len));
    uint16_t frag = uint16_t((getBE16(pkt.data() + ipv4Field::fragment) & ipv4Field::dontFragment) |
                             (start / 8));
    if (i + 1 < count) frag |= ipv4Field::moreFragments;
    putBE16(o + ipv4Field::fragment, frag);
    setIPv4HeaderChecksum(o, hl);
    return hl + len;
}

namespace {

// The IPv6 packet's length as its payload length field gives it, when the bytes hold it and it is
// one the fragments can carry: no extension headers (the fragmentable part is everything after
// the fixed header), not a jumbogram.
bool ipv6Length(std::span<const uint8_t> pkt, size_t& total) {
    if (pkt.size() < ipv6Field::headerLen || (pkt[0] >> 4) != 6) return false;
    const uint8_t next = pkt[ipv6Field::nextHeader];
    if (next == ipv6Field::hopByHop || next == ipv6Field::routing || next == ipv6Field::fragment ||
        next == ipv6Field::destOptions || next == ipv6Field::authentication) {
        return false;
    }
    const size_t plen = getBE16(pkt.data() + ipv6Field::payloadLength);
    total = ipv6Field::headerLen + plen;
    return plen != 0 && total <= pkt.size();
}

// The payload of every IPv6 fragment but the last: what fits mtu after the fixed and fragment
// headers, a multiple of 8.
size_t fragment6Payload(size_t mtu) {
    const size_t hl = ipv6Field::headerLen + ipv6Field::fragmentHeaderLen;
    return mtu > hl ? (mtu - hl) / 8 * 8 : 0;
}

}  // namespace

size_t ipv6FragmentCount(std::span<const uint8_t> pkt, size_t mtu) {
    size_t total = 0;
    if (!ipv6Length(pkt, total)) return 0;
    if (total <= mtu) return 1;
    const size_t each = fragment6Payload(mtu);
    if (each == 0) return 0;
    return (total - ipv6Field::headerLen + each - 1) / each;
}

size_t writeIPv6Fragment(std::span<const uint8_t> pkt, size_t mtu, uint32_t id, size_t i,
                         std::span<uint8_t> dst) {
    const size_t count = ipv6FragmentCount(pkt, mtu);
    if (count < 2 || i >= count) return 0;
    size_t total = 0;
    ipv6Length(pkt, total);
    constexpr size_t hl = ipv6Field::headerLen + ipv6Field::fragmentHeaderLen;
    const size_t each = fragment6Payload(mtu);
    const size_t start = i * each;
    const size_t len = std::min(each, total - ipv6Field::headerLen - start);
    if (hl + len > dst.size()) return 0;
    uint8_t* o = dst.data();
    std::copy_n(pkt.begin(), ipv6Field::headerLen, o);
    putBE16(o + ipv6Field::payloadLength, uint16_t(ipv6Field::fragmentHeaderLen + len));
    o[ipv6Field::nextHeader] = ipv6Field::fragment;
    // The fragment header (RFC 8200 4.5): next header, reserved, offset in 8-byte units with the
    // M flag in the lowest bit, identification.
    uint8_t* f = o + ipv6Field::headerLen;
    f[0] = pkt[ipv6Field::nextHeader];
    f[1] = 0;
    putBE16(f + 2, uint16_t(start | (i + 1 < count ? 1 : 0)));
    putBE32(f + 4, id);
    std::copy_n(pkt.begin() + ptrdiff_t(ipv6Field::headerLen + start), len, o + hl);
    return hl + len;
}

}  // namespace quellmark
