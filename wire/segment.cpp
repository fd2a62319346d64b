#include "wire/segment.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "wire/checksum.h"

namespace quellmark {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1fff;

// The IPv4 header length and total length of an IPv4 datagram within p; false otherwise.
bool ipv4Lengths(std::span<const uint8_t> p, size_t& ihl, size_t& total) {
    if (p.size() < 20 || p[0] >> 4 != 4) return false;
    ihl = size_t(p[0] & 15) * 4;
    total = getBE16(p.data() + 2);
    return ihl >= 20 && total >= ihl && total <= p.size();
}

// Payload bytes in each fragment but the last.
size_t fragmentPayload(size_t ihl, size_t mtu) {
    return mtu > ihl ? (mtu - ihl) & ~size_t(7) : 0;
}

}  // namespace

bool parseTcpLayout(std::span<const uint8_t> p, TcpLayout& t) {
    if (p.size() < 20) return false;
    const uint8_t* b = p.data();
    if (b[0] >> 4 == 4) {
        t.v6 = false;
        t.tcpOff = size_t(b[0] & 15) * 4;
        t.total = getBE16(b + 2);
        // Not a fragment: MF clear and offset 0.
        if (t.tcpOff < 20 || b[9] != kProtoTcp || (getBE16(b + 6) & 0x3fff) != 0) return false;
    } else if (b[0] >> 4 == 6) {
        if (p.size() < 40 || b[6] != kProtoTcp) return false;
        t.v6 = true;
        t.tcpOff = 40;
        t.total = 40 + size_t(getBE16(b + 4));
    } else {
        return false;
    }
    if (t.total > p.size() || t.total < t.tcpOff + 20) return false;
    t.tcpLen = size_t(b[t.tcpOff + 12] >> 4) * 4;
    return t.tcpLen >= 20 && t.headers() <= t.total;
}

uint64_t tcpPseudoSum(const uint8_t* ip, bool v6, size_t tcpBytes) {
    std::span<const uint8_t> addrs =
        v6 ? std::span<const uint8_t>(ip + 8, 32) : std::span<const uint8_t>(ip + 12, 8);
    return checksumAdd(addrs, uint64_t(kProtoTcp) + tcpBytes);
}

void setIPv4HeaderChecksum(uint8_t* ip, size_t len) {
    putBE16(ip + 10, 0);
    putBE16(ip + 10, uint16_t(~checksumFold(checksumAdd({ip, len}))));
}

size_t tcpSegmentCount(std::span<const uint8_t> pkt, size_t segSize) {
    TcpLayout t;
    if (segSize == 0 || !parseTcpLayout(pkt, t)) return 0;
    return std::max<size_t>(1, (t.payload() + segSize - 1) / segSize);
}

size_t writeTcpSegment(std::span<const uint8_t> pkt, size_t segSize, size_t i,
                       std::span<uint8_t> dst) {
    TcpLayout t;
    if (segSize == 0 || !parseTcpLayout(pkt, t)) return 0;
    size_t count = std::max<size_t>(1, (t.payload() + segSize - 1) / segSize);
    size_t start = i * segSize;
    size_t len = std::min<size_t>(segSize, t.payload() - std::min(start, t.payload()));
    size_t hl = t.headers();
    if (hl + len > dst.size()) return 0;
    uint8_t* o = dst.data();
    std::memcpy(o, pkt.data(), hl);
    std::memcpy(o + hl, pkt.data() + hl + start, len);
    if (t.v6) {
        putBE16(o + 4, uint16_t(hl - 40 + len));
    } else {
        putBE16(o + 2, uint16_t(hl + len));
        putBE16(o + 4, uint16_t(getBE16(o + 4) + i));
        setIPv4HeaderChecksum(o, t.tcpOff);
    }
    uint8_t* tcp = o + t.tcpOff;
    putBE32(tcp + 4, getBE32(tcp + 4) + uint32_t(start));
    if (i + 1 < count) tcp[13] &= uint8_t(~(kTcpFin | kTcpPsh));
    if (i > 0) tcp[13] &= uint8_t(~kTcpCwr);
    putBE16(tcp + kTcpChecksumOffset, 0);
    uint64_t sum = tcpPseudoSum(o, t.v6, t.tcpLen + len);
    putBE16(tcp + kTcpChecksumOffset,
            uint16_t(~checksumFold(checksumAdd({tcp, t.tcpLen + len}, sum))));
    return hl + len;
}

size_t ipv4FragmentCount(std::span<const uint8_t> pkt, size_t mtu) {
    size_t ihl = 0, total = 0;
    if (!ipv4Lengths(pkt, ihl, total)) return 0;
    uint16_t frag = getBE16(pkt.data() + 6);
    if ((frag & (kMoreFragments | kOffsetMask)) != 0) return 0;
    if (total <= mtu) return 1;
    size_t each = fragmentPayload(ihl, mtu);
    if ((frag & kDontFragment) || each == 0) return 0;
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
    if (ihl + len > dst.size()) return 0;
    uint8_t* o = dst.data();
    std::memcpy(o, pkt.data(), ihl);
    std::memcpy(o + ihl, pkt.data() + ihl + start, len);
    putBE16(o + 2, uint16_t(ihl + len));
    uint16_t frag = uint16_t((getBE16(pkt.data() + 6) & kDontFragment) | (start / 8));
    if (i + 1 < count) frag |= kMoreFragments;
    putBE16(o + 6, frag);
    setIPv4HeaderChecksum(o, ihl);
    return ihl + len;
}

}  // namespace quellmark
