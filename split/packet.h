// IPv4 packet view and in-place rewriting.
//
// ipv4Header is a light, non-owning view of one raw IPv4 TCP or UDP packet held in a caller's
// buffer. The rewriting operations change that buffer in place and bring the IPv4 header checksum
// and the TCP or UDP checksum up to date: a checksum the view knows to be right is updated for the
// changed words alone (RFC 1624), so an error in it would stay; any other is recomputed in full.
// Both ways write the same bytes for a right checksum. Nothing here allocates or keeps state;
// buildTCPReset returns its 40-byte segment by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ipaddr.h"

namespace quellmark {

// TCP flag bits (byte 13 of the TCP header).
inline constexpr uint8_t tcpFIN = 0x01;
inline constexpr uint8_t tcpSYN = 0x02;
inline constexpr uint8_t tcpRST = 0x04;
inline constexpr uint8_t tcpACK = 0x10;

// IP protocol numbers.
inline constexpr uint8_t protoTCP = 6;
inline constexpr uint8_t protoUDP = 17;

// View of one parsed IPv4 TCP or UDP packet. Passed by value; the bytes stay the caller's.
// The transport part (l4) runs from byte ihl to the end of the buffer; the total-length field does
// not bound it.
struct ipv4Header {
    std::span<uint8_t> pkt;  // the whole packet, shared with the caller
    int ihl = 0;             // IPv4 header length in bytes, at least 20
    uint8_t proto = 0;       // protoTCP or protoUDP after a successful parse
    // Whether the IPv4 header checksum and the TCP or UDP checksum are known to be right for the
    // bytes as they stand (parseIPv4 knows nothing: both false). Every rewrite leaves both right
    // and sets them. A transport checksum known to be right is still recomputed in full when the
    // buffer is not exactly the total length long, and for a UDP checksum of zero ("none").
    bool ipSumValid = false;
    bool l4SumValid = false;

    // Source and destination address (bytes 12-15 and 16-19).
    IPAddr srcIP() const { return IPAddr::v4(pkt.data() + 12); }
    IPAddr dstIP() const { return IPAddr::v4(pkt.data() + 16); }
    // The same addresses as numbers, first octet most significant.
    uint32_t srcU32() const;
    uint32_t dstU32() const;

    std::span<uint8_t> l4() const { return pkt.subspan(static_cast<size_t>(ihl)); }
    // First and second 16-bit field of l4; 0 when l4 holds fewer than 4 bytes.
    uint16_t srcPort() const;
    uint16_t dstPort() const;
    // TCP with at least 14 transport bytes and SYN set (a SYN-ACK counts too).
    bool isTCPSyn() const;

    // Write the IPv4 form of ip (4-byte or IPv4-mapped) into the address field and bring the
    // checksums up to date. An address without an IPv4 form leaves the field as it is; the
    // checksums are still brought up to date.
    void setSrcIP(const IPAddr& ip);
    void setDstIP(const IPAddr& ip);
    // Both addresses at once, with one checksum update.
    void setAddrs(const IPAddr& src, const IPAddr& dst);

    // Full recomputation of the IPv4 header checksum and the TCP or UDP checksum.
    void recompute();

    // Lowers every MSS option of a TCP SYN (or SYN-ACK) segment above maxMSS to maxMSS and
    // brings the checksums up to date when something changed. Returns whether the packet changed.
    bool clampMSS(uint16_t maxMSS);

  private:
    void putAddrs(const IPAddr* src, const IPAddr* dst);
    // Brings the checksums up to date after a change that moved the one's complement sum of the
    // IPv4 header by ipDelta and that of the transport checksum's data (pseudo-header included)
    // by l4Delta, both folded to 16 bits.
    void update(uint32_t ipDelta, uint32_t l4Delta);
    void recomputeIP();
    void recomputeL4();
};

// Accepts an IPv4 packet that is not a fragment and carries TCP or UDP.
std::optional<ipv4Header> parseIPv4(std::span<uint8_t> pkt);

// A 40-byte TCP RST+ACK segment that answers the segment in h as if its peer had reset the
// connection; nothing when h is not a well-formed TCP segment with ACK set.
std::optional<std::array<uint8_t, 40>> buildTCPReset(const ipv4Header& h);

// True for destinations that never go through the tunnel: 0/8, 10/8, 127/8, 100.64/10,
// 169.254/16, 172.16/12, 192.168/16, 224.0.0.0 and above, and every address without an IPv4 form.
bool isBypassDestination(const IPAddr& ip);
// The same for an IPv4 address as a number, first octet most significant.
bool isBypassDestination(uint32_t ip4);

// A 4-byte IPv4 address as a number, first octet most significant.
inline uint32_t ip4u32(const uint8_t a[4]) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}
// The IPv4 form of a as a number; 0 when a has no IPv4 form.
uint32_t ip4u32(const IPAddr& a);

// "TCP", "UDP" or "?".
const char* protoName(uint8_t p);

// The Internet checksum (RFC 1071) of data, starting from the unfolded sum `initial` of
// big-endian 16-bit words; an odd last byte counts as its value times 256.
uint16_t checksum(std::span<const uint8_t> data, uint32_t initial);
// Unfolded sum of the TCP/UDP pseudo-header: both addresses as 16-bit words, protocol, length.
uint32_t pseudoHeaderSum(const uint8_t src[4], const uint8_t dst[4], uint8_t proto,
                         uint32_t length);

}  // namespace quellmark
