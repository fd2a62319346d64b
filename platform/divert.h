// The packet-diversion contract: capture of outbound packets, their re-injection, injection of
// packets towards local applications, and observation of socket events.
//
// A handle is opened with a filter text (the diversion language: "outbound and ip and (tcp or
// udp) and not loopback", "ip.DstAddr != 203.0.113.5", "udp.DstPort == 53", "true", "false"), a
// layer, a priority and flags. On the network layer a handle without flags takes every matching
// packet out of the stack: the packet goes on only if it is sent back through the handle. On the
// socket layer a handle reports socket events and carries no packet.
//
// Errors from a back-end pass through unchanged: their texts are the driver's own and reach the
// user after the engine's context ("open network handle: <driver text>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"

namespace quellmark {

enum class DivertLayer : uint8_t {
    network = 0,  // IPv4 and IPv6 packets, both directions
    socket = 2,   // socket events (bind, connect, listen, accept, close)
};

// Open flags; they combine.
enum DivertFlag : uint64_t {
    divertFlagNone = 0,
    divertFlagSniff = 0x0001,     // observe a copy; the original is not held back
    divertFlagRecvOnly = 0x0004,  // the handle is never sent on
    divertFlagSendOnly = 0x0008,  // the handle never receives (it captures nothing)
};

// What a received record describes.
enum class DivertEvent : uint8_t {
    networkPacket = 0,
    flowEstablished = 1,
    flowDeleted = 2,
    socketBind = 3,
    socketConnect = 4,
    socketListen = 5,
    socketAccept = 6,
    socketClose = 7,
    // Socket layer: the back-end lost socket events (a close among them, perhaps) before the
    // next one it reports; the record names no socket. No driver event has this value.
    socketEventsLost = 0xFF,
};

// Queue parameters of a capturing handle.
// The most tests (keywords and field comparisons) a filter may compile to; the driver refuses a
// longer filter as invalid.
inline constexpr int divertFilterMaxTests = 256;

enum class DivertParam : uint8_t {
    queueLength = 0,  // packets
    queueTime = 1,    // milliseconds
    queueSize = 2,    // bytes
};

// The address record that comes with every received packet or event and goes with every send.
// A captured packet that goes on unchanged is sent with its record as received. A packet
// injected towards local applications gets the record of inboundRecord below: inbound, not
// loopback, not an impostor, IPv4, its checksums marked valid. The driver recomputes on
// injection every checksum whose flag is clear, so a packet whose checksums the engine has
// written itself says so.
struct DivertAddress {
    DivertEvent event = DivertEvent::networkPacket;
    bool outbound = false;  // sent by this machine (clear: arriving from the network)
    bool loopback = false;
    bool impostor = false;  // injected by a diversion handle earlier
    bool ipv6 = false;
    // Checksums of the packet that are still valid (the stack may leave them to the hardware).
    bool ipChecksum = false;
    bool tcpChecksum = false;
    bool udpChecksum = false;

    // Network layer: the interface the packet was captured on or is injected on.
    uint32_t ifIdx = 0;
    uint32_t subIfIdx = 0;

    // Socket layer: the socket the event is about.
    uint8_t protocol = 0;  // IP protocol number (6 TCP, 17 UDP)
    uint16_t localPort = 0;
    uint32_t processId = 0;

    // The back-end's own mark of a captured packet (a queue's packet id, for instance), kept
    // unchanged when the record is sent back with the packet; 0 in records the engine builds.
    uint64_t tag = 0;

    // Set by the sender of a captured packet that goes on unchanged: every later packet of the
    // packet's connection would go on unchanged too, so the back-end may let them pass without
    // capturing them. A hint only: a back-end without such a path ignores it and keeps
    // capturing. Never set in received records.
    bool settled = false;
};

// The record of a packet the engine injects towards local applications on an interface, with
// every checksum already written by the engine.
inline DivertAddress inboundRecord(uint32_t ifIdx, uint32_t subIfIdx) {
    DivertAddress a;
    a.ifIdx = ifIdx;
    a.subIfIdx = subIfIdx;
    a.ipChecksum = a.tcpChecksum = a.udpChecksum = true;
    return a;
}

class DivertHandle {
  public:
    virtual ~DivertHandle() = default;

    // Blocks until a packet or event arrives; copies it into buf (events carry no bytes) and
    // fills addr. Returns the packet's length. Fails once the handle is shut down or closed, and
    // for a packet larger than buf.
    virtual Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& addr) = 0;
    // Sends one IPv4 or IPv6 packet with its record: outbound records send it on towards the
    // network, inbound ones deliver it to local applications.
    virtual Error send(std::span<const uint8_t> pkt, const DivertAddress& addr) = 0;
    virtual Error setParam(DivertParam param, uint64_t value) = 0;
    // Ends both directions: a blocked recv returns with an error, later sends fail.
    virtual Error shutdown() = 0;
    // Releases the handle; every later call fails. The engine closes a handle only after every
    // task that used it has ended.
    virtual Error close() = 0;
};

class Divert {
  public:
    virtual ~Divert() = default;

    // Opens a handle, or returns the back-end's error as it is.
    virtual Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                                       int16_t priority, uint64_t flags) = 0;
};

}  // namespace quellmark
