// IPv4, IPv6, TCP and UDP packet views, in-place rewriting, and the packets the engine builds
// itself.
//
// A view is a light, non-owning window on one raw packet held in a caller's buffer. It is made
// only by its checked constructor (parseIPv4, tcpSegment::parse, udpDatagram::parse), which
// checks the lengths the view's accessors rely on, so the accessors read their fields without
// further checks. Offsets and sizes of the fields come from one table per header (ipv4Field,
// tcpField, udpField).
//
// The rewriting operations change the buffer in place and bring the IPv4 header checksum and the
// TCP or UDP checksum up to date: a checksum the view knows to be right is updated for the changed
// words alone (RFC 1624), so an error in it would stay; any other is recomputed in full. Both ways
// write the same bytes for a right checksum. Packets we build from scratch (the TCP reset) are
// written from a record of their fields by its emit, never by poking bytes. Nothing here
// allocates or keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/ipaddr.h"
#include "wire/checksum.h"

namespace quellmark {

// TCP flag bits (tcpField::flags).
inline constexpr uint8_t tcpFIN = 0x01;
inline constexpr uint8_t tcpSYN = 0x02;
inline constexpr uint8_t tcpRST = 0x04;
inline constexpr uint8_t tcpPSH = 0x08;
inline constexpr uint8_t tcpACK = 0x10;
inline constexpr uint8_t tcpCWR = 0x80;

// The address family of a packet or socket (the engine keys its flows and port decisions by it: an
// IPv4 and an IPv6 socket on the same port may belong to two programs).
enum class family : uint8_t { v4, v6 };

// IP protocol numbers.
inline constexpr uint8_t protoTCP = 6;
inline constexpr uint8_t protoUDP = 17;
inline constexpr uint8_t protoICMPv6 = 58;

// Byte offsets of the IPv4 header's fields (RFC 791).
namespace ipv4Field {
inline constexpr size_t versionIHL = 0;  // version (high 4 bits), header length in words (low 4)
inline constexpr size_t totalLength = 2;
inline constexpr size_t ident = 4;
inline constexpr size_t fragment = 6;  // flags (high 3 bits), fragment offset (low 13)
inline constexpr size_t ttl = 8;
inline constexpr size_t protocol = 9;
inline constexpr size_t checksum = 10;
inline constexpr size_t srcAddr = 12;
inline constexpr size_t dstAddr = 16;
inline constexpr size_t minHeaderLen = 20;
inline constexpr uint16_t dontFragment = 0x4000;
inline constexpr uint16_t moreFragments = 0x2000;
inline constexpr uint16_t offsetMask = 0x1FFF;
}  // namespace ipv4Field

// Byte offsets of the IPv6 fixed header's fields (RFC 8200).
namespace ipv6Field {
inline constexpr size_t payloadLength = 4;
inline constexpr size_t nextHeader = 6;
inline constexpr size_t hopLimit = 7;
inline constexpr size_t srcAddr = 8;
inline constexpr size_t dstAddr = 24;
inline constexpr size_t headerLen = 40;
inline constexpr size_t addrLen = 16;
// Extension headers the walk to the transport header steps over (RFC 8200 4.1).
inline constexpr uint8_t hopByHop = 0;
inline constexpr uint8_t routing = 43;
inline constexpr uint8_t fragment = 44;
inline constexpr uint8_t destOptions = 60;
// The authentication header (RFC 4302 2.2): its length field counts 4-byte units less 2.
inline constexpr uint8_t authentication = 51;
inline constexpr size_t fragmentHeaderLen = 8;
inline constexpr uint16_t fragmentOffsetMask = 0xFFF8;  // in the fragment header's bytes 2-3
}  // namespace ipv6Field

// The IPv6 minimum link MTU, which bounds every ICMPv6 error message (RFC 4443 2.4 (c)).
inline constexpr size_t ipv6MinMTU = 1280;

// Byte offsets of the TCP header's fields (RFC 9293), from the segment's start.
namespace tcpField {
inline constexpr size_t srcPort = 0;
inline constexpr size_t dstPort = 2;
inline constexpr size_t seq = 4;
inline constexpr size_t ack = 8;
inline constexpr size_t dataOffset = 12;  // header length in words (high 4 bits)
inline constexpr size_t flags = 13;
inline constexpr size_t window = 14;
inline constexpr size_t checksum = 16;
inline constexpr size_t urgent = 18;
inline constexpr size_t minHeaderLen = 20;
// Options: end of list, no-operation, maximum segment size (kind, length 4, 16-bit value).
inline constexpr uint8_t optEnd = 0;
inline constexpr uint8_t optNop = 1;
inline constexpr uint8_t optMSS = 2;
inline constexpr uint8_t optMSSLen = 4;
}  // namespace tcpField

// Byte offsets of the UDP header's fields (RFC 768).
namespace udpField {
inline constexpr size_t srcPort = 0;
inline constexpr size_t dstPort = 2;
inline constexpr size_t length = 4;
inline constexpr size_t checksum = 6;
inline constexpr size_t headerLen = 8;
}  // namespace udpField

// View of one TCP segment (header and payload). Passed by value; the bytes stay the caller's.
class tcpSegment {
  public:
    // Accepts at least a 20-byte header whose data offset lies within the bytes.
    static std::optional<tcpSegment> parse(std::span<uint8_t> seg);

