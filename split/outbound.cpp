#include "split/outbound.h"

#include <algorithm>
#include <array>

#include "base/console.h"
#include "base/format.h"
#include "split/dstfilter.h"

namespace quellmark {

namespace {

constexpr size_t outboundBufSize = 65575;  // the driver's largest packet

// Which checksums of a copy the capture record says are right; the others are recomputed.
void trustSums(ipv4Header& h, const DivertAddress& addr) {
    h.ipSumValid = addr.ipChecksum;
    h.l4SumValid = h.proto() == protoUDP ? addr.udpChecksum : addr.tcpChecksum;
}

void trustSums(ipv6Header& h, const DivertAddress& addr) {
    h.l4SumValid = h.proto() == protoUDP ? addr.udpChecksum : addr.tcpChecksum;
}

}  // namespace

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
    if (std::optional<ipv4Header> h = parseIPv4(pkt)) {
        onView(pkt, *h, addr);
    } else if (std::optional<ipv6Header> h6 = s.carries6 ? parseIPv6Header(pkt) : std::nullopt) {
        onView(pkt, *h6, addr);
    } else {
        reinject(pkt, addr);
    }
}

bool outboundPath::unfiltered(const ipv4Header& h) const {
    return !s.unfiltered4.empty() && inRanges(s.unfiltered4, h.dstU32());
}

bool outboundPath::unfiltered(const ipv6Header& h) const {
    return !s.disallowed6.empty() && s.isDisallowedIP(h.dstIP());
}

bool outboundPath::localDestination(const ipv4Header& h) const {
    const uint32_t dst = h.dstU32();
    return isBypassDestination(dst) || s.isDisallowed4(dst);
}

void outboundPath::useLocalPrefixes(std::vector<IPPrefix> prefixes) {
    std::lock_guard<std::mutex> lk(local6Mu);
    local6Given = std::move(prefixes);
    local6Gen.fetch_add(1, std::memory_order_release);
}

bool outboundPath::localDestination(const ipv6Header& h) {
    const uint64_t gen = local6Gen.load(std::memory_order_acquire);
    if (gen != local6Seen) {
        std::lock_guard<std::mutex> lk(local6Mu);
        local6 = local6Given;
        local6Seen = local6Gen.load(std::memory_order_relaxed);
    }
    const IPAddr dst = h.dstIP();
    return isBypassDestination6(dst) ||
           std::any_of(local6.begin(), local6.end(),
                       [&dst](const IPPrefix& p) { return p.contains(dst); });
}

