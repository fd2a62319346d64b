/*
 * Reads and rewrites IPv4 and IPv6 packets in place through views over a caller's buffer, and
 * builds small replies (TCP resets, ICMP errors) into fixed-size outputs. The parse functions
 * check version, header length, fragment bits and protocol before constructing a view, so later
 * field accesses stay inside the span. Address rewrites and MSS clamping change checksums
 * incrementally with checksumDelta and checksumAdjust while ipSumValid and l4SumValid hold and the
 * length fields match the buffer; otherwise they recompute in full. setTotalLength and setIdent
 * clear those flags, so the next update recomputes. IPv4 fragments are handled by a separate
 * fragment view, since parseIPv4 rejects them.
 */
#include "wire/packet.h"

#include <algorithm>
#include <cstring>

namespace quellmark {

namespace {

// Writes the IPv4 form of ip over the four bytes at p; an address without one changes nothing.
void putAddr(uint8_t* p, const IPAddr& ip) {
    IPAddr v4 = ip.unmap();
    if (v4.is4()) std::memcpy(p, v4.data(), 4);
}

// Lowers every MSS option of a SYN (or SYN-ACK) segment above maxMSS to maxMSS; returns whether
// one changed, and the change of the segment's sum in delta.
bool lowerMSS(const tcpSegment& t, uint16_t maxMSS, uint32_t& delta) {
    // Without SYN the segment is left alone and delta is not written, so callers may use delta
    // only after a true return.
    if ((t.flags() & tcpSYN) == 0) return false;
    std::span<uint8_t> opt = t.options();
    size_t n = opt.size();
    bool changed = false;
    uint32_t before = 0, after = 0;
    // Walks the options: End stops the walk, NOP is a single byte, and every other option is kind,
    // length, value, with the length counting its two leading bytes.
    for (size_t i = 0; i < n;) {
        uint8_t kind = opt[i];
        if (kind == tcpField::optEnd) break;
        if (kind == tcpField::optNop) {
            ++i;
            continue;
        }
        // A kind byte in the last position has no length byte, so the walk ends rather than read
        // past the options.
        if (i + 1 >= n) break;
        size_t len = opt[i + 1];
        // A length below 2 would not move i past the option's own two bytes (0 would never
        // advance), and one running past n would put the value outside the options; either ends
        // the walk, keeping earlier changes.
        if (len < 2 || i + len > n) break;
        uint8_t* v = opt.data() + i + 2;
        // Only an MSS option of exactly the expected length is touched, and only when its value
        // exceeds maxMSS; an equal or smaller value stays as it is.
        if (kind == tcpField::optMSS && len == tcpField::optMSSLen && getBE16(v) > maxMSS) {
            // A field at an odd offset from the segment's start adds to the sum byte-swapped.
            bool odd = (i % 2) == 1;
            // before and after sum every changed option, so one delta covers them all; e.g. 1460
            // (0x05B4) adds 0x05B4 at an even i and 0xB405 at an odd one.
            before += odd ? getLE16(v) : getBE16(v);
            putBE16(v, maxMSS);
            after += odd ? getLE16(v) : getBE16(v);
            changed = true;
        }
        i += len;
    }
    if (changed) delta = checksumDelta(before, after);
    return changed;
}

}  // namespace

std::optional<tcpSegment> tcpSegment::parse(std::span<uint8_t> seg) {
    if (seg.size() < tcpField::minHeaderLen) return std::nullopt;
    // The data offset is the high nibble of its byte, counted in 32-bit words: 0x50 gives 5 * 4 =
    // 20 bytes, 0xF0 gives 60.
    size_t headerLen = static_cast<size_t>(seg[tcpField::dataOffset] >> 4) * 4;
    // Refusing a header longer than the span keeps the options and payload inside seg; one below
    // the minimum cannot hold the fixed fields.
    if (headerLen < tcpField::minHeaderLen || headerLen > seg.size()) return std::nullopt;
    return tcpSegment(seg, headerLen);
}

std::optional<udpDatagram> udpDatagram::parse(std::span<uint8_t> d) {
    // Only the fixed header must fit here; the length field is checked when the payload is asked
    // for.
    if (d.size() < udpField::headerLen) return std::nullopt;
    return udpDatagram(d);
}

std::optional<std::span<uint8_t>> udpDatagram::payload() const {
    // The payload is bounded by the UDP length field, not the span: bytes past it are dropped, a
    // length equal to the header length gives an empty payload, and one shorter than the header or
    // longer than the buffer gives nullopt.
    size_t len = length();
    if (len < udpField::headerLen || len > b_.size()) return std::nullopt;
    return b_.subspan(udpField::headerLen, len - udpField::headerLen);
}

std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt) {
    if (pkt.size() < ipv4Field::minHeaderLen) return std::nullopt;
    const uint8_t* p = pkt.data();
    if ((p[ipv4Field::versionIHL] >> 4) != 4) return std::nullopt;
    // IHL counts 32-bit words in the low nibble: 0x45 gives 20 bytes, 0x4F gives 60.
    size_t ihl = static_cast<size_t>(p[ipv4Field::versionIHL] & 0x0F) * 4;
    if (ihl < ipv4Field::minHeaderLen || ihl > pkt.size()) return std::nullopt;
    uint16_t frag = getBE16(p + ipv4Field::fragment);
    // Any fragment, with more-fragments set or a nonzero offset, is refused here;
    // parseIPv4Fragment refuses everything else, so a packet fits at most one of the two parsers.
    if ((frag & (ipv4Field::moreFragments | ipv4Field::offsetMask)) != 0) return std::nullopt;
    uint8_t proto = p[ipv4Field::protocol];
    if (proto != protoTCP && proto != protoUDP) return std::nullopt;
    return ipv4Header(pkt, ihl, proto);
}