    std::span<uint8_t> bytes() const { return b_; }
    uint16_t srcPort() const { return getBE16(b_.data() + tcpField::srcPort); }
    uint16_t dstPort() const { return getBE16(b_.data() + tcpField::dstPort); }
    uint32_t seq() const { return getBE32(b_.data() + tcpField::seq); }
    uint32_t ack() const { return getBE32(b_.data() + tcpField::ack); }
    uint8_t flags() const { return b_[tcpField::flags]; }
    size_t headerLen() const { return headerLen_; }
    // Field writes for a segment being built: the checksum is left to its packet's recompute.
    void setSeq(uint32_t seq) { putBE32(b_.data() + tcpField::seq, seq); }
    void setFlags(uint8_t flags) { b_[tcpField::flags] = flags; }
    std::span<uint8_t> options() const {
        return b_.subspan(tcpField::minHeaderLen, headerLen_ - tcpField::minHeaderLen);
    }
    std::span<uint8_t> payload() const { return b_.subspan(headerLen_); }

  private:
    tcpSegment(std::span<uint8_t> b, size_t headerLen) : b_(b), headerLen_(headerLen) {}

    std::span<uint8_t> b_;
    size_t headerLen_;
};

// View of one UDP datagram (header and payload). Passed by value; the bytes stay the caller's.
class udpDatagram {
  public:
    // Accepts at least the 8-byte header; the length field is not checked here (see payload).
    static std::optional<udpDatagram> parse(std::span<uint8_t> d);

    std::span<uint8_t> bytes() const { return b_; }
    uint16_t srcPort() const { return getBE16(b_.data() + udpField::srcPort); }
    uint16_t dstPort() const { return getBE16(b_.data() + udpField::dstPort); }
    uint16_t length() const { return getBE16(b_.data() + udpField::length); }
    // The payload as the length field bounds it; nothing when that field says less than the
    // header or more than the bytes hold.
    std::optional<std::span<uint8_t>> payload() const;

  private:
    explicit udpDatagram(std::span<uint8_t> b) : b_(b) {}

    std::span<uint8_t> b_;
};

// View of one IPv4 TCP or UDP packet that is not a fragment. Passed by value; the bytes stay the
// caller's. The transport part (l4) runs from the end of the IPv4 header to the end of the buffer;
// the total-length field does not bound it (l4ByLength is the part that field declares).
class ipv4Header {
  public:
    // Whether the IPv4 header checksum and the TCP or UDP checksum are known to be right for the
    // bytes as they stand (parseIPv4 knows nothing: both false). Every rewrite leaves both right
    // and sets them. A transport checksum known to be right is still recomputed in full when the
    // buffer is not exactly the total length long, and for a UDP checksum of zero ("none").
    bool ipSumValid = false;
    bool l4SumValid = false;