template <class View>
void outboundPath::onView(std::span<uint8_t> pkt, const View& h, const DivertAddress& addr) {
    if (unfiltered(h)) {
        // The packet and the rest of its connection go on as if never captured.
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

template <class View>
void outboundPath::decide(const View& h, const DivertAddress& addr, route& rt) {
    // Every DNS query goes to the tunnel's resolver of its family, except the engine's own
    // queries to other servers: those go on directly like the rest of its packets (the endpoint's
    // look-up must not depend on the tunnel). Its queries to the tunnel's resolver (the address
    // refresh) take the tunnel like anyone's.
    constexpr family f = View::ipFamily();
    const bool dnsPort = h.dstPort() == 53;
    if (dnsPort && h.dstIP() == s.resolver(f)) {
        rt.to = way::tunnel;
        rt.dns = true;
        return;
    }
    bool self = false;
    bool tunnel = rules.classify(h.proto(), h.srcPort(), rt.owned, f == family::v6, &self);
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
    if (!tunnel) {
        rt.to = way::direct;
    } else if (localDestination(h)) {
        rt.to = way::local;
    } else {
        rt.to = way::tunnel;
    }
}

template <class View>
void outboundPath::direct(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                          bool owned) {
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

template <class View>
void outboundPath::keepLocal(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                             const route& rt) {
    splitStats::bump(ctx.stat.bypass);
    if (debugEnabled && h.isTCPSyn() && seen.local.insert(dedupKey(h.dstIP())).second) {
        dbgf("LOCAL  %s %s  (kept direct, not through VPN)", protoName(h.proto()),
             h.dstIP().withPort(h.dstPort()).c_str());
    }
    // The destination keeps a tunnelled program's flow direct for good, unless a site decision
    // took it there.
    reinject(pkt, addr, !rt.site && rt.owned && h.proto() == protoTCP);
}

template <class View>
void outboundPath::toTunnel(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                            const route& rt) {
    constexpr family f = View::ipFamily();
    const uint8_t proto = h.proto();
    const bool udp = proto == protoUDP;
    // A datagram the tunnel can carry only in fragments, which its sender forbade: it learns the
    // tunnel's MTU instead. (A longer one that may be cut, and any TCP, is cut by the virtualTun;
    // so is any IPv6 one: only its source may cut it, and on the tunnel's side that is us.)
    if constexpr (f == family::v4) {
        if (pkt.size() > s.mtu && udp && h.dontFragment()) {
            answerTooBig(h, addr);
            return;
        }
    }
    // One private copy, rewritten. The copy holds the bytes that were parsed, so its view needs no
    // second parse.
    std::vector<uint8_t> cp = std::move(spareCopy);
    View ch = h.copyInto(cp);
    trustSums(ch, addr);
    if (rt.dns) {
        ch.setAddrs(s.tunnelIP(f), s.resolver(f));
    } else {
        ch.setSrcIP(s.tunnelIP(f));
    }
    ch.clampMSS(s.maxSegment(f));
    const std::optional<uint16_t> queryID = rt.dns ? udpDNSID(h) : std::nullopt;
    if constexpr (f == family::v4) {
        // The addresses as numbers: the per-packet form, which builds no address values.
        nat.rememberFlow(proto, h.srcPort(), h.srcU32(), rt.dns ? h.dstU32() : 0, rt.dns,
                         addr.ifIdx, addr.subIfIdx, rt.site, queryID, ctx.clock.coarseNow());
    } else {
        nat.rememberFlow(f, proto, h.srcPort(), h.srcIP(), rt.dns ? h.dstIP() : IPAddr(), rt.dns,
                         addr.ifIdx, addr.subIfIdx, rt.site, queryID, ctx.clock.coarseNow());
    }
    splitStats::bump(ctx.stat.out);
    if (udp) splitStats::bump(ctx.stat.outUDP);
    if (rt.site) splitStats::bump(ctx.stat.siteOut);
    if (debugEnabled) debugTunnel(h, rt);

    // Accepted: spareCopy gets an emptied buffer the device has read, for the next copy.
    if (vtun.queueOutbound(std::move(cp), &spareCopy)) return;
    spareCopy = std::move(cp);
    refused(pkt, h, addr, rt);
}

template <class View>
void outboundPath::refused(std::span<const uint8_t> pkt, const View& h, const DivertAddress& addr,
                           const route& rt) {
    // Fail open, except for sites and, with the kill switch, for everything on the tunnel path.
    if (rt.site) return;
    if (!cfg.KillSwitch) {
        reinject(pkt, addr);
        return;
    }
    splitStats::bump(ctx.stat.killed);
    // One line per flow: destination and local port.
    if (debugEnabled && firstTime(seen.killed, flowDst{dedupKey(h.dstIP()), h.srcPort()})) {
        dbgf(
            "KILL   %s %s from local port %d dropped: the tunnel cannot take it and the kill "
            "switch keeps it off the direct path",
            protoName(h.proto()), h.dstIP().withPort(h.dstPort()).c_str(), h.srcPort());
    }
}

template <class View>
void outboundPath::debugDirectUDP(const View& h) {
    if (cfg.Mode() != ModeAllowlist) return;
    if (!firstTime(seen.directUDP, flowDst{dedupKey(h.dstIP()), h.srcPort()})) return;
    std::string name = rules.ownerName(protoUDP, h.srcPort(), View::ipFamily() == family::v6);
    if (name.empty() || !cfg.shouldTunnel(name)) return;
    dbgf("MISROUTE UDP → %s  owner=%s  went DIRECT but SHOULD be tunneled",
         h.dstIP().withPort(h.dstPort()).c_str(), name.c_str());
}

template <class View>
void outboundPath::debugTunnel(const View& h, const route& rt) {
    const uint32_t dst = dedupKey(h.dstIP());
    const uint16_t dport = h.dstPort();
    if (rt.site) {
        if (firstTime(seen.site, flowDst{dst, dport})) {
            dbgf("SITE   %s %s  (website routed through the VPN)", protoName(h.proto()),
                 h.dstIP().withPort(dport).c_str());
        }
    } else if (rt.dns) {
        if (!seen.dnsAnnounced) {
            dbgf(
                "DNS    all DNS lookups are now cleaned through the VPN (→ %s), so filtered "
                "sites resolve to their real address",
                s.resolver(View::ipFamily()).str().c_str());
            seen.dnsAnnounced = true;
        }
    } else if (h.isTCPSyn()) {
        if (seen.vpn.insert(dst).second) {
            dbgf("VPN    %s %s  (routed through the VPN)", protoName(h.proto()),
                 h.dstIP().withPort(dport).c_str());
        }
    } else if (h.proto() == protoUDP) {
        if (firstTime(seen.vpnUDP, flowDst{dst, dport})) {
            dbgf("VPN    UDP %s  (routed through the VPN)", h.dstIP().withPort(dport).c_str());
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
