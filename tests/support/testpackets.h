// Builders and readers of raw IPv4 packets for tests, with their own checksum code, so that what
// the engine writes is checked against an independent computation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ipaddr.h"

namespace quellmark::testing {

// The fields of a packet to build. The defaults make a TCP ACK from a local program to a web
// server; src and dst both IPv6 (not IPv4-mapped) give an IPv6 packet (no IPv4 options then).
struct PacketFields {
    uint8_t proto = 6;
    std::vector<uint8_t> ipOptions;  // a multiple of 4 bytes
    IPAddr src = IPAddr::v4(192, 168, 1, 20);
    IPAddr dst = IPAddr::v4(93, 184, 216, 34);
    uint16_t srcPort = 50123;
    uint16_t dstPort = 443;
    uint32_t seq = 1000;
    uint32_t ack = 5000;
    uint8_t tcpFlags = 0x10;  // ACK
    uint16_t window = 65535;
    std::optional<uint16_t> mss;      // a TCP MSS option, in front of tcpOptions
    std::vector<uint8_t> tcpOptions;  // with mss, a multiple of 4 bytes
    std::vector<uint8_t> payload;
    uint16_t fragment = 0x4000;  // flags and fragment offset (bytes 6-7): don't fragment
    uint16_t id = 0x1234;
};

// A packet with valid IPv4 and TCP/UDP checksums, computed with the reference sum below.
std::vector<uint8_t> buildPacket(const PacketFields& s);
// n payload bytes that follow a pattern (byte i is first + i * step), so that no two words of
// the payload are alike.
std::vector<uint8_t> filler(size_t n, uint8_t first = 3, uint8_t step = 7);
// A datagram or segment of the engine's tests: no don't-fragment flag, and for TCP
// sequence 1000 and acknowledgment 5000.
std::vector<uint8_t> udpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               std::vector<uint8_t> payload = {});
std::vector<uint8_t> tcpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               uint8_t flags, std::optional<uint16_t> mss = std::nullopt,
                               std::vector<uint8_t> payload = {});

// The tests' reference checksum code, written independently of the engine's: bytes are paired
// one at a time, most significant first (an odd last byte padded with zero), and carries are
// folded after every addition. refSum is the folded sum of data added to sum, not inverted.
uint16_t refSum(std::span<const uint8_t> data, uint32_t sum = 0);
// The pseudo-header sum (both addresses, protocol, length) of an IPv4 or IPv6 packet.
uint32_t refPseudoSum(std::span<const uint8_t> pkt, uint8_t proto, size_t length);
// IPv4: whether the header's words, checksum included, sum to 0xFFFF.
bool ipHeaderValid(std::span<const uint8_t> pkt);
// Whether the transport checksum over everything after the IP header (to the end of the buffer,
// the total length notwithstanding) is right; IPv4 or IPv6, protocol as the header says.
bool l4ChecksumValid(std::span<const uint8_t> pkt);
// Writes both checksums of an IPv4 packet, the transport one over the whole buffer.
void setRefChecksums(std::vector<uint8_t>& pkt);
// True when the IPv4 header checksum and the TCP or UDP checksum (over the total length; a UDP
// checksum of zero is "none") are both correct; for IPv6, the TCP or UDP checksum over the payload
// length (where zero is wrong).
bool checksumsValid(std::span<const uint8_t> pkt);

// Addresses of an IPv4 or IPv6 packet; ports and the fields after them of an IPv4 packet or an
// IPv6 one without extension headers.
IPAddr pktSrc(std::span<const uint8_t> pkt);
IPAddr pktDst(std::span<const uint8_t> pkt);
uint16_t pktSrcPort(std::span<const uint8_t> pkt);
uint16_t pktDstPort(std::span<const uint8_t> pkt);
uint8_t pktProto(std::span<const uint8_t> pkt);
uint8_t pktTCPFlags(std::span<const uint8_t> pkt);
uint32_t pktSeq(std::span<const uint8_t> pkt);
uint32_t pktAck(std::span<const uint8_t> pkt);
// The value of the first TCP MSS option, if any.
std::optional<uint16_t> pktMSS(std::span<const uint8_t> pkt);
// The UDP payload (bounded by the UDP length field).
std::vector<uint8_t> udpPayload(std::span<const uint8_t> pkt);

// Big-endian 16-bit fields of a packet the tests build or inspect.
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline IPAddr ip(const char* s) {
    return *parseAddr(s);
}

// DNS messages in wire format (names written in full, no compression).
struct DnsRR {
    std::string name;
    uint16_t type = 1;
    uint32_t ttl = 300;
    std::vector<uint8_t> rdata;
};
DnsRR aRecord(const std::string& name, IPAddr addr, uint32_t ttl = 300);
DnsRR cnameRecord(const std::string& name, const std::string& target, uint32_t ttl = 300);
std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& qname, uint16_t qtype);
std::vector<uint8_t> dnsAnswer(uint16_t id, const std::string& qname, uint16_t qtype,
                               const std::vector<DnsRR>& answers, uint8_t rcode = 0);
uint16_t dnsID(std::span<const uint8_t> msg);
// ANCOUNT, NSCOUNT and ARCOUNT.
std::array<uint16_t, 3> dnsRecordCounts(std::span<const uint8_t> msg);
// The first question's name (dotted, no final dot) and type.
std::pair<std::string, uint16_t> dnsQuestion(std::span<const uint8_t> msg);

// An IPv6 UDP packet; with hopByHop, the UDP header follows a hop-by-hop extension header.
std::vector<uint8_t> udp6Packet(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                                std::vector<uint8_t> payload, bool hopByHop = false);

}  // namespace quellmark::testing