std::optional<std::span<uint8_t>> ipv4Header::l4ByLength() const {
    // Bounds the transport part by the total-length field instead of the span, so padding is
    // excluded; e.g. total 40 with a 20-byte header over a 60-byte buffer gives the 20 bytes at
    // offset 20. A total shorter than the header or longer than the buffer gives nullopt.
    size_t total = getBE16(pkt_.data() + ipv4Field::totalLength);
    if (total < ihl_ || total > pkt_.size()) return std::nullopt;
    return pkt_.subspan(ihl_, total - ihl_);
}

std::optional<tcpSegment> ipv4Header::tcp() const {
    // nullopt for the other protocol, and when the transport bytes fail their own parse; udp()
    // works the same way.
    if (proto_ != protoTCP) return std::nullopt;
    return tcpSegment::parse(l4());
}

std::optional<udpDatagram> ipv4Header::udp() const {
    if (proto_ != protoUDP) return std::nullopt;
    return udpDatagram::parse(l4());
}

ipv4Header ipv4Header::copyInto(std::vector<uint8_t>& buf) const {
    // The returned view refers to buf, not to the original bytes; it stays usable only while buf
    // keeps its storage.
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
    // With protocol and length passed as zero, before and after differ only in the addresses,
    // which is all that changes. A null pointer keeps that address, and putAddr keeps it for an
    // address with no IPv4 form, so delta can be zero.
    uint32_t before = pseudoHeaderSum(s, d, 0, 0);
    if (src) putAddr(s, *src);
    if (dst) putAddr(d, *dst);
    uint32_t delta = checksumDelta(before, pseudoHeaderSum(s, d, 0, 0));
    // The same delta goes to the IP header sum, which covers the addresses directly, and to the
    // transport sum, which covers them through the pseudo-header.
    update(delta, delta);
}

void ipv4Header::update(uint32_t ipDelta, uint32_t l4Delta) {
    uint8_t* p = pkt_.data();
    // An IP sum not known to be correct cannot be adjusted, so it is computed over the header
    // afresh.
    if (ipSumValid) {
        uint8_t* c = p + ipv4Field::checksum;
        putBE16(c, checksumAdjust(getBE16(c), ipDelta));
    } else {
        recomputeIP();
    }
    // The transport checksum covers the total length the sender meant; over a buffer of another
    // length only a full recomputation gives what the rewrite always gave.
    size_t n = pkt_.size() - ihl_;
    // The transport sum is adjusted only when it is known valid, the total-length field equals the
    // buffer size, and the buffer holds at least the transport header, so the checksum field lies
    // inside it.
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
    // An adjusted UDP result of 0 would read as "no checksum"; 0xFFFF is the same value in one's
    // complement arithmetic.
    putBE16(c, !tcp && v == 0 ? 0xFFFF : v);
}

