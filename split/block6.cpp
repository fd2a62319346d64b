#include "split/block6.h"

#include <array>
#include <vector>

#include "base/console.h"
#include "base/format.h"

namespace quellmark {

namespace {

constexpr size_t block6BufSize = 65575;  // the driver's largest packet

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
        ctx.stat.v6Direct.fetch_add(1, std::memory_order_relaxed);
        DivertAddress a = addr;
        a.settled = owned && proto == protoTCP;
        (void)handle->send(pkt, a);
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

void ipv6Refusal::refuse(const ipv6Packet& p, const DivertAddress& captured) {
    std::array<uint8_t, ipv6MinMTU> reply;
    const size_t n = buildIPv6Refusal(p, reply);
    if (n == 0) return;  // a packet that must not be answered (a reset): dropped
    DivertAddress addr = inboundRecord(captured.ifIdx, captured.subIfIdx);
    addr.ipv6 = true;
    ctx.inject(std::span<const uint8_t>(reply.data(), n), addr);
}

}  // namespace quellmark
