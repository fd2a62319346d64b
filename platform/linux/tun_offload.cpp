#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "wire/checksum.h"
#include "wire/packet.h"
#include "wire/segment.h"

namespace quellmark {
namespace {

constexpr size_t kUdpChecksumOffset = 6;

bool checksumsValid(std::span<const uint8_t> p, const tcpLayout& t) {
    const uint8_t* b = p.data();
    if (!t.v6 && checksumFold(checksumAdd({b, t.tcpOff})) != 0xffff) return false;
    uint64_t sum = tcpPseudoSum(b, t.v6, t.total - t.tcpOff);
    return checksumFold(checksumAdd({b + t.tcpOff, t.total - t.tcpOff}, sum)) == 0xffff;
}

bool onlyAckPsh(uint8_t flags) {
    return flags == tcpACK || flags == (tcpACK | tcpPSH);
}

}  // namespace

VnetHdr VnetHdr::decode(const uint8_t* p) {
    VnetHdr h;
    h.flags = p[0];
    h.gsoType = p[1];
    std::memcpy(&h.hdrLen, p + 2, 2);
    std::memcpy(&h.gsoSize, p + 4, 2);
    std::memcpy(&h.csumStart, p + 6, 2);
    std::memcpy(&h.csumOffset, p + 8, 2);
    return h;
}

void VnetHdr::encode(uint8_t* p) const {
    p[0] = flags;
    p[1] = gsoType;
    std::memcpy(p + 2, &hdrLen, 2);
    std::memcpy(p + 4, &gsoSize, 2);
    std::memcpy(p + 6, &csumStart, 2);
    std::memcpy(p + 8, &csumOffset, 2);
}

size_t offloadSegments(const VnetHdr& h, std::span<const uint8_t> pkt) {
    uint8_t gso = h.gsoType & uint8_t(~VnetHdr::gsoEcn);
    if (gso == VnetHdr::gsoNone) {
        if (pkt.empty()) return 0;
        if ((h.flags & VnetHdr::flagNeedsCsum) &&
            size_t(h.csumStart) + h.csumOffset + 2 > pkt.size()) {
            return 0;
        }
        return 1;
    }
    if (gso != VnetHdr::gsoTcpV4 && gso != VnetHdr::gsoTcpV6) return 0;
    tcpLayout t;
    if (!parseTcpLayout(pkt, t) || t.v6 != (gso == VnetHdr::gsoTcpV6) || t.total != pkt.size())
        return 0;
    return tcpSegmentCount(pkt, h.gsoSize);
}

size_t offloadSegment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t i,
                      std::span<uint8_t> dst) {
    if ((h.gsoType & uint8_t(~VnetHdr::gsoEcn)) == VnetHdr::gsoNone) {
        if (pkt.size() > dst.size()) return 0;
        std::memcpy(dst.data(), pkt.data(), pkt.size());
        if (h.flags & VnetHdr::flagNeedsCsum) {
            // The field holds the pseudo-header sum; the checksum covers it and what follows.
            uint8_t* field = dst.data() + h.csumStart + h.csumOffset;
            uint16_t c = uint16_t(
                ~checksumFold(checksumAdd({dst.data() + h.csumStart, pkt.size() - h.csumStart})));
            if (c == 0 && h.csumOffset == kUdpChecksumOffset) c = 0xffff;  // 0: "no checksum"
            putBE16(field, c);
        }
        return pkt.size();
    }
    return writeTcpSegment(pkt, h.gsoSize, i, dst);
}

size_t coalesceRun(std::span<const std::span<uint8_t>> pkts) {
    if (pkts.empty()) return 0;
    tcpLayout h;
    const uint8_t* a = pkts[0].data();
    if (!parseTcpLayout(pkts[0], h) || h.total != pkts[0].size() || h.payload() == 0 ||
        (!h.v6 && h.tcpOff != 20) || a[h.tcpOff + 13] != tcpACK || !checksumsValid(pkts[0], h)) {
        return 1;
    }
    const uint8_t* ta = a + h.tcpOff;
    size_t seg = h.payload();
    size_t total = h.total;
    uint32_t next = getBE32(ta + 4) + uint32_t(seg);
    size_t n = 1;
    for (; n < pkts.size() && n < kMaxCoalesced; n++) {
        tcpLayout t;
        const uint8_t* b = pkts[n].data();
        if (!parseTcpLayout(pkts[n], t) || t.total != pkts[n].size() || t.v6 != h.v6 ||
            t.tcpOff != h.tcpOff || t.tcpLen != h.tcpLen) {
            break;
        }
        size_t len = t.payload();
        if (len == 0 || len > seg || total + len > kMaxCoalescedBytes) break;
        const uint8_t* tb = b + t.tcpOff;
        bool sameIp =
            h.v6 ? std::memcmp(a, b, 4) == 0 && a[7] == b[7] && std::memcmp(a + 8, b + 8, 32) == 0
                 : a[1] == b[1] && a[8] == b[8] && (a[6] & 0x40) == (b[6] & 0x40) &&
                       std::memcmp(a + 12, b + 12, 8) == 0;
        // Ports, then acknowledgment, data offset, flags and window, then options.
        bool sameTcp = std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 4) == 0 &&
                       ta[12] == tb[12] && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
                       std::memcmp(ta + 20, tb + 20, h.tcpLen - 20) == 0;
        if (!sameIp || !sameTcp || !onlyAckPsh(tb[13]) || getBE32(tb + 4) != next ||
            !checksumsValid(pkts[n], t)) {
            break;
        }
        total += len;
        next += uint32_t(len);
        if (len < seg || (tb[13] & tcpPSH)) {
            n++;
            break;
        }
    }
    return n;
}

VnetHdr coalesceHead(std::span<const std::span<uint8_t>> pkts) {
    tcpLayout h;
    parseTcpLayout(pkts[0], h);
    uint8_t* a = pkts[0].data();
    size_t total = h.total;
    for (size_t i = 1; i < pkts.size(); i++) total += pkts[i].size() - h.headers();
    VnetHdr v;
    v.flags = VnetHdr::flagNeedsCsum;
    v.gsoType = h.v6 ? VnetHdr::gsoTcpV6 : VnetHdr::gsoTcpV4;
    v.hdrLen = uint16_t(h.headers());
    v.gsoSize = uint16_t(h.payload());
    v.csumStart = uint16_t(h.tcpOff);
    v.csumOffset = uint16_t(tcpField::checksum);
    if (h.v6) {
        putBE16(a + 4, uint16_t(total - 40));
    } else {
        putBE16(a + 2, uint16_t(total));
        setIPv4HeaderChecksum(a, h.tcpOff);
    }
    uint8_t* tcp = a + h.tcpOff;
    tcp[13] |= pkts.back()[h.tcpOff + 13] & tcpPSH;
    putBE16(tcp + tcpField::checksum, checksumFold(tcpPseudoSum(a, h.v6, total - h.tcpOff)));
    return v;
}

}  // namespace quellmark