void ipv4Header::setTotalLength(uint16_t len) {
    putBE16(pkt_.data() + ipv4Field::totalLength, len);
    // Both flags are cleared, so the next update recomputes both sums in full instead of adjusting
    // ones that may no longer match the bytes.
    ipSumValid = l4SumValid = false;
}

void ipv4Header::setIdent(uint16_t id) {
    // As with setTotalLength, the next update recomputes both sums.
    putBE16(pkt_.data() + ipv4Field::ident, id);
    ipSumValid = l4SumValid = false;
}

void ipv4Header::recompute() {
    recomputeIP();
    recomputeL4();
}

void ipv4Header::recomputeIP() {
    uint8_t* c = pkt_.data() + ipv4Field::checksum;
    // The field is zeroed first because the header checksum is defined over the header with that
    // field zero; the old value would otherwise enter the sum.
    putBE16(c, 0);
    putBE16(c, checksum(pkt_.first(ihl_)));
    ipSumValid = true;
}

void ipv4Header::recomputeL4() {
    const uint8_t* p = pkt_.data();
    // The pseudo-header length is the size of the span l4() gives, and the sum covers exactly
    // those bytes.
    std::span<uint8_t> l = l4();
    bool tcp = proto_ == protoTCP;
    // A transport part too short to hold its checksum field is left untouched, and l4SumValid
    // keeps its previous value.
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
    uint32_t delta = 0;
    std::optional<tcpSegment> t = tcp();
    // False when the packet is not TCP, has no SYN, or has no MSS option above maxMSS; nothing is
    // written then.
    if (!t || !lowerMSS(*t, maxMSS, delta)) return false;
    // The clamp leaves the IP header unchanged, so its delta is 0; only the transport sum moves.
    update(0, delta);
    return true;
}

ipv4Header tcpPacketRepr::emit(std::span<uint8_t, length> out) const {
    uint8_t* ip = out.data();
    // Every field not set below, including both checksum fields, identification and fragment bits,
    // stays 0.
    std::memset(ip, 0, length);
    // No options in either header: both length fields hold the minimum header length in 32-bit
    // words.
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
    // The checksum fields are still zero from the memset; recompute fills both and marks them
    // valid.
    h.recompute();
    return h;
}

std::optional<std::array<uint8_t, tcpPacketRepr::length>> buildTCPReset(const ipv4Header& h) {
    // Only TCP packets can be reset; the segment is bounded by the total-length field, so padding
    // is not counted as payload.
    if (h.proto() != protoTCP) return std::nullopt;
    std::optional<std::span<uint8_t>> l4 = h.l4ByLength();
    std::optional<tcpSegment> seg = l4 ? tcpSegment::parse(*l4) : std::nullopt;
    // Without ACK the segment has no acknowledgment number to serve as the reset's sequence
    // number, so no reset is built.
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
    // E.g. seq 1000 with 100 payload bytes and FIN set gives occupied 101 and ack 1101.
    r.ack = seg->seq() + occupied;
    r.flags = tcpRST | tcpACK;
    std::array<uint8_t, tcpPacketRepr::length> out;
    // The view emit returns is not needed: out already holds the finished packet with both
    // checksums.
    r.emit(out);
    return out;
}

std::optional<ipv4FragmentView> parseIPv4Fragment(std::span<uint8_t> pkt) {
    // Version 4 and room for the fixed header are checked before any field is read.
    if (pkt.size() < ipv4Field::minHeaderLen || (pkt[0] >> 4) != 4) return std::nullopt;
    ipv4FragmentView f;
    f.pkt = pkt;
    f.ihl = size_t(pkt[0] & 0x0F) * 4;
    f.proto = pkt[ipv4Field::protocol];
    uint16_t frag = getBE16(pkt.data() + ipv4Field::fragment);
    if (f.ihl < ipv4Field::minHeaderLen || f.ihl > pkt.size()) return std::nullopt;
    if (f.proto != protoTCP && f.proto != protoUDP) return std::nullopt;
    // Only fragments are accepted; offset 0 with more-fragments set is the first fragment,
    // anything else a later one.
    if ((frag & (ipv4Field::moreFragments | ipv4Field::offsetMask)) == 0) return std::nullopt;
    f.id = getBE16(pkt.data() + ipv4Field::ident);
    f.first = (frag & ipv4Field::offsetMask) == 0;
    if (f.first) {
        // Only the first fragment holds the transport header, and it must carry at least the four
        // port bytes or the fragment is refused; later fragments do not set the ports here.
        if (pkt.size() < f.ihl + 4) return std::nullopt;
        f.srcPort = getBE16(pkt.data() + f.ihl);
        f.dstPort = getBE16(pkt.data() + f.ihl + 2);
    }
    return f;
}