    static constexpr family ipFamily() { return family::v4; }
    // The whole packet, shared with the caller.
    std::span<uint8_t> bytes() const { return pkt_; }
    // IPv4 header length in bytes, at least 20.
    size_t headerLen() const { return ihl_; }
    // protoTCP or protoUDP.
    uint8_t proto() const { return proto_; }

    IPAddr srcIP() const { return IPAddr::v4(pkt_.data() + ipv4Field::srcAddr); }
    IPAddr dstIP() const { return IPAddr::v4(pkt_.data() + ipv4Field::dstAddr); }
    // The same addresses as numbers, first octet most significant.
    uint32_t srcU32() const { return getBE32(pkt_.data() + ipv4Field::srcAddr); }
    uint32_t dstU32() const { return getBE32(pkt_.data() + ipv4Field::dstAddr); }

    std::span<uint8_t> l4() const { return pkt_.subspan(ihl_); }
    // The transport part as the total-length field bounds it; nothing when that field is shorter
    // than the IPv4 header or longer than the buffer.
    std::optional<std::span<uint8_t>> l4ByLength() const;
    // The transport part (l4) as a TCP segment or UDP datagram; nothing for the other protocol
    // or when it is too short for its header.
    std::optional<tcpSegment> tcp() const;
    std::optional<udpDatagram> udp() const;

    // The ports, the first and second 16-bit field of l4 for both protocols; 0 when l4 holds
    // fewer than 4 bytes.
    uint16_t srcPort() const { return portAt(0); }
    uint16_t dstPort() const { return portAt(2); }
    uint16_t totalLength() const { return getBE16(pkt_.data() + ipv4Field::totalLength); }
    uint16_t ident() const { return getBE16(pkt_.data() + ipv4Field::ident); }
    // The don't-fragment flag.
    bool dontFragment() const {
        return (getBE16(pkt_.data() + ipv4Field::fragment) & ipv4Field::dontFragment) != 0;
    }
    // TCP with its flags byte present and SYN set (a SYN-ACK counts too).
    bool isTCPSyn() const {
        return proto_ == protoTCP && pkt_.size() > ihl_ + tcpField::flags &&
               (pkt_[ihl_ + tcpField::flags] & tcpSYN) != 0;
    }

    // Copies the packet into buf and returns the same view over the copy (checksums not known).
    ipv4Header copyInto(std::vector<uint8_t>& buf) const;

    // Write the IPv4 form of ip (4-byte or IPv4-mapped) into the address field and bring the
    // checksums up to date. An address without an IPv4 form leaves the field as it is; the
    // checksums are still brought up to date.
    void setSrcIP(const IPAddr& ip);
    void setDstIP(const IPAddr& ip);
    // Both addresses at once, with one checksum update.
    void setAddrs(const IPAddr& src, const IPAddr& dst);

    // Full recomputation of the IPv4 header checksum and the TCP or UDP checksum.
    void recompute();

    // Field writes for a packet being built (a segment of a longer one): both checksums are left
    // stale, and known not to be right, until recompute().
    void setTotalLength(uint16_t len);
    void setIdent(uint16_t id);

    // Lowers every MSS option of a TCP SYN (or SYN-ACK) segment above maxMSS to maxMSS and
    // brings the checksums up to date when something changed. Returns whether the packet changed.
    bool clampMSS(uint16_t maxMSS);

  private:
    friend std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt);
    ipv4Header(std::span<uint8_t> pkt, size_t ihl, uint8_t proto)
        : pkt_(pkt), ihl_(ihl), proto_(proto) {}

    uint16_t portAt(size_t off) const {
        return pkt_.size() < ihl_ + 4 ? 0 : getBE16(pkt_.data() + ihl_ + off);
    }
    void putAddrs(const IPAddr* src, const IPAddr* dst);
    // Brings the checksums up to date after a change that moved the one's complement sum of the
    // IPv4 header by ipDelta and that of the transport checksum's data (pseudo-header included)
    // by l4Delta, both folded to 16 bits.
    void update(uint32_t ipDelta, uint32_t l4Delta);
    void recomputeIP();
    void recomputeL4();

