#include "split/outbound.h"

#include <array>

#include "base/console.h"
#include "base/format.h"
#include "split/dstfilter.h"

namespace quellmark {

namespace {

constexpr size_t outboundBufSize = 65575;  // the driver's largest packet

}  // namespace

std::optional<uint16_t> udpDNSID(const ipv4Header& h) {
    std::optional<udpDatagram> u = h.udp();
    if (!u || u->bytes().size() < udpField::headerLen + 2) return std::nullopt;
    return getBE16(u->bytes().data() + udpField::headerLen);
}

outboundPath::outboundPath(const Config& c, const splitSettings& settings, captureContext& x,
                           portRules& r, natTable& n, virtualTun& t)
    : cfg(c), s(settings), ctx(x), rules(r), nat(n), vtun(t) {}

Error outboundPath::open(Divert& divert) {
    // Captured packets are taken out of the stack: one that is not sent on is dropped.
    Error err = openHandle(divert, "open network handle", s.netFilter, DivertLayer::network,
                           divertFlagNone);
    if (!err) tuneQueue(*handle);
    return err;
}

std::string outboundPath::legend() const {
    return cfg.KillSwitch ? "KILL     = a tunnelled packet the tunnel could not take, dropped"
                          : std::string();
}

std::string outboundPath::statsFields() const {
    return cfg.KillSwitch ? strprintf("  killed=%llu", statValue(ctx.stat.killed)) : std::string();
}

void outboundPath::run() {
    receiveEach(ctx, outboundBufSize,
                [this](std::span<uint8_t> pkt, const DivertAddress& addr) { onPacket(pkt, addr); });
}

void outboundPath::onPacket(std::span<uint8_t> pkt, const DivertAddress& addr) {
    std::optional<ipv4Header> parsed = parseIPv4(pkt);
    if (!parsed) {
        reinject(pkt, addr);
        return;
    }
    const ipv4Header& h = *parsed;
    if (!s.unfiltered4.empty() && inRanges(s.unfiltered4, h.dstU32())) {
        // A disallowed address the filter had no room for: the packet and the rest of its
        // connection go on as if never captured.
        reinject(pkt, addr, true);
        return;
    }
    route rt;
    decide(h, addr, rt);
    switch (rt.to) {
        case way::direct:
            direct(pkt, h, addr, rt.owned);
            break;
        case way::local:
            keepLocal(pkt, h, addr, rt);
            break;
        case way::tunnel:
            toTunnel(pkt, h, addr, rt);
            break;
        case way::answered:
            break;  // the policy answered it; the captured packet is dropped
    }
}

void outboundPath::decide(const ipv4Header& h, const DivertAddress& addr, route& rt) {
    // Every DNS query goes to the tunnel's resolver, except the engine's own queries to other
    // servers: those go on directly like the rest of its packets (the endpoint's look-up must
    // not depend on the tunnel). Its queries to the tunnel's resolver (the address refresh) take
    // the tunnel like anyone's.
    const bool dnsPort = h.dstPort() == 53;
    if (dnsPort && h.dstIP() == s.dnsIP) {
        rt.to = way::tunnel;
        rt.dns = true;
        return;
    }
    bool self = false;
    bool tunnel = rules.classify(h.proto(), h.srcPort(), rt.owned, false, &self);
    if (dnsPort && !self) {
        rt.to = way::tunnel;
        rt.dns = true;
        return;
    }
    if (!tunnel && policy != nullptr) {
        switch (policy->decide(h, addr, ctx.clock.now())) {
            case destination::tunnel:
                tunnel = rt.site = true;
                break;
            case destination::answered:
                rt.to = way::answered;
                return;
            case destination::program:
                break;
        }
    }
    const uint32_t dst = h.dstU32();
    if (!tunnel) {
        rt.to = way::direct;
    } else if (isBypassDestination(dst) || s.isDisallowed4(dst)) {
        rt.to = way::local;
    } else {
        rt.to = way::tunnel;
    }
}

void outboundPath::direct(std::span<const uint8_t> pkt, const ipv4Header& h,
                          const DivertAddress& addr, bool owned) {
    ctx.stat.direct.fetch_add(1, std::memory_order_relaxed);
    if (h.proto() == protoUDP) {
        ctx.stat.directUDP.fetch_add(1, std::memory_order_relaxed);
        if (debugEnabled) debugDirectUDP(h);
    }
    // The connection keeps its way for good when its owner is known and it is TCP (a UDP port
    // may pass to another program the moment its socket closes, while the old connection lives
    // on in the kernel) and the destination policy will leave it alone too.
    const bool settled =
        owned && h.proto() == protoTCP && (policy == nullptr || policy->settled(h));
    reinject(pkt, addr, settled);
}

void outboundPath::keepLocal(std::span<const uint8_t> pkt, const ipv4Header& h,
                             const DivertAddress& addr, const route& rt) {
    splitStats::bump(ctx.stat.bypass);
    if (debugEnabled && h.isTCPSyn() && seen.local.insert(h.dstU32()).second) {
        dbgf("LOCAL  %s %s:%d  (kept direct, not through VPN)", protoName(h.proto()),
             h.dstIP().str().c_str(), h.dstPort());
    }
    // The destination keeps a tunnelled program's flow direct for good, unless a site decision
    // took it there.
    reinject(pkt, addr, !rt.site && rt.owned && h.proto() == protoTCP);
}

void outboundPath::toTunnel(std::span<const uint8_t> pkt, const ipv4Header& h,
                            const DivertAddress& addr, const route& rt) {
    const uint8_t proto = h.proto();
    const bool udp = proto == protoUDP;
    // A datagram the tunnel can carry only in fragments, which its sender forbade: it learns the
    // tunnel's MTU instead. (A longer one that may be cut is cut by the virtualTun.)
    if (pkt.size() > s.mtu && udp && h.dontFragment()) {
        answerTooBig(h, addr);
        return;
    }
    // One private copy, rewritten. The copy holds the bytes that were parsed, so its view needs no
    // second parse.
    std::vector<uint8_t> cp = std::move(spareCopy);
    ipv4Header ch = h.copyInto(cp);
    // The record says which checksums the capture left right; the others are recomputed.
    ch.ipSumValid = addr.ipChecksum;
    ch.l4SumValid = udp ? addr.udpChecksum : addr.tcpChecksum;
    if (rt.dns) {
        ch.setAddrs(s.tunIP, s.dnsIP);
    } else {
        ch.setSrcIP(s.tunIP);
    }
    ch.clampMSS(s.mss);
    nat.rememberFlow(proto, h.srcPort(), h.srcU32(), rt.dns ? h.dstU32() : 0, rt.dns, addr.ifIdx,
                     addr.subIfIdx, rt.site, rt.dns ? udpDNSID(h) : std::nullopt,
                     ctx.clock.coarseNow());
    splitStats::bump(ctx.stat.out);
    if (udp) splitStats::bump(ctx.stat.outUDP);
    if (rt.site) splitStats::bump(ctx.stat.siteOut);
    if (debugEnabled) debugTunnel(h, rt);

    // Accepted: spareCopy gets an emptied buffer the device has read, for the next copy.
    if (vtun.queueOutbound(std::move(cp), &spareCopy)) return;
    spareCopy = std::move(cp);
    refused(pkt, h, addr, rt);
}

void outboundPath::refused(std::span<const uint8_t> pkt, const ipv4Header& h,
                           const DivertAddress& addr, const route& rt) {
    // Fail open, except for sites and, with the kill switch, for everything on the tunnel path.
    if (rt.site) return;
    if (!cfg.KillSwitch) {
        reinject(pkt, addr);
        return;
    }
    splitStats::bump(ctx.stat.killed);
    // One line per flow: destination and local port.
    if (debugEnabled && firstTime(seen.killed, flowDst{h.dstU32(), h.srcPort()})) {
        dbgf(
            "KILL   %s %s:%d from local port %d dropped: the tunnel cannot take it and the kill "
            "switch keeps it off the direct path",
            protoName(h.proto()), h.dstIP().str().c_str(), h.dstPort(), h.srcPort());
    }
}

void outboundPath::debugDirectUDP(const ipv4Header& h) {
    if (cfg.Mode() != ModeAllowlist) return;
    if (!firstTime(seen.directUDP, flowDst{h.dstU32(), h.srcPort()})) return;
    std::string name = rules.ownerName(protoUDP, h.srcPort());
    if (name.empty() || !cfg.shouldTunnel(name)) return;
    dbgf("MISROUTE UDP → %s:%d  owner=%s  went DIRECT but SHOULD be tunneled",
         h.dstIP().str().c_str(), h.dstPort(), name.c_str());
}

void outboundPath::debugTunnel(const ipv4Header& h, const route& rt) {
    const uint32_t dst = h.dstU32();
    const uint16_t dport = h.dstPort();
    if (rt.site) {
        if (firstTime(seen.site, flowDst{dst, dport})) {
            dbgf("SITE   %s %s:%d  (website routed through the VPN)", protoName(h.proto()),
                 h.dstIP().str().c_str(), dport);
        }
    } else if (rt.dns) {
        if (!seen.dnsAnnounced) {
            dbgf(
                "DNS    all DNS lookups are now cleaned through the VPN (→ %s), so filtered "
                "sites resolve to their real address",
                s.dnsIP.str().c_str());
            seen.dnsAnnounced = true;
        }
    } else if (h.isTCPSyn()) {
        if (seen.vpn.insert(dst).second) {
            dbgf("VPN    %s %s:%d  (routed through the VPN)", protoName(h.proto()),
                 h.dstIP().str().c_str(), dport);
        }
    } else if (h.proto() == protoUDP) {
        if (firstTime(seen.vpnUDP, flowDst{dst, dport})) {
            dbgf("VPN    UDP %s:%d  (routed through the VPN)", h.dstIP().str().c_str(), dport);
        }
    }
}

void outboundPath::reinject(std::span<const uint8_t> pkt, const DivertAddress& addr, bool settled) {
    if (!settled) {
        (void)handle->send(pkt, addr);
        return;
    }
    DivertAddress a = addr;
    a.settled = true;
    (void)handle->send(pkt, a);
}

void outboundPath::answerTooBig(const ipv4Header& h, const DivertAddress& captured) {
    std::array<uint8_t, fragNeededMaxLength> icmp;
    size_t n = buildFragNeeded(h, s.mtu, icmp);
    DivertAddress addr;
    addr.ifIdx = captured.ifIdx;
    addr.subIfIdx = captured.subIfIdx;
    ctx.inject(std::span<const uint8_t>(icmp.data(), n), addr);
}

}  // namespace quellmark
