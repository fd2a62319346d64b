// Packets larger than a link takes, cut to size. No I/O, no allocation: bytes in, bytes out.
//
// TCP segmentation: a TCP/IP packet (IPv4 or IPv6) carrying more payload than one segment may is
// cut into segments of at most segSize payload bytes. Each segment gets its own IPv4 id (counting
// up from the first), total or payload length, IPv4 header checksum, TCP sequence number and full
// TCP checksum; FIN and PSH stay on the last segment only, CWR on the first only. The TUN device
// with offloads uses it for the kernel's super-packets, the split tunnel for captured ones.
//
// IPv4 fragmentation (RFC 791): a datagram is cut into fragments of at most mtu bytes, each
// payload but the last a multiple of 8 bytes (the same for all), with their own total length,
// offset, more-fragments flag and header checksum. The first has the original header; later ones
// carry only the options whose copy flag is set, padded with end-of-options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quellmark {

// Where the headers of a TCP/IP packet are; total is the IP length (at most the span's size).
struct tcpLayout {
    bool v6 = false;
    size_t tcpOff = 0;  // = IP header length
    size_t tcpLen = 0;
    size_t total = 0;
    size_t headers() const { return tcpOff + tcpLen; }
    size_t payload() const { return total - headers(); }
};

// A TCP/IP packet: IPv4 that is not a fragment, or IPv6 without extension headers, whose IP
// length the bytes hold (bytes past it are not part of the packet) and whose TCP header fits in
// that length.
bool parseTcpLayout(std::span<const uint8_t> p, tcpLayout& t);
// The unfolded pseudo-header sum of a TCP segment of tcpBytes bytes (header and payload).
uint64_t tcpPseudoSum(const uint8_t* ip, bool v6, size_t tcpBytes);
// Writes the IPv4 header checksum of the len-byte header at ip.
void setIPv4HeaderChecksum(uint8_t* ip, size_t len);

// How many segments of at most segSize payload bytes pkt becomes (1 for a packet that needs no
// cut); 0 when pkt is not a TCP/IP packet parseTcpLayout accepts or segSize is 0.
size_t tcpSegmentCount(std::span<const uint8_t> pkt, size_t segSize);
// Writes segment i (< tcpSegmentCount) into dst and returns its length; 0 when dst is too small.
size_t writeTcpSegment(std::span<const uint8_t> pkt, size_t segSize, size_t i,
                       std::span<uint8_t> dst);

// How many fragments of at most mtu bytes the IPv4 datagram pkt becomes (1 when it fits); 0 when
// it is not an IPv4 datagram (header and total length within pkt), when it is a fragment already,
// when don't-fragment is set and it does not fit, or when mtu leaves no room for 8 payload bytes.
size_t ipv4FragmentCount(std::span<const uint8_t> pkt, size_t mtu);
// Writes fragment i (< ipv4FragmentCount) into dst and returns its length; 0 when dst is too
// small.
size_t writeIPv4Fragment(std::span<const uint8_t> pkt, size_t mtu, size_t i,
                         std::span<uint8_t> dst);

// IPv6 fragmentation at the source (RFC 8200 4.5), for a packet without extension headers whose
// payload length the bytes hold: fragments of at most mtu bytes, each the fixed header (payload
// length and next header changed) and a fragment header carrying the original next header, the
// offset, the more-fragments flag and the given identification, then a slice of the payload, a
// multiple of 8 bytes but the last. How many the packet becomes (1 when it fits); 0 when it is not
// such a packet or mtu leaves no room for 8 payload bytes.
size_t ipv6FragmentCount(std::span<const uint8_t> pkt, size_t mtu);
// Writes fragment i (< ipv6FragmentCount, which is 2 or more) into dst and returns its length; 0
// when dst is too small or the packet fits mtu whole.
size_t writeIPv6Fragment(std::span<const uint8_t> pkt, size_t mtu, uint32_t id, size_t i,
                         std::span<uint8_t> dst);

}  // namespace quellmark