    std::span<uint8_t> pkt_;
    size_t ihl_;
    uint8_t proto_;
};

// View of one IPv6 packet as a capture hands it over: the fixed header, the extension headers
// stepped over, and the transport part when one is reachable. Passed by value; the bytes stay
// the caller's. The packet runs to the end of the fixed header plus the payload length when the
// buffer holds that much and the field is not 0 (a jumbogram or a super-packet of segmentation
// offload), to the end of the buffer otherwise.
class ipv6Packet {
  public:
    std::span<uint8_t> bytes() const { return pkt_; }
    IPAddr srcIP() const;
    IPAddr dstIP() const;
    uint16_t payloadLength() const { return getBE16(pkt_.data() + ipv6Field::payloadLength); }
    // The fixed header and the extension headers stepped over: where the transport part starts
    // (when hasL4).
    size_t headerLen() const { return l4Off_; }
    // The upper-layer protocol: the next header after the last extension header stepped over
    // (protoTCP, protoUDP, protoICMPv6 or any other number).
    uint8_t proto() const { return proto_; }
    // Whether the transport header is in this packet: false for a fragment other than the first
    // and for extension headers that run past the bytes.
    bool hasL4() const { return l4Off_ <= pkt_.size(); }
    // The transport part (empty without one).
    std::span<uint8_t> l4() const { return hasL4() ? pkt_.subspan(l4Off_) : std::span<uint8_t>(); }
    // The ports of a TCP or UDP packet; 0 for other protocols or fewer than 4 transport bytes.
    uint16_t srcPort() const { return portAt(0); }
    uint16_t dstPort() const { return portAt(2); }
    // The transport part as a TCP segment; nothing for another protocol or a short header.
    std::optional<tcpSegment> tcp() const;

    // Writes the payload length field (the bytes the view covers stay as they are).
    void setPayloadLength(uint16_t len) { putBE16(pkt_.data() + ipv6Field::payloadLength, len); }
    // Full recomputation of the TCP checksum over the segment (to the end of the view) and the
    // IPv6 pseudo-header; nothing when the transport part is not a TCP segment.
    void recomputeTCP();

  private:
    friend std::optional<ipv6Packet> parseIPv6(std::span<uint8_t> pkt);
    ipv6Packet(std::span<uint8_t> pkt, size_t l4Off, uint8_t proto)
        : pkt_(pkt), l4Off_(l4Off), proto_(proto) {}
    uint16_t portAt(size_t off) const;

    std::span<uint8_t> pkt_;
    size_t l4Off_;  // past the end of pkt_ when there is no transport header
    uint8_t proto_;
};

// View of one IPv6 TCP or UDP packet whose transport header follows the fixed header (no
// extension headers): the family's counterpart of ipv4Header, with the same accessors and rewrites,
// so a step written for both takes the family from its view. Passed by value; the bytes stay the
// caller's. The transport part (l4) runs from the end of the fixed header to the end of the
// buffer. IPv6 has no header checksum: a rewrite brings the transport checksum up to date, updated
// for the changed words when l4SumValid says it is right and the buffer is the fixed header plus
// the payload length long, recomputed in full otherwise (a UDP checksum of zero, which IPv6 does
// not allow, is recomputed too).
class ipv6Header {
  public:
    bool l4SumValid = false;