void ipv4FragmentView::setAddrs(const IPAddr* src, const IPAddr& dst) {
    uint8_t* s = pkt.data() + ipv4Field::srcAddr;
    uint8_t* d = pkt.data() + ipv4Field::dstAddr;
    // before and after cover only the addresses, as in ipv4Header::putAddrs.
    uint32_t before = pseudoHeaderSum(s, d, 0, 0);
    if (src) putAddr(s, *src);
    putAddr(d, dst);
    uint32_t delta = checksumDelta(before, pseudoHeaderSum(s, d, 0, 0));
    uint8_t* c = pkt.data() + ipv4Field::checksum;
    // The IP header sum is recomputed in full here; no validity flag is kept for fragments.
    putBE16(c, 0);
    putBE16(c, checksum(pkt.first(ihl)));
    // The transport checksum lies in whichever fragment holds its bytes of the datagram: the
    // first one unless that carries only 8 or 16 bytes of a TCP header. (Offsets count 8-byte
    // units, so both bytes of the field are always in the same fragment.)
    bool tcp = proto == protoTCP;
    size_t field = tcp ? tcpField::checksum : udpField::checksum;
    // Offset units are 8 bytes: a fragment with offset 1 starts at datagram byte 8, so field -
    // offset is the field's position in this fragment's data.
    size_t offset = size_t(getBE16(pkt.data() + ipv4Field::fragment) & ipv4Field::offsetMask) * 8;
    // field < offset means the field lay in an earlier fragment; that test runs first so the
    // subtraction never wraps. The size test needs both bytes of the field inside this packet.
    if (field < offset || pkt.size() < ihl + field - offset + 2) return;
    uint8_t* l4 = pkt.data() + ihl + field - offset;
    if (!tcp && getBE16(l4) == 0) return;  // no checksum
    uint16_t v = checksumAdjust(getBE16(l4), delta);
    putBE16(l4, !tcp && v == 0 ? 0xFFFF : v);
}

size_t buildFragNeeded(const ipv4Header& h, uint16_t mtu,
                       std::span<uint8_t, fragNeededMaxLength> out) {
    constexpr size_t icmpHeader = 8;
    const uint8_t* p = h.bytes().data();
    // The quote is the offending packet's IP header plus at most 8 bytes after it; e.g. a 20-byte
    // header on a 1500-byte packet quotes 28 bytes, while a 24-byte packet quotes all 24.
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
    // Computed while the field is still zero from the memset and after every other header field is
    // written.
    putBE16(ip + ipv4Field::checksum, checksum({ip, ipv4Field::minHeaderLen}));
    uint8_t* icmp = ip + ipv4Field::minHeaderLen;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed and don't-fragment set
    // The next-hop MTU goes in the second half of the ICMP header's last four bytes; the first
    // half stays zero.
    putBE16(icmp + 6, mtu);
    std::memcpy(icmp + icmpHeader, p, quoted);
    // ICMP for IPv4 has no pseudo-header; its sum covers the ICMP header and quote and is computed
    // last, with its own field still zero.
    putBE16(icmp + 2, checksum({icmp, icmpHeader + quoted}));
    return len;
}

namespace {

IPAddr v6At(const uint8_t* p) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, b.size());
    return IPAddr::v6(b);
}

// True only for the all-zero address, which names no sender to reply to.
bool unspecified6(const uint8_t* a) {
    for (size_t i = 0; i < ipv6Field::addrLen; ++i) {
        if (a[i] != 0) return false;
    }
    return true;
}

bool multicast6(const uint8_t* a) {
    // Every IPv6 multicast address has 0xFF as its first byte.
    return a[0] == 0xFF;
}

constexpr uint8_t hopLimitOut = 64;
constexpr size_t icmpv6HeaderLen = 8;
constexpr uint8_t icmpv6DestUnreachable = 1;
constexpr uint8_t icmpv6AdminProhibited = 1;
constexpr uint8_t icmpv6FirstInformational = 128;  // types below are error messages

