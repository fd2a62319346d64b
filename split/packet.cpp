#include "split/packet.h"

#include <cstring>

namespace quellmark {

namespace {

// Writes the IPv4 form of ip over the four bytes at p; an address without one changes nothing.
void putAddr(uint8_t* p, const IPAddr& ip) {
    IPAddr v4 = ip.unmap();
    if (v4.is4()) std::memcpy(p, v4.data(), 4);
}

}  // namespace

std::optional<tcpSegment> tcpSegment::parse(std::span<uint8_t> seg) {
    if (seg.size() < tcpField::minHeaderLen) return std::nullopt;
    size_t headerLen = static_cast<size_t>(seg[tcpField::dataOffset] >> 4) * 4;
    if (headerLen < tcpField::minHeaderLen || headerLen > seg.size()) return std::nullopt;
    return tcpSegment(seg, headerLen);
}

std::optional<udpDatagram> udpDatagram::parse(std::span<uint8_t> d) {
    if (d.size() < udpField::headerLen) return std::nullopt;
    return udpDatagram(d);
}

std::optional<std::span<uint8_t>> udpDatagram::payload() const {
    size_t len = length();
    if (len < udpField::headerLen || len > b_.size()) return std::nullopt;
    return b_.subspan(udpField::headerLen, len - udpField::headerLen);
}

std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt) {
    if (pkt.size() < ipv4Field::minHeaderLen) return std::nullopt;
    const uint8_t* p = pkt.data();
    if ((p[ipv4Field::versionIHL] >> 4) != 4) return std::nullopt;
    size_t ihl = static_cast<size_t>(p[ipv4Field::versionIHL] & 0x0F) * 4;
    if (ihl < ipv4Field::minHeaderLen || ihl > pkt.size()) return std::nullopt;
    uint16_t frag = getBE16(p + ipv4Field::fragment);
    if ((frag & (ipv4Field::moreFragments | ipv4Field::offsetMask)) != 0) return std::nullopt;
    uint8_t proto = p[ipv4Field::protocol];
    if (proto != protoTCP && proto != protoUDP) return std::nullopt;
    return ipv4Header(pkt, ihl, proto);
}

std::optional<std::span<uint8_t>> ipv4Header::l4ByLength() const {
    size_t total = getBE16(pkt_.data() + ipv4Field::totalLength);
    if (total < ihl_ || total > pkt_.size()) return std::nullopt;
    return pkt_.subspan(ihl_, total - ihl_);
}

std::optional<tcpSegment> ipv4Header::tcp() const {
    if (proto_ != protoTCP) return std::nullopt;
    return tcpSegment::parse(l4());
}

std::optional<udpDatagram> ipv4Header::udp() const {
    if (proto_ != protoUDP) return std::nullopt;
    return udpDatagram::parse(l4());
}

ipv4Header ipv4Header::copyInto(std::vector<uint8_t>& buf) const {
    buf.assign(pkt_.begin(), pkt_.end());
    return ipv4Header(std::span<uint8_t>(buf), ihl_, proto_);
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
    uint8_t* s = pkt_.data() + ipv4Field::srcAddr;
    uint8_t* d = pkt_.data() + ipv4Field::dstAddr;
    uint32_t before = pseudoHeaderSum(s, d, 0, 0);
    if (src) putAddr(s, *src);
    if (dst) putAddr(d, *dst);
    uint32_t delta = checksumDelta(before, pseudoHeaderSum(s, d, 0, 0));
    update(delta, delta);
}

void ipv4Header::update(uint32_t ipDelta, uint32_t l4Delta) {
    uint8_t* p = pkt_.data();
    if (ipSumValid) {
        uint8_t* c = p + ipv4Field::checksum;
        putBE16(c, checksumAdjust(getBE16(c), ipDelta));
    } else {
        recomputeIP();
    }
    // The transport checksum covers the total length the sender meant; over a buffer of another
    // length only a full recomputation gives what the rewrite always gave.
    size_t n = pkt_.size() - ihl_;
    bool tcp = proto_ == protoTCP;
    bool known = l4SumValid && getBE16(p + ipv4Field::totalLength) == pkt_.size() &&
                 n >= (tcp ? tcpField::minHeaderLen : udpField::headerLen);
    uint8_t* c = p + ihl_ + (tcp ? tcpField::checksum : udpField::checksum);
    // A UDP checksum of zero is "none": it gets one computed in full, as every rewrite gives it.
    if (!known || (!tcp && getBE16(c) == 0)) {
        recomputeL4();
        return;
    }
    uint16_t v = checksumAdjust(getBE16(c), l4Delta);
    putBE16(c, !tcp && v == 0 ? 0xFFFF : v);
}

