// TCP segmentation and coalescing for a TUN device with offloads (virtio-net header in front of
// every packet). No I/O: bytes in, bytes out.
//
// Reading: the kernel may hand over a TCP super-packet (up to 64 KiB, one TCP/IP header, segment
// size in the header's gsoSize) and packets whose transport checksum is left to us
// (flagNeedsCsum). offloadSegments/offloadSegment turn one such packet into ordinary IP packets,
// cutting a super-packet with the shared TCP segmentation (wire/segment.h).
//
// Writing: coalesceRun finds a run of consecutive TCP segments of one flow that the kernel can
// take as one super-packet; coalesceHead rewrites the run's first packet into the head of that
// super-packet (its payload then followed by the payloads of the others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quellmark {

// struct virtio_net_hdr, in host byte order (the TUN device's default).
struct VnetHdr {
    static constexpr size_t size = 10;
    static constexpr uint8_t flagNeedsCsum = 1;
    static constexpr uint8_t gsoNone = 0;
    static constexpr uint8_t gsoTcpV4 = 1;
    static constexpr uint8_t gsoTcpV6 = 4;
    static constexpr uint8_t gsoEcn = 0x80;

    uint8_t flags = 0;
    uint8_t gsoType = gsoNone;
    uint16_t hdrLen = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;

    static VnetHdr decode(const uint8_t* p);
    void encode(uint8_t* p) const;
};

// How many packets the packet read with header h becomes; 0 when it is malformed (dropped).
size_t offloadSegments(const VnetHdr& h, std::span<const uint8_t> pkt);
// Writes packet i (< offloadSegments) into dst and returns its length; 0 when dst is too small.
size_t offloadSegment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t i,
                      std::span<uint8_t> dst);

// Most packets and bytes one coalesced super-packet holds.
constexpr size_t kMaxCoalesced = 64;
constexpr size_t kMaxCoalescedBytes = 65535;

// How many packets from the front of pkts form one super-packet: TCP over IPv4 (no options, not
// fragmented) or IPv6 (no extension headers), one flow, valid checksums, equal IP fields,
// acknowledgment, window and TCP options, consecutive sequence numbers, only ACK (PSH ends the
// run), payloads of the first one's size (a shorter one ends the run). 1 when pkts[0] cannot
// start a run, 0 when pkts is empty.
size_t coalesceRun(std::span<const std::span<uint8_t>> pkts);

// Makes pkts[0] the head of the super-packet of all of pkts (a coalesceRun of two or more):
// lengths and IPv4 header checksum of the whole, PSH when the last one has it, the TCP checksum
// field set to the pseudo-header sum; returns the header to write in front of it. The others'
// payloads start hdrLen bytes into each.
VnetHdr coalesceHead(std::span<const std::span<uint8_t>> pkts);

}  // namespace quellmark