// The fixed header of a packet from `from` to `to` (16 bytes each) with payloadLen bytes of next.
void putIPv6Header(uint8_t* out, const uint8_t* from, const uint8_t* to, uint8_t next,
                   size_t payloadLen) {
    std::memset(out, 0, ipv6Field::headerLen);
    // Version 6 in the high nibble; traffic class and flow label stay zero.
    out[0] = 0x60;
    putBE16(out + ipv6Field::payloadLength, static_cast<uint16_t>(payloadLen));
    out[ipv6Field::nextHeader] = next;
    out[ipv6Field::hopLimit] = hopLimitOut;
    std::memcpy(out + ipv6Field::srcAddr, from, ipv6Field::addrLen);
    std::memcpy(out + ipv6Field::dstAddr, to, ipv6Field::addrLen);
}

// The checksum of the upper-layer part of the packet at out (fixed header already written), whose
// field lies at checksumAt within that part.
void putIPv6L4Checksum(uint8_t* out, size_t l4Len, size_t checksumAt) {
    uint8_t* l4 = out + ipv6Field::headerLen;
    // The field is zeroed before summing, and the sum reads the addresses and next-header byte
    // from the header already at out, so putIPv6Header must run first.
    putBE16(l4 + checksumAt, 0);
    uint64_t pseudo = pseudoHeaderSum6(out + ipv6Field::srcAddr, out + ipv6Field::dstAddr,
                                       out[ipv6Field::nextHeader], static_cast<uint32_t>(l4Len));
    putBE16(l4 + checksumAt, checksum({l4, l4Len}, pseudo));
}

}  // namespace

std::optional<ipv6Packet> parseIPv6(std::span<uint8_t> pkt) {
    if (pkt.size() < ipv6Field::headerLen || (pkt[0] >> 4) != 6) return std::nullopt;
    // A payload length of zero, or one longer than the buffer, leaves the span whole; otherwise
    // bytes past the declared payload are cut off.
    const size_t plen = getBE16(pkt.data() + ipv6Field::payloadLength);
    if (plen != 0 && ipv6Field::headerLen + plen <= pkt.size()) {
        pkt = pkt.first(ipv6Field::headerLen + plen);
    }
    uint8_t next = pkt[ipv6Field::nextHeader];
    size_t off = ipv6Field::headerLen;
    // An offset past the end, marking that no transport header can be reached.
    const size_t none = pkt.size() + 1;
    // At most eight extension headers are walked; a longer chain ends with no transport header.
    for (int i = 0; i < 8; ++i) {
        if (next != ipv6Field::hopByHop && next != ipv6Field::routing &&
            next != ipv6Field::destOptions && next != ipv6Field::authentication &&
            next != ipv6Field::fragment) {
            return ipv6Packet(pkt, off, next);
        }
        // Every extension header starts with next-header and length bytes; without both there is
        // nothing more to follow.
        if (off + 2 > pkt.size()) return ipv6Packet(pkt, none, next);
        const uint8_t following = pkt[off];
        if (next == ipv6Field::fragment) {
            if (off + ipv6Field::fragmentHeaderLen > pkt.size()) {
                return ipv6Packet(pkt, none, following);
            }
            // Only the first fragment holds the transport header.
            bool first = (getBE16(pkt.data() + off + 2) & ipv6Field::fragmentOffsetMask) == 0;
            off += ipv6Field::fragmentHeaderLen;
            // A later fragment returns its upper protocol but no transport offset.
            if (!first) return ipv6Packet(pkt, none, following);
        } else if (next == ipv6Field::authentication) {
            // The authentication header's length counts 4-byte units minus 2: a length byte of 4
            // gives (4 + 2) * 4 = 24 bytes.
            off += (size_t{pkt[off + 1]} + 2) * 4;
        } else {
            // Other extension headers count 8-byte units beyond the first 8: a length byte of 0
            // gives 8 bytes, 1 gives 16.
            off += (size_t{pkt[off + 1]} + 1) * 8;
        }
        next = following;
    }
    return ipv6Packet(pkt, none, next);
}

IPAddr ipv6Packet::srcIP() const {
    return v6At(pkt_.data() + ipv6Field::srcAddr);
}

IPAddr ipv6Packet::dstIP() const {
    return v6At(pkt_.data() + ipv6Field::dstAddr);
}