void ipv4Header::recompute() {
    recomputeIP();
    recomputeL4();
}

void ipv4Header::recomputeIP() {
    uint8_t* c = pkt_.data() + ipv4Field::checksum;
    putBE16(c, 0);
    putBE16(c, checksum(pkt_.first(ihl_)));
    ipSumValid = true;
}

void ipv4Header::recomputeL4() {
    const uint8_t* p = pkt_.data();
    std::span<uint8_t> l = l4();
    bool tcp = proto_ == protoTCP;
    if (l.size() < (tcp ? tcpField::minHeaderLen : udpField::headerLen)) return;
    uint8_t* c = l.data() + (tcp ? tcpField::checksum : udpField::checksum);
    putBE16(c, 0);
    uint16_t sum = checksum(l, pseudoHeaderSum(p + ipv4Field::srcAddr, p + ipv4Field::dstAddr,
                                               proto_, static_cast<uint32_t>(l.size())));
    // A computed zero is sent as all ones in UDP, where zero means "no checksum".
    putBE16(c, !tcp && sum == 0 ? 0xFFFF : sum);
    l4SumValid = true;
}

bool ipv4Header::clampMSS(uint16_t maxMSS) {
    std::optional<tcpSegment> t = tcp();
    if (!t || (t->flags() & tcpSYN) == 0) return false;
    std::span<uint8_t> opt = t->options();
    size_t n = opt.size();
    bool changed = false;
    uint32_t before = 0, after = 0;
    for (size_t i = 0; i < n;) {
        uint8_t kind = opt[i];
        if (kind == tcpField::optEnd) break;
        if (kind == tcpField::optNop) {
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        size_t len = opt[i + 1];
        if (len < 2 || i + len > n) break;
        uint8_t* v = opt.data() + i + 2;
        if (kind == tcpField::optMSS && len == tcpField::optMSSLen && getBE16(v) > maxMSS) {
            // A field at an odd offset from the segment's start adds to the sum byte-swapped.
            bool odd = (i % 2) == 1;
            before += odd ? getLE16(v) : getBE16(v);
            putBE16(v, maxMSS);
            after += odd ? getLE16(v) : getBE16(v);
            changed = true;
        }
        i += len;
    }
    if (changed) update(0, checksumDelta(before, after));
    return changed;
}

ipv4Header tcpPacketRepr::emit(std::span<uint8_t, length> out) const {
    uint8_t* ip = out.data();
    std::memset(ip, 0, length);
    ip[ipv4Field::versionIHL] = 0x40 | (ipv4Field::minHeaderLen / 4);
    putBE16(ip + ipv4Field::totalLength, static_cast<uint16_t>(length));
    ip[ipv4Field::ttl] = ttl;
    ip[ipv4Field::protocol] = protoTCP;
    std::memcpy(ip + ipv4Field::srcAddr, src.data(), 4);
    std::memcpy(ip + ipv4Field::dstAddr, dst.data(), 4);
    uint8_t* tcp = ip + ipv4Field::minHeaderLen;
    putBE16(tcp + tcpField::srcPort, srcPort);
    putBE16(tcp + tcpField::dstPort, dstPort);
    putBE32(tcp + tcpField::seq, seq);
    putBE32(tcp + tcpField::ack, ack);
    tcp[tcpField::dataOffset] = (tcpField::minHeaderLen / 4) << 4;
    tcp[tcpField::flags] = flags;
    putBE16(tcp + tcpField::window, window);
    // What was written is a well-formed packet: the view's own check confirms it.
    ipv4Header h = *parseIPv4(out);
    h.recompute();
    return h;
}

std::optional<std::array<uint8_t, tcpPacketRepr::length>> buildTCPReset(const ipv4Header& h) {
    if (h.proto() != protoTCP) return std::nullopt;
    std::optional<std::span<uint8_t>> l4 = h.l4ByLength();
    std::optional<tcpSegment> seg = l4 ? tcpSegment::parse(*l4) : std::nullopt;
    if (!seg || (seg->flags() & tcpACK) == 0) return std::nullopt;

    // The reset acknowledges everything the segment occupies in sequence space (modulo 2^32).
    uint32_t occupied = static_cast<uint32_t>(seg->payload().size());
    if (seg->flags() & tcpSYN) ++occupied;
    if (seg->flags() & tcpFIN) ++occupied;

    const uint8_t* p = h.bytes().data();
    tcpPacketRepr r;
    std::memcpy(r.src.data(), p + ipv4Field::dstAddr, 4);  // from the remote end
    std::memcpy(r.dst.data(), p + ipv4Field::srcAddr, 4);  // to the local end
    r.srcPort = seg->dstPort();
    r.dstPort = seg->srcPort();
    r.seq = seg->ack();  // the acknowledgment the local end sent
    r.ack = seg->seq() + occupied;
    r.flags = tcpRST | tcpACK;
    std::array<uint8_t, tcpPacketRepr::length> out;
    r.emit(out);
    return out;
}

std::optional<ipv4FragmentView> parseIPv4Fragment(std::span<uint8_t> pkt) {
    if (pkt.size() < ipv4Field::minHeaderLen || (pkt[0] >> 4) != 4) return std::nullopt;
    ipv4FragmentView f;
    f.pkt = pkt;
    f.ihl = size_t(pkt[0] & 0x0F) * 4;
    f.proto = pkt[ipv4Field::protocol];
    uint16_t frag = getBE16(pkt.data() + ipv4Field::fragment);
    if (f.ihl < ipv4Field::minHeaderLen || f.ihl > pkt.size()) return std::nullopt;
    if (f.proto != protoTCP && f.proto != protoUDP) return std::nullopt;
    if ((frag & (ipv4Field::moreFragments | ipv4Field::offsetMask)) == 0) return std::nullopt;
    f.id = getBE16(pkt.data() + ipv4Field::ident);
    f.first = (frag & ipv4Field::offsetMask) == 0;
    if (f.first) {
        if (pkt.size() < f.ihl + 4) return std::nullopt;
        f.srcPort = getBE16(pkt.data() + f.ihl);
        f.dstPort = getBE16(pkt.data() + f.ihl + 2);
    }
    return f;
}

void ipv4FragmentView::setAddrs(const IPAddr* src, const IPAddr& dst) {
    uint8_t* s = pkt.data() + ipv4Field::srcAddr;
    uint8_t* d = pkt.data() + ipv4Field::dstAddr;
    uint32_t before = pseudoHeaderSum(s, d, 0, 0);
    if (src) putAddr(s, *src);
    putAddr(d, dst);
    uint32_t delta = checksumDelta(before, pseudoHeaderSum(s, d, 0, 0));
    uint8_t* c = pkt.data() + ipv4Field::checksum;
    putBE16(c, 0);
    putBE16(c, checksum(pkt.first(ihl)));
    if (!first) return;
    bool tcp = proto == protoTCP;
    size_t at = ihl + (tcp ? tcpField::checksum : udpField::checksum);
    if (pkt.size() < at + 2) return;
    uint8_t* l4 = pkt.data() + at;
    if (!tcp && getBE16(l4) == 0) return;  // no checksum
    uint16_t v = checksumAdjust(getBE16(l4), delta);
    putBE16(l4, !tcp && v == 0 ? 0xFFFF : v);
}

size_t buildFragNeeded(const ipv4Header& h, uint16_t mtu,
                       std::span<uint8_t, fragNeededMaxLength> out) {
    constexpr size_t icmpHeader = 8;
    const uint8_t* p = h.bytes().data();
    size_t quoted = h.headerLen() + std::min<size_t>(8, h.bytes().size() - h.headerLen());
    size_t len = ipv4Field::minHeaderLen + icmpHeader + quoted;
    uint8_t* ip = out.data();
    std::memset(ip, 0, len);
    ip[ipv4Field::versionIHL] = 0x40 | (ipv4Field::minHeaderLen / 4);
    putBE16(ip + ipv4Field::totalLength, static_cast<uint16_t>(len));
    ip[ipv4Field::ttl] = 64;
    ip[ipv4Field::protocol] = 1;                                      // ICMP
    std::memcpy(ip + ipv4Field::srcAddr, p + ipv4Field::dstAddr, 4);  // from the far end
    std::memcpy(ip + ipv4Field::dstAddr, p + ipv4Field::srcAddr, 4);  // to the sender
    putBE16(ip + ipv4Field::checksum, checksum({ip, ipv4Field::minHeaderLen}));
    uint8_t* icmp = ip + ipv4Field::minHeaderLen;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed and don't-fragment set
    putBE16(icmp + 6, mtu);
    std::memcpy(icmp + icmpHeader, p, quoted);
    putBE16(icmp + 2, checksum({icmp, icmpHeader + quoted}));
    return len;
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
