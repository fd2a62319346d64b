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

struct PacketSpec {
    uint8_t proto = 6;
    IPAddr src;
    uint16_t srcPort = 0;
    IPAddr dst;
    uint16_t dstPort = 0;
    uint8_t tcpFlags = 0x10;  // ACK
    uint32_t seq = 0;
    uint32_t ack = 0;
    std::optional<uint16_t> mss;  // a TCP MSS option
    std::vector<uint8_t> payload;
    uint16_t fragment = 0;  // flags and fragment offset (bytes 6-7)
};

// A packet with valid IPv4 and TCP/UDP checksums.
std::vector<uint8_t> buildPacket(const PacketSpec& s);
std::vector<uint8_t> udpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               std::vector<uint8_t> payload = {});
std::vector<uint8_t> tcpPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               uint8_t flags, std::optional<uint16_t> mss = std::nullopt,
                               std::vector<uint8_t> payload = {});

// True when the IPv4 header checksum and the TCP or UDP checksum are both correct.
bool checksumsValid(std::span<const uint8_t> pkt);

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