    static constexpr family ipFamily() { return family::v6; }
    std::span<uint8_t> bytes() const { return pkt_; }
    size_t headerLen() const { return ipv6Field::headerLen; }
    uint8_t proto() const { return proto_; }
    IPAddr srcIP() const;
    IPAddr dstIP() const;
    uint16_t payloadLength() const { return getBE16(pkt_.data() + ipv6Field::payloadLength); }
    std::span<uint8_t> l4() const { return pkt_.subspan(ipv6Field::headerLen); }
    std::optional<tcpSegment> tcp() const;
    std::optional<udpDatagram> udp() const;
    uint16_t srcPort() const { return portAt(0); }
    uint16_t dstPort() const { return portAt(2); }
    bool isTCPSyn() const {
        return proto_ == protoTCP && pkt_.size() > ipv6Field::headerLen + tcpField::flags &&
               (pkt_[ipv6Field::headerLen + tcpField::flags] & tcpSYN) != 0;
    }

    // Copies the packet into buf and returns the same view over the copy (checksum not known).
    ipv6Header copyInto(std::vector<uint8_t>& buf) const;

    // Write ip (a 16-byte address; any other leaves the field as it is) into the address field
    // and bring the transport checksum up to date.
    void setSrcIP(const IPAddr& ip);
    void setDstIP(const IPAddr& ip);
    void setAddrs(const IPAddr& src, const IPAddr& dst);
    // Full recomputation of the TCP or UDP checksum.
    void recompute();
    // As ipv4Header::clampMSS.
    bool clampMSS(uint16_t maxMSS);

  private:
    friend std::optional<ipv6Header> parseIPv6Header(std::span<uint8_t> pkt);
    ipv6Header(std::span<uint8_t> pkt, uint8_t proto) : pkt_(pkt), proto_(proto) {}

    uint16_t portAt(size_t off) const {
        return pkt_.size() < ipv6Field::headerLen + 4
                   ? 0
                   : getBE16(pkt_.data() + ipv6Field::headerLen + off);
    }
    void putAddrs(const IPAddr* src, const IPAddr* dst);
    void update(uint32_t l4Delta);

    std::span<uint8_t> pkt_;
    uint8_t proto_;
};

// The checked constructor of ipv6Header: at least the 40-byte fixed header, version 6, next
// header TCP or UDP. The payload length is not checked.
std::optional<ipv6Header> parseIPv6Header(std::span<uint8_t> pkt);

// The checked constructor of ipv6Packet: at least the 40-byte fixed header, version 6. Walks at
// most 8 extension headers (hop-by-hop, routing, destination options, authentication, fragment).
std::optional<ipv6Packet> parseIPv6(std::span<uint8_t> pkt);

// The answer that refuses an outbound IPv6 packet on behalf of its destination, written into
// out; returns its length, 0 when the packet must not be answered. A TCP segment without RST gets
// a RST+ACK (sequence number the segment's acknowledgment when it has ACK set, else 0;
// acknowledgment past everything the segment occupies); anything else an ICMPv6 destination
// unreachable, code 1 "communication with destination administratively prohibited" (RFC 4443
// 3.1), quoting as much of the packet as fits in 1280 bytes. Never answered: a TCP RST, an ICMPv6
// error message (or ICMPv6 whose type cannot be read), a packet from the unspecified address or a
// multicast address, a packet to a multicast address. Both go from the packet's destination to its
// source, hop limit 64, checksums computed over the IPv6 pseudo-header.
size_t buildIPv6Refusal(const ipv6Packet& p, std::span<uint8_t, ipv6MinMTU> out);

// The checked constructor of ipv4Header: accepts a buffer of at least 20 bytes holding IPv4 with
// a header length of 20 bytes or more that the buffer holds, not a fragment (neither more
// fragments nor an offset), carrying TCP or UDP. The header checksum and the total length are not
// checked.
std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt);

// The fields of a TCP segment in an IPv4 packet the engine builds itself: no options and no
// payload, identification 0, no fragment flags, urgent pointer 0.
struct tcpPacketRepr {
    static constexpr size_t length = ipv4Field::minHeaderLen + tcpField::minHeaderLen;

    std::array<uint8_t, 4> src{};
    std::array<uint8_t, 4> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint8_t ttl = 64;

    // Writes the packet over out, checksums computed, and returns its view (checksums right).
    ipv4Header emit(std::span<uint8_t, length> out) const;
};