uint16_t ipv6Packet::portAt(size_t off) const {
    // Returns 0 when there is no TCP or UDP header or fewer than 4 transport bytes; those 4 bytes
    // cover off 0 and 2, the two port fields.
    if ((proto_ != protoTCP && proto_ != protoUDP) || !hasL4() || pkt_.size() < l4Off_ + 4) {
        return 0;
    }
    return getBE16(pkt_.data() + l4Off_ + off);
}

std::optional<tcpSegment> ipv6Packet::tcp() const {
    if (proto_ != protoTCP || !hasL4()) return std::nullopt;
    return tcpSegment::parse(l4());
}

void ipv6Packet::recomputeTCP() {
    // Nothing is written unless the transport bytes parse as TCP; the sum and pseudo-header length
    // then cover the segment's bytes.
    std::optional<tcpSegment> seg = tcp();
    if (!seg) return;
    std::span<uint8_t> l = seg->bytes();
    uint8_t* c = l.data() + tcpField::checksum;
    putBE16(c, 0);
    const uint8_t* p = pkt_.data();
    putBE16(c, checksum(l, pseudoHeaderSum6(p + ipv6Field::srcAddr, p + ipv6Field::dstAddr,
                                            protoTCP, static_cast<uint32_t>(l.size()))));
}

std::optional<ipv6Header> parseIPv6Header(std::span<uint8_t> pkt) {
    // Unlike parseIPv6, extension headers are not walked: TCP or UDP must follow the fixed header
    // directly, or nullopt is returned.
    if (pkt.size() < ipv6Field::headerLen || (pkt[0] >> 4) != 6) return std::nullopt;
    uint8_t next = pkt[ipv6Field::nextHeader];
    if (next != protoTCP && next != protoUDP) return std::nullopt;
    return ipv6Header(pkt, next);
}

IPAddr ipv6Header::srcIP() const {
    return v6At(pkt_.data() + ipv6Field::srcAddr);
}

IPAddr ipv6Header::dstIP() const {
    return v6At(pkt_.data() + ipv6Field::dstAddr);
}

std::optional<tcpSegment> ipv6Header::tcp() const {
    if (proto_ != protoTCP) return std::nullopt;
    return tcpSegment::parse(l4());
}

std::optional<udpDatagram> ipv6Header::udp() const {
    if (proto_ != protoUDP) return std::nullopt;
    return udpDatagram::parse(l4());
}

ipv6Header ipv6Header::copyInto(std::vector<uint8_t>& buf) const {
    // As with the IPv4 copy, the view refers to buf and lives only while buf keeps its storage.
    buf.assign(pkt_.begin(), pkt_.end());
    return ipv6Header(std::span<uint8_t>(buf), proto_);
}

void ipv6Header::setSrcIP(const IPAddr& ip) {
    putAddrs(&ip, nullptr);
}

void ipv6Header::setDstIP(const IPAddr& ip) {
    putAddrs(nullptr, &ip);
}

void ipv6Header::setAddrs(const IPAddr& src, const IPAddr& dst) {
    putAddrs(&src, &dst);
}

void ipv6Header::putAddrs(const IPAddr* src, const IPAddr* dst) {
    // Both addresses are in the pseudo-header only: one change of the transport sum for both.
    uint8_t* a = pkt_.data() + ipv6Field::srcAddr;  // the two addresses, one after the other
    // Destination follows source directly, so one 32-byte sum covers both; an address that is not
    // IPv6 is left as it was.
    constexpr size_t both = 2 * ipv6Field::addrLen;
    const uint16_t before = checksumFold(checksumAdd({a, both}));
    if (src && src->is6()) std::memcpy(a, src->data(), ipv6Field::addrLen);
    if (dst && dst->is6()) std::memcpy(a + ipv6Field::addrLen, dst->data(), ipv6Field::addrLen);
    // IPv6 has no header checksum, so only the transport sum takes the delta.
    update(checksumDelta(before, checksumFold(checksumAdd({a, both}))));
}

