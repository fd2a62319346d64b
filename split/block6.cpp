// The split engine's IPv6 block (BlockIPv6): tunnelled programs' IPv6 refused at once, everyone
// else's sent on.
#include <array>
#include <unordered_set>

#include "base/console.h"
#include "split/splittunnel.h"

namespace quellmark {

namespace {

constexpr size_t block6BufSize = 65575;  // the driver's largest packet

}  // namespace

void splitTunnel::block6Loop() {
    std::vector<uint8_t> buf(block6BufSize);
    DivertAddress addr;
    std::unordered_set<uint32_t> seenRefused;  // protocol and local port, for the debug lines
    int failures = 0;
    while (!stopping.load(std::memory_order_acquire)) {
        auto r = block6Handle->recv(std::span<uint8_t>(buf), addr);
        if (!r.ok()) {
            if (!afterReceiveError(failures)) return;
            continue;
        }
        failures = 0;
        std::span<uint8_t> pkt(buf.data(), *r);
        std::optional<ipv6Packet> p = parseIPv6(pkt);
        const uint8_t proto = p ? p->proto() : 0;
        if (!p || (proto != protoTCP && proto != protoUDP) || p->srcPort() == 0) {
            // Nothing to tell its owner by (the filter selects TCP and UDP, so this is a packet
            // the capture cut short): it goes on as if never captured, as on the IPv4 path.
            stat.v6Direct.fetch_add(1, std::memory_order_relaxed);
            (void)block6Handle->send(pkt, addr);
            continue;
        }
        bool owned = false;
        const bool tunnel = classify(proto, p->srcPort(), owned, true);
        if (!tunnel || isDisallowedIP(p->dstIP())) {
            // Not the tunnel's, or kept direct for its destination: sent on, and a TCP
            // connection of a known owner for good (its later packets need not come back).
            stat.v6Direct.fetch_add(1, std::memory_order_relaxed);
            DivertAddress a = addr;
            a.settled = owned && proto == protoTCP;
            (void)block6Handle->send(pkt, a);
            continue;
        }
        refuseIPv6(*p, addr);
        splitStats::bump(stat.v6Refused);
        if (!debugEnabled) continue;
        if (seenRefused.size() > debugSetLimit) seenRefused.clear();
        if (seenRefused.insert((uint32_t{proto} << 16) | p->srcPort()).second) {
            dbgf(
                "BLOCK6 %s [%s]:%d from local port %d refused: IPv6 of a tunnelled program is "
                "blocked (BlockIPv6)",
                protoName(proto), p->dstIP().str().c_str(), p->dstPort(), p->srcPort());
        }
    }
}

void splitTunnel::refuseIPv6(const ipv6Packet& p, const DivertAddress& captured) {
    std::array<uint8_t, ipv6MinMTU> reply;
    const size_t n = buildIPv6Refusal(p, reply);
    if (n == 0) return;  // a packet that must not be answered (a reset): dropped
    DivertAddress addr = inboundRecord(captured.ifIdx, captured.subIfIdx);
    addr.ipv6 = true;
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->send(std::span<const uint8_t>(reply.data(), n), addr);
}

}  // namespace quellmark