// A 40-byte TCP RST+ACK segment that answers the segment in h as if its peer had reset the
// connection; nothing when h is not a well-formed TCP segment with ACK set (within the total
// length, which bounds the segment here).
std::optional<std::array<uint8_t, tcpPacketRepr::length>> buildTCPReset(const ipv4Header& h);

// One fragment of an IPv4 TCP or UDP datagram (more fragments set, or an offset), as it comes out
// of the tunnel. Only the first fragment (offset 0) holds the transport header: its ports are
// read when its first 4 bytes are there. Passed by value; the bytes stay the caller's.
struct ipv4FragmentView {
    std::span<uint8_t> pkt;
    size_t ihl = 0;
    uint8_t proto = 0;
    uint32_t id = 0;  // the IPv4 id
    bool first = false;
    uint16_t srcPort = 0;  // first fragment only
    uint16_t dstPort = 0;  // first fragment only
    static constexpr family ipFamily() { return family::v4; }
    uint32_t srcU32() const { return getBE32(pkt.data() + ipv4Field::srcAddr); }
    uint32_t dstU32() const { return getBE32(pkt.data() + ipv4Field::dstAddr); }
    IPAddr srcIP() const { return IPAddr::v4(srcU32()); }
    IPAddr dstIP() const { return IPAddr::v4(dstU32()); }
    // Where the transport header starts in the first fragment.
    size_t l4Off() const { return ihl; }

    // Writes the addresses (src only when given) and brings the IPv4 header checksum up to date
    // and, in the fragment that holds it, the transport checksum, which covers the whole datagram
    // and so is updated for the changed words alone (a UDP checksum of zero stays).
    void setAddrs(const IPAddr* src, const IPAddr& dst);
};
// The checked constructor: IPv4 with a header length the buffer holds, TCP or UDP, a fragment;
// a first fragment also needs its 4 port bytes.
std::optional<ipv4FragmentView> parseIPv4Fragment(std::span<uint8_t> pkt);

// One fragment of an IPv6 TCP or UDP datagram (a fragment header right after the fixed header),
// as it comes out of the tunnel: the IPv6 counterpart of ipv4FragmentView.
struct ipv6FragmentView {
    std::span<uint8_t> pkt;
    uint8_t proto = 0;
    uint32_t id = 0;  // the fragment header's identification
    bool first = false;
    uint16_t srcPort = 0;  // first fragment only
    uint16_t dstPort = 0;  // first fragment only
    static constexpr family ipFamily() { return family::v6; }
    IPAddr srcIP() const;
    IPAddr dstIP() const;
    size_t l4Off() const { return ipv6Field::headerLen + ipv6Field::fragmentHeaderLen; }

    // Writes the addresses (src only when given) and, in the first fragment, updates the
    // transport checksum, which covers the whole datagram, for the changed words alone.
    void setAddrs(const IPAddr* src, const IPAddr& dst);
};
// The checked constructor: IPv6 whose next header is a fragment header held by the buffer,
// carrying TCP or UDP; a first fragment also needs its 4 port bytes.
std::optional<ipv6FragmentView> parseIPv6Fragment(std::span<uint8_t> pkt);

// ICMP "destination unreachable: fragmentation needed and don't-fragment set" (RFC 792,
// RFC 1191) answering the datagram in h, which does not fit mtu: from h's destination to its
// source, carrying the next-hop MTU, h's IPv4 header and the first 8 bytes after it. Returns its
// length within out.
inline constexpr size_t fragNeededMaxLength = 20 + 8 + 60 + 8;
size_t buildFragNeeded(const ipv4Header& h, uint16_t mtu,
                       std::span<uint8_t, fragNeededMaxLength> out);

// A 4-byte IPv4 address as a number, first octet most significant.
inline uint32_t ip4u32(const uint8_t a[4]) {
    return getBE32(a);
}
// The IPv4 form of a as a number; 0 when a has no IPv4 form.
uint32_t ip4u32(const IPAddr& a);

// "TCP", "UDP" or "?".
const char* protoName(uint8_t p);

}  // namespace quellmark