void ipv6Header::update(uint32_t l4Delta) {
    const size_t n = pkt_.size() - ipv6Field::headerLen;
    const bool tcp = proto_ == protoTCP;
    const size_t at = tcp ? tcpField::checksum : udpField::checksum;
    // Too short to hold the checksum field: nothing is written and l4SumValid is not changed.
    if (n < (tcp ? tcpField::minHeaderLen : udpField::headerLen)) return;
    uint8_t* c = pkt_.data() + ipv6Field::headerLen + at;
    // Recomputes in full when the stored sum is not known valid, when the payload-length field
    // differs from the bytes after the fixed header, or when the stored value is zero, which in
    // UDP means none.
    if (!l4SumValid || payloadLength() != n || getBE16(c) == 0) {
        recompute();
        return;
    }
    uint16_t v = checksumAdjust(getBE16(c), l4Delta);
    putBE16(c, !tcp && v == 0 ? 0xFFFF : v);
}

void ipv6Header::recompute() {
    std::span<uint8_t> l = l4();
    const bool tcp = proto_ == protoTCP;
    if (l.size() < (tcp ? tcpField::minHeaderLen : udpField::headerLen)) return;
    uint8_t* c = l.data() + (tcp ? tcpField::checksum : udpField::checksum);
    putBE16(c, 0);
    const uint8_t* p = pkt_.data();
    uint16_t sum = checksum(l, pseudoHeaderSum6(p + ipv6Field::srcAddr, p + ipv6Field::dstAddr,
                                                proto_, static_cast<uint32_t>(l.size())));
    // A computed zero is sent as all ones in UDP (RFC 8200 8.1).
    putBE16(c, !tcp && sum == 0 ? 0xFFFF : sum);
    l4SumValid = true;
}

bool ipv6Header::clampMSS(uint16_t maxMSS) {
    uint32_t delta = 0;
    std::optional<tcpSegment> t = tcp();
    // False, with nothing written, when the packet is not TCP, has no SYN or has no MSS option
    // above maxMSS.
    if (!t || !lowerMSS(*t, maxMSS, delta)) return false;
    update(delta);
    return true;
}

std::optional<ipv6FragmentView> parseIPv6Fragment(std::span<uint8_t> pkt) {
    // Only a fragment header directly after the fixed header is recognised; in a first fragment
    // the transport header starts right after it, at offset l4.
    constexpr size_t l4 = ipv6Field::headerLen + ipv6Field::fragmentHeaderLen;
    if (pkt.size() < l4 || (pkt[0] >> 4) != 6) return std::nullopt;
    if (pkt[ipv6Field::nextHeader] != ipv6Field::fragment) return std::nullopt;
    const uint8_t* f = pkt.data() + ipv6Field::headerLen;
    ipv6FragmentView v;
    v.pkt = pkt;
    v.proto = f[0];
    if (v.proto != protoTCP && v.proto != protoUDP) return std::nullopt;
    // The identification is the 32-bit field in bytes 4 to 7 of the fragment header; offset and
    // flags are in bytes 2 and 3.
    v.id = getBE32(f + 4);
    v.first = (getBE16(f + 2) & ipv6Field::fragmentOffsetMask) == 0;
    if (v.first) {
        // A first fragment must carry both port fields or it is refused; later ones leave the
        // ports unset here.
        if (pkt.size() < l4 + 4) return std::nullopt;
        v.srcPort = getBE16(pkt.data() + l4);
        v.dstPort = getBE16(pkt.data() + l4 + 2);
    }
    return v;
}

IPAddr ipv6FragmentView::srcIP() const {
    return v6At(pkt.data() + ipv6Field::srcAddr);
}

IPAddr ipv6FragmentView::dstIP() const {
    return v6At(pkt.data() + ipv6Field::dstAddr);
}

void ipv6FragmentView::setAddrs(const IPAddr* src, const IPAddr& dst) {
    uint8_t* a = pkt.data() + ipv6Field::srcAddr;
    constexpr size_t both = 2 * ipv6Field::addrLen;
    const uint16_t before = checksumFold(checksumAdd({a, both}));
    if (src && src->is6()) std::memcpy(a, src->data(), ipv6Field::addrLen);
    if (dst.is6()) std::memcpy(a + ipv6Field::addrLen, dst.data(), ipv6Field::addrLen);
    // The addresses are always written, but only the first fragment holds the transport checksum,
    // so later fragments stop here.
    if (!first) return;
    const bool tcp = proto == protoTCP;
    const size_t at = l4Off() + (tcp ? tcpField::checksum : udpField::checksum);
    // Nothing is adjusted when the checksum field is not inside this fragment.
    if (pkt.size() < at + 2) return;
    const uint32_t delta = checksumDelta(before, checksumFold(checksumAdd({a, both})));
    uint8_t* c = pkt.data() + at;
    uint16_t v = checksumAdjust(getBE16(c), delta);
    putBE16(c, !tcp && v == 0 ? 0xFFFF : v);
}

