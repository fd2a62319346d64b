#include "split/block6.h"

#include <array>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/console.h"
#include "base/format.h"

namespace quellmark {

namespace {

constexpr size_t block6BufSize = 65575;  // the driver's largest packet

// The ICMPv6 echo request (RFC 4443 4.1): type 128, the identifier in bytes 4-5 of its 8-byte
// header.
constexpr uint8_t icmpv6EchoRequest = 128;
constexpr size_t icmpv6EchoIdAt = 4;
constexpr size_t icmpv6EchoHeaderLen = 8;

// The identifier of an echo request; nothing for any other ICMPv6 message, or one cut short.
std::optional<uint16_t> echoRequestId(const ipv6Packet& p) {
    if (p.proto() != protoICMPv6) return std::nullopt;
    std::span<uint8_t> icmp = p.l4();
    if (icmp.size() < icmpv6EchoHeaderLen || icmp[0] != icmpv6EchoRequest) return std::nullopt;
    return getBE16(icmp.data() + icmpv6EchoIdAt);
}

}  // namespace

Error ipv6Refusal::open(Divert& divert) {
    Error err =
        openHandle(divert, "open IPv6 handle", s.v6Filter, DivertLayer::network, divertFlagNone);
    if (!err) tuneQueue(*handle);
    return err;
}

std::string ipv6Refusal::legend() const {
    return "BLOCK6   = a tunnelled program's IPv6 refused at once (BlockIPv6)";
}

std::string ipv6Refusal::statsFields() const {
    return strprintf("  v6refused=%llu  v6direct=%llu", statValue(ctx.stat.v6Refused),
                     statValue(ctx.stat.v6Direct));
}

void ipv6Refusal::run() {
    receiveEach(ctx, block6BufSize,
                [this](std::span<uint8_t> pkt, const DivertAddress& addr) { onPacket(pkt, addr); });
}

void ipv6Refusal::onPacket(std::span<uint8_t> pkt, const DivertAddress& addr) {
    std::optional<ipv6Packet> p = parseIPv6(pkt);
    const uint8_t proto = p ? p->proto() : 0;
    if (proto == protoICMPv6) {
        onICMPv6(pkt, *p, addr);
        return;
    }
    if (!p || (proto != protoTCP && proto != protoUDP) || p->srcPort() == 0) {
        // Nothing to tell its owner by: the filter selects TCP and UDP, so this is a packet cut
        // short or one whose transport header lies beyond the extension headers read. It may be a
        // tunnelled program's, so it is refused (without an answer, which needs that header).
        splitStats::bump(ctx.stat.v6Refused);
        return;
    }
    bool owned = false;
    const bool tunnel = rules.classify(proto, p->srcPort(), owned, true);
    if (!tunnel || s.isDisallowedIP(p->dstIP())) {
        // Not the tunnel's, or kept direct for its destination: sent on, and a TCP connection of
        // a known owner for good (its later packets need not come back).
        sendOn(pkt, addr, owned && proto == protoTCP);
        return;
    }
    refuse(*p, addr);
    splitStats::bump(ctx.stat.v6Refused);
    if (!debugEnabled) return;
    if (seenRefused.size() > debugSetLimit) seenRefused.clear();
    if (seenRefused.insert((uint32_t{proto} << 16) | p->srcPort()).second) {
        dbgf(
            "BLOCK6 %s [%s]:%d from local port %d refused: IPv6 of a tunnelled program is blocked "
            "(BlockIPv6)",
            protoName(proto), p->dstIP().str().c_str(), p->dstPort(), p->srcPort());
    }
}

void ipv6Refusal::onICMPv6(std::span<uint8_t> pkt, const ipv6Packet& p, const DivertAddress& addr) {
    // Only echo requests are the refusal's: every other message (neighbour discovery, router
    // solicitation, multicast listener reports, errors) goes on untouched. A request whose sender
    // cannot be told goes on too: refusing it would take every program's ping away.
    std::optional<uint16_t> id = echoRequestId(p);
    std::optional<bool> tunnel = id ? rules.classifyEcho6(*id) : std::nullopt;
    if (!tunnel || !*tunnel || s.isDisallowedIP(p.dstIP())) {
        sendOn(pkt, addr, false);
        return;
    }
    refuse(p, addr);
    splitStats::bump(ctx.stat.v6Refused);
    if (!debugEnabled) return;
    if (seenRefused.size() > debugSetLimit) seenRefused.clear();
    if (seenRefused.insert((uint32_t{protoICMPv6} << 16) | *id).second) {
        dbgf(
            "BLOCK6 ICMPv6 echo to [%s] with identifier %d refused: IPv6 of a tunnelled program is "
            "blocked (BlockIPv6)",
            p.dstIP().str().c_str(), *id);
    }
}

void ipv6Refusal::sendOn(std::span<uint8_t> pkt, const DivertAddress& captured, bool settled) {
    ctx.stat.v6Direct.fetch_add(1, std::memory_order_relaxed);
    DivertAddress a = captured;
    a.settled = settled;
    (void)handle->send(pkt, a);
}

void ipv6Refusal::refuse(const ipv6Packet& p, const DivertAddress& captured) {
    std::array<uint8_t, ipv6MinMTU> reply;
    const size_t n = buildIPv6Refusal(p, reply);
    if (n == 0) return;  // a packet that must not be answered (a reset): dropped
    DivertAddress addr = inboundRecord(captured.ifIdx, captured.subIfIdx);
    addr.ipv6 = true;
    ctx.inject(std::span<const uint8_t>(reply.data(), n), addr);
}

}  // namespace quellmark