size_t buildIPv6Refusal(const ipv6Packet& p, std::span<uint8_t, ipv6MinMTU> out) {
    const uint8_t* in = p.bytes().data();
    const uint8_t* src = in + ipv6Field::srcAddr;
    const uint8_t* dst = in + ipv6Field::dstAddr;
    // Nobody to answer, or an answer that could start a storm of them (RFC 4443 2.4 (e)).
    if (unspecified6(src) || multicast6(src) || multicast6(dst)) return 0;
    if (p.proto() == protoICMPv6) {
        std::span<uint8_t> icmp = p.l4();
        // An ICMPv6 error (type below 128), or an ICMPv6 part with no bytes, gets no answer, so
        // errors never provoke errors.
        if (icmp.empty() || icmp[0] < icmpv6FirstInformational) return 0;
    }
    uint8_t* o = out.data();
    // A TCP segment gets a reset and any other packet an ICMPv6 error; a TCP packet that does not
    // parse as a segment falls through to the ICMPv6 answer.
    if (std::optional<tcpSegment> seg = p.tcp()) {
        // A reset is never answered with a reset.
        if (seg->flags() & tcpRST) return 0;
        // The reset acknowledges everything the segment occupies in sequence space.
        uint32_t occupied = static_cast<uint32_t>(seg->payload().size());
        if (seg->flags() & tcpSYN) ++occupied;
        if (seg->flags() & tcpFIN) ++occupied;
        constexpr size_t len = ipv6Field::headerLen + tcpField::minHeaderLen;
        putIPv6Header(o, dst, src, protoTCP, tcpField::minHeaderLen);
        uint8_t* t = o + ipv6Field::headerLen;
        std::memset(t, 0, tcpField::minHeaderLen);
        putBE16(t + tcpField::srcPort, seg->dstPort());
        putBE16(t + tcpField::dstPort, seg->srcPort());
        // With ACK set the reset's sequence number is the acknowledgment it answers, otherwise 0;
        // e.g. a bare SYN with seq 5000 gets seq 0 and ack 5001.
        putBE32(t + tcpField::seq, (seg->flags() & tcpACK) ? seg->ack() : 0);
        putBE32(t + tcpField::ack, seg->seq() + occupied);
        t[tcpField::dataOffset] = (tcpField::minHeaderLen / 4) << 4;
        t[tcpField::flags] = tcpRST | tcpACK;
        // Called after the header is written, since the sum reads its addresses and next-header
        // byte.
        putIPv6L4Checksum(o, tcpField::minHeaderLen, tcpField::checksum);
        return len;
    }
    // Destination unreachable: the invoking packet, as much of it as fits.
    const size_t quoted =
        std::min(p.bytes().size(), ipv6MinMTU - ipv6Field::headerLen - icmpv6HeaderLen);
    // quoted is cut so the fixed header, 8-byte ICMPv6 header and quote fit in ipv6MinMTU bytes;
    // icmpLen becomes the payload length in the new header.
    const size_t icmpLen = icmpv6HeaderLen + quoted;
    putIPv6Header(o, dst, src, protoICMPv6, icmpLen);
    uint8_t* icmp = o + ipv6Field::headerLen;
    std::memset(icmp, 0, icmpv6HeaderLen);
    icmp[0] = icmpv6DestUnreachable;
    icmp[1] = icmpv6AdminProhibited;
    std::memcpy(icmp + icmpv6HeaderLen, in, quoted);
    // The ICMPv6 checksum sits at byte 2 of its header and, unlike ICMP for IPv4, covers the
    // pseudo-header.
    putIPv6L4Checksum(o, icmpLen, 2);
    return ipv6Field::headerLen + icmpLen;
}

uint32_t ip4u32(const IPAddr& a) {
    IPAddr v4 = a.unmap();
    // An address with no IPv4 form gives 0.
    return v4.is4() ? v4.u32() : 0;
}

const char* protoName(uint8_t p) {
    switch (p) {
        case protoTCP:
            return "TCP";
        case protoUDP:
            return "UDP";
        default:
            // Any protocol other than TCP and UDP is shown as "?".
            return "?";
    }
}

}  // namespace quellmark
