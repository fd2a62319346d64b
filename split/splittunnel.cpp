#include "split/splittunnel.h"

#include <algorithm>
#include <cstring>

#include "base/console.h"
#include "base/format.h"
#include "base/owner.h"
#include "sites/splitsites.h"
#include "split/dstfilter.h"

namespace quellmark {

namespace {

constexpr size_t netBufSize = 65575;  // the driver's largest packet
constexpr Duration gcEvery = std::chrono::seconds(60);
constexpr Duration statEvery = std::chrono::seconds(5);

constexpr const char* baseFilter = "outbound and ip and (tcp or udp) and not loopback";
constexpr int baseFilterTests = 5;  // outbound, ip, tcp, udp, loopback
// A field test is false on a packet without its header, so the port tests select TCP and UDP
// themselves; everything from fc00:: up is unique-local, link-local, multicast or reserved.
constexpr const char* block6Filter =
    "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53) and not loopback and "
    "ipv6.DstAddr < fc00::";

IPAddr v4Form(const IPAddr& a) {
    return a.hasV4() ? a.unmap() : a;
}

// Adds k to a debug set and reports whether it was new; the set is emptied first when it holds
// more than `limit` keys.
template <typename Set, typename Key>
bool firstTime(Set& seen, const Key& k, size_t limit) {
    if (seen.count(k) != 0) return false;
    if (seen.size() > limit) seen.clear();
    seen.insert(k);
    return true;
}

// The transaction ID of a DNS message carried over UDP; nothing when the datagram is too short.
std::optional<uint16_t> udpDNSID(const ipv4Header& h) {
    std::optional<udpDatagram> u = h.udp();
    if (!u || u->bytes().size() < udpField::headerLen + 2) return std::nullopt;
    return getBE16(u->bytes().data() + udpField::headerLen);
}

// Pads s with blanks on the right to width characters (code points, not bytes).
std::string padRight(const std::string& s, size_t width) {
    size_t chars = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++chars;
    }
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

}  // namespace

Duration nextTick(Duration tick, Duration period, Duration now) {
    tick += period;
    // Ticks missed while the task was held up are dropped, not delivered in a burst.
    while (tick <= now) tick += period;
    return tick;
}

IPAddr pickResolver(const std::vector<std::string>& dns) {
    for (const std::string& entry : dns) {
        std::optional<IPAddr> a = parseAddr(entry);
        if (!a || !a->hasV4()) continue;
        IPAddr v4 = a->unmap();
        if (isBypassDestination(v4)) continue;
        return v4;
    }
    return IPAddr::v4(8, 8, 8, 8);
}

void tuneQueue(DivertHandle& h) {
    (void)h.setParam(DivertParam::queueLength, 16384);
    (void)h.setParam(DivertParam::queueSize, 33554432);
    (void)h.setParam(DivertParam::queueTime, 4000);
}

splitTunnel::splitTunnel(const Config& c, std::shared_ptr<virtualTun> t, Platform& p)
    : cfg(c),
      vtun(std::move(t)),
      platform(p),
      clock(*p.clock),
      procs(*p.clock, *p.procs),
      nat(*p.clock) {
    int mtu = cfg.MTU > 0 ? cfg.MTU : 1420;
    tunIP = cfg.Address ? v4Form(*cfg.Address) : IPAddr::v4(0, 0, 0, 0);
    dnsIP = pickResolver(cfg.DNS);
    mss = static_cast<uint16_t>(mtu - 40);
    tunMTU = static_cast<uint16_t>(mtu);
    selfPid = p.procs->selfProcessId();
    for (const IPAddr& d : cfg.DisallowedIPs) {
        if (d.hasV4()) disallowed4.push_back(d.unmap().u32());
    }
    std::sort(disallowed4.begin(), disallowed4.end());
    netFilter = baseFilter;
    int budget = divertFilterMaxTests - baseFilterTests;
    if (cfg.EndpointIP && cfg.EndpointIP->hasV4()) {
        netFilter += " and ip.DstAddr != " + cfg.EndpointIP->unmap().str();
        --budget;
    }
    dstExclusion ex = excludeDestinations(mergeAddresses(disallowed4), budget);
    netFilter += ex.clauses;
    unfiltered4 = std::move(ex.unfiltered);
    if (cfg.BlockIPv6) {
        v6Filter = block6Filter;
        if (cfg.EndpointIP && !cfg.EndpointIP->hasV4()) {
            v6Filter += " and ipv6.DstAddr != " + cfg.EndpointIP->str();
        }
    }
    sites = newSiteRouter(cfg, [this](const IPAddr& ip) {
        if (isBypassDestination(ip)) return true;
        if (cfg.EndpointIP && v4Form(*cfg.EndpointIP) == v4Form(ip)) return true;
        return isDisallowedIP(ip);
    });
}

std::unique_ptr<splitTunnel> newSplitTunnel(const Config& cfg, std::shared_ptr<virtualTun> vtun,
                                            Platform& platform) {
    return std::make_unique<splitTunnel>(cfg, std::move(vtun), platform);
}

splitTunnel::~splitTunnel() {
    Stop();
}

bool splitTunnel::isDisallowedIP(const IPAddr& ip) const {
    if (ip.hasV4()) return isDisallowed4(ip.unmap().u32());
    for (const IPAddr& d : cfg.DisallowedIPs) {
        if (!d.hasV4() && d == ip) return true;
    }
    return false;
}

bool splitTunnel::isDisallowed4(uint32_t ip4) const {
    return std::binary_search(disallowed4.begin(), disallowed4.end(), ip4);
}

std::string splitTunnel::networkFilter() const {
    return netFilter;
}

std::string splitTunnel::ipv6Filter() const {
    return v6Filter;
}

Error splitTunnel::Start() {
    Divert& divert = *platform.divert;
    // Each handle is closed again when a later one cannot be opened, the last opened first.
    auto net = divert.open(networkFilter(), DivertLayer::network, 0, divertFlagNone);
    if (!net.ok()) return Error::wrap("open network handle", net.error());
    std::unique_ptr<DivertHandle> netOpen = std::move(net).value();
    ScopeGuard closeNet([&] { (void)netOpen->close(); });
    tuneQueue(*netOpen);

    auto sock =
        divert.open("tcp or udp", DivertLayer::socket, 0, divertFlagSniff | divertFlagRecvOnly);
    if (!sock.ok()) return Error::wrap("open socket handle", sock.error());
    std::unique_ptr<DivertHandle> sockOpen = std::move(sock).value();
    ScopeGuard closeSock([&] { (void)sockOpen->close(); });

    auto inject = divert.open("false", DivertLayer::network, 0, divertFlagSendOnly);
    if (!inject.ok()) return Error::wrap("open inject handle", inject.error());
    std::unique_ptr<DivertHandle> injectOpen = std::move(inject).value();
    ScopeGuard closeInject([&] { (void)injectOpen->close(); });

    // The switch is a promise to the user: a handle that cannot be had fails the start.
    std::unique_ptr<DivertHandle> block6Open;
    if (cfg.BlockIPv6) {
        auto v6 = divert.open(v6Filter, DivertLayer::network, 0, divertFlagNone);
        if (!v6.ok()) return Error::wrap("open IPv6 handle", v6.error());
        block6Open = std::move(v6).value();
        tuneQueue(*block6Open);
    }

    // Every handle the engine needs is open: from here Stop closes them.
    closeInject.dismiss();
    closeSock.dismiss();
    closeNet.dismiss();
    netHandle = std::move(netOpen);
    sockHandle = std::move(sockOpen);
    block6Handle = std::move(block6Open);
    {
        std::lock_guard<std::mutex> lk(injectMu);
        injectHandle = std::move(injectOpen);
    }

    if (sites) {
        auto v6 = divert.open(v6DNSGuardFilter, DivertLayer::network, 0, divertFlagNone);
        if (v6.ok()) {
            v6DNSHandle = std::move(v6).value();
        } else {
            logf(
                "sites: IPv6 DNS guard unavailable (%s); machines resolving over IPv6 may reach "
                "listed sites directly",
                v6.error().message().c_str());
        }
    }

    vtun->setInbound([this](std::span<uint8_t> pkt) { onInbound(pkt); });

    startTask(&splitTunnel::socketLoop);
    startTask(&splitTunnel::networkLoop);
    startTask(&splitTunnel::gcLoop);
    startTask(&splitTunnel::statLoop);
    if (v6DNSHandle) startTask(&splitTunnel::dnsV6Loop);
    if (block6Handle) startTask(&splitTunnel::block6Loop);
    if (sites) startTask(&splitTunnel::siteLoop);
    return Error();
}

void splitTunnel::startTask(void (splitTunnel::*body)()) {
    tasks.emplace_back([this, body] { (this->*body)(); });
}

void splitTunnel::Stop() {
    std::call_once(stopOnce, [this] {
        stopping.store(true, std::memory_order_release);
        stopped.fire();
        // Wake every blocked receive; nothing is closed while a task may still use it.
        if (sockHandle) (void)sockHandle->shutdown();
        if (netHandle) (void)netHandle->shutdown();
        if (v6DNSHandle) (void)v6DNSHandle->shutdown();
        if (block6Handle) (void)block6Handle->shutdown();
        std::jthread refresh;
        {
            std::lock_guard<std::mutex> lk(taskMu);
            refreshClosed = true;
            refresh = std::move(refreshTask);
            // A refresh waiting for its answers ends now rather than at its deadline.
            if (refreshConn != nullptr) (void)refreshConn->shutdown();
        }
        if (refresh.joinable()) refresh.join();
        for (std::jthread& t : tasks) t.join();
        tasks.clear();
        if (sockHandle) (void)sockHandle->close();
        if (netHandle) (void)netHandle->close();
        {
            // The inbound path may still run on the device's task: it sends only while the
            // handle is there, under the same lock.
            std::lock_guard<std::mutex> lk(injectMu);
            if (injectHandle) (void)injectHandle->close();
            injectHandle.reset();
        }
        if (v6DNSHandle) (void)v6DNSHandle->close();
        if (block6Handle) (void)block6Handle->close();
    });
}

bool splitTunnel::afterReceiveError(int& failures) {
    if (stopping.load(std::memory_order_acquire)) return false;
    ++failures;
    if (failures > 1) {
        Duration wait = receiveBackoff * (1 << std::min(failures - 2, 5));
        if (wait > receiveBackoffMax) wait = receiveBackoffMax;
        if (clock.sleepFor(wait, &stopped)) return false;
    }
    return true;
}

void splitTunnel::gcLoop() {
    Duration next = clock.now() + gcEvery;
    for (;;) {
        if (clock.sleepUntil(next, &stopped)) return;
        next = nextTick(next, gcEvery, clock.now());
        nat.sweep();
        procs.sweep();
        if (sites) sites->sweep(clock.now());
    }
}

void splitTunnel::statLoop() {
    if (!debugEnabled) {
        stopped.wait();
        return;
    }
    dbgf("---- debug log guide ----");
    dbgf("APP      = an app whose traffic will go through the VPN");
    dbgf("VPN      = a connection routed through the VPN (now includes UDP)");
    dbgf("DIRECT   = a UDP flow that stayed on the direct path (owner shown)");
    dbgf("MISROUTE = a flow that SHOULD be tunneled but went direct (this is the bug)");
    dbgf("LOCAL    = a connection kept direct (LAN / local, not via VPN)");
    dbgf("DNS      = DNS lookups are being cleaned through the VPN");
    dbgf("DROP     = a reply arrived with no matching connection");
    if (cfg.KillSwitch) dbgf("KILL     = a tunnelled packet the tunnel could not take, dropped");
    if (cfg.BlockIPv6) dbgf("BLOCK6   = a tunnelled program's IPv6 refused at once (BlockIPv6)");
    if (sites)
        dbgf("SITE     = a website from the owner's list (learned address / routed / reset)");
    dbgf("STATS    = every 5s. vpn/direct/replies split into total(udp=UDP subset)");
    dbgf("-------------------------");
    Duration next = clock.now() + statEvery;
    for (;;) {
        if (clock.sleepUntil(next, &stopped)) return;
        next = nextTick(next, statEvery, clock.now());
        auto ld = [](const std::atomic<uint64_t>& c) {
            return static_cast<unsigned long long>(c.load());
        };
        std::string killed =
            cfg.KillSwitch ? strprintf("  killed=%llu", ld(stat.killed)) : std::string();
        if (cfg.BlockIPv6) {
            killed +=
                strprintf("  v6refused=%llu  v6direct=%llu", ld(stat.v6Refused), ld(stat.v6Direct));
        }
        dbgf(
            "STATS  vpn=%llu(udp=%llu)  direct=%llu(udp=%llu)  local=%llu  replies=%llu(udp=%llu)"
            "  dropped=%llu  conns=%zu%s",
            ld(stat.out), ld(stat.outUDP), ld(stat.direct), ld(stat.directUDP), ld(stat.bypass),
            ld(stat.in), ld(stat.inUDP), ld(stat.natMiss), ports.size(), killed.c_str());
        if (sites) {
            auto [learned, pins] = sites->counts();
            dbgf("SITES  vpn=%llu  reset=%llu  v6dns-held=%llu  addresses=%zu  flows=%zu",
                 ld(stat.siteOut), ld(stat.siteReset), ld(stat.v6Held), learned, pins);
        }
    }
}

void splitTunnel::socketLoop() {
    uint8_t buf[1];
    DivertAddress addr;
    std::unordered_set<std::string> announced;
    int failures = 0;
    while (!stopping.load(std::memory_order_acquire)) {
        auto r = sockHandle->recv(std::span<uint8_t>(buf, sizeof buf), addr);
        if (!r.ok()) {
            if (!afterReceiveError(failures)) return;
            continue;
        }
        failures = 0;
        uint8_t proto = addr.protocol;
        if (proto != protoTCP && proto != protoUDP) continue;
        uint16_t port = addr.localPort;
        uint32_t pid = addr.processId;
        switch (addr.event) {
            case DivertEvent::socketBind:
            case DivertEvent::socketConnect: {
                if (port == 0) break;
                if (pid != 0 && pid == selfPid) {
                    ports.set(proto, port, false, true, true);
                    break;
                }
                std::string name = procs.name(pid);
                bool tunnel = cfg.shouldTunnel(name);
                ports.set(proto, port, tunnel, !name.empty());
                if (debugEnabled && tunnel && !name.empty() && announced.insert(name).second) {
                    dbgf("APP    %s → traffic will go through the VPN", padRight(name, 20).c_str());
                }
                break;
            }
            case DivertEvent::socketClose:
                ports.remove(proto, port);
                procs.evict(pid);
                break;
            default:
                break;
        }
    }
}

bool splitTunnel::classify(uint8_t proto, uint16_t port, bool& owned, bool ipv6, bool* self) {
    portSet::answer a = ports.get(proto, port, &owned);
    if (self != nullptr) *self = a.self;
    if (a.known) return a.tunnel;
    uint32_t pid = ownerPID(*platform.procs, proto, port, ipv6);
    if (pid != 0 && pid == selfPid) {
        owned = true;
        if (self != nullptr) *self = true;
        ports.set(proto, port, false, owned, true);
        return false;
    }
    std::string name = pid != 0 ? procs.name(pid) : std::string();
    bool tunnel = cfg.shouldTunnel(name);
    owned = !name.empty();
    ports.set(proto, port, tunnel, owned);
    return tunnel;
}

bool splitTunnel::settledDirect(const ipv4Header& h, bool owned) const {
    // A UDP port may pass to another program the moment its socket closes, while the old
    // connection lives on in the kernel; a TCP connection ends with its socket.
    return owned && h.proto() == protoTCP && (!sites || siteRouter::settledNone(h));
}

void splitTunnel::logDirectUDP(const ipv4Header& h, flowDstSet& seen) {
    if (cfg.Mode() != ModeAllowlist) return;
    flowDst k{h.dstU32(), h.srcPort()};
    if (seen.count(k) != 0) return;
    if (seen.size() > debugSetLimit) seen.clear();
    seen.insert(k);
    uint32_t pid = ownerPID(*platform.procs, protoUDP, h.srcPort());
    std::string name = pid != 0 ? procs.name(pid) : std::string();
    if (name.empty() || !cfg.shouldTunnel(name)) return;
    dbgf("MISROUTE UDP → %s:%d  owner=%s  went DIRECT but SHOULD be tunneled",
         h.dstIP().str().c_str(), h.dstPort(), name.c_str());
}

void splitTunnel::reinject(std::span<const uint8_t> pkt, const DivertAddress& addr, bool settled) {
    if (!settled) {
        (void)netHandle->send(pkt, addr);
        return;
    }
    DivertAddress a = addr;
    a.settled = true;
    (void)netHandle->send(pkt, a);
}

void splitTunnel::networkLoop() {
    std::vector<uint8_t> buf(netBufSize);
    DivertAddress addr;
    bool dnsAnnounced = false;
    std::unordered_set<uint32_t> seenVPN, seenLocal;
    flowDstSet seenVPNUDP, seenDirect, seenSite, seenReset, seenKilled;
    int failures = 0;

    while (!stopping.load(std::memory_order_acquire)) {
        auto r = netHandle->recv(std::span<uint8_t>(buf), addr);
        if (!r.ok()) {
            if (!afterReceiveError(failures)) return;
            continue;
        }
        failures = 0;
        std::span<uint8_t> pkt(buf.data(), *r);
        std::optional<ipv4Header> parsed = parseIPv4(pkt);
        if (!parsed) {
            reinject(pkt, addr);
            continue;
        }
        const ipv4Header& h = *parsed;
        if (!unfiltered4.empty() && inRanges(unfiltered4, h.dstU32())) {
            // A disallowed address the filter had no room for: the packet and the rest of its
            // connection go on as if never captured.
            reinject(pkt, addr, true);
            continue;
        }
        const uint8_t proto = h.proto();
        const bool udp = proto == protoUDP;
        // Every DNS query goes to the tunnel's resolver, except the engine's own queries to
        // other servers: those go on directly like the rest of its packets (the endpoint's
        // look-up must not depend on the tunnel). Its queries to the tunnel's resolver (the
        // address refresh) take the tunnel like anyone's.
        bool isDNS = h.dstPort() == 53;
        if (isDNS && h.dstIP() != dnsIP) {
            bool owned = false;
            bool self = false;
            (void)classify(proto, h.srcPort(), owned, false, &self);
            isDNS = !self;
        }
        bool siteFlow = false;

        if (!isDNS) {
            bool owned = false;
            bool tunnel = classify(proto, h.srcPort(), owned);
            if (!tunnel && sites) {
                switch (sites->decide(h, clock.now())) {
                    case siteTunnel:
                        tunnel = true;
                        siteFlow = true;
                        break;
                    case siteReset:
                        resetLocal(h, addr, seenReset);
                        continue;  // the captured segment is dropped
                    default:
                        break;
                }
            }
            if (!tunnel) {
                stat.direct.fetch_add(1, std::memory_order_relaxed);
                if (udp) {
                    stat.directUDP.fetch_add(1, std::memory_order_relaxed);
                    if (debugEnabled) logDirectUDP(h, seenDirect);
                }
                reinject(pkt, addr, settledDirect(h, owned));
                continue;
            }
            const uint32_t dst = h.dstU32();
            if (isBypassDestination(dst) || isDisallowed4(dst)) {
                splitStats::bump(stat.bypass);
                if (debugEnabled && h.isTCPSyn() && seenLocal.insert(dst).second) {
                    dbgf("LOCAL  %s %s:%d  (kept direct, not through VPN)", protoName(proto),
                         h.dstIP().str().c_str(), h.dstPort());
                }
                // The destination keeps a tunnelled program's flow direct for good, unless a
                // site decision took it there.
                reinject(pkt, addr, !siteFlow && owned && proto == protoTCP);
                continue;
            }
        }

        // A datagram the tunnel can carry only in fragments, which its sender forbade: it learns
        // the tunnel's MTU instead. (A longer one that may be cut is cut by the virtualTun.)
        if (pkt.size() > tunMTU && udp && h.dontFragment()) {
            answerTooBig(h, addr);
            continue;
        }

        // Through the tunnel: one private copy, rewritten. The copy holds the bytes that were
        // parsed, so its view needs no second parse.
        std::vector<uint8_t> cp = std::move(spareCopy);
        ipv4Header ch = h.copyInto(cp);
        // The record says which checksums the capture left right; the others are recomputed.
        ch.ipSumValid = addr.ipChecksum;
        ch.l4SumValid = udp ? addr.udpChecksum : addr.tcpChecksum;
        const uint32_t origDst = isDNS ? h.dstU32() : 0;
        if (isDNS) {
            ch.setAddrs(tunIP, dnsIP);
        } else {
            ch.setSrcIP(tunIP);
        }
        ch.clampMSS(mss);
        const uint16_t srcPort = h.srcPort();
        nat.rememberFlow(proto, srcPort, h.srcU32(), origDst, isDNS, addr.ifIdx, addr.subIfIdx,
                         siteFlow, isDNS ? udpDNSID(h) : std::nullopt, clock.coarseNow());
        splitStats::bump(stat.out);
        if (udp) splitStats::bump(stat.outUDP);
        if (siteFlow) splitStats::bump(stat.siteOut);

        if (debugEnabled) {
            uint32_t dst = h.dstU32();
            uint16_t dport = h.dstPort();
            if (siteFlow) {
                if (firstTime(seenSite, flowDst{dst, dport}, debugSetLimit)) {
                    dbgf("SITE   %s %s:%d  (website routed through the VPN)", protoName(proto),
                         h.dstIP().str().c_str(), dport);
                }
            } else if (isDNS) {
                if (!dnsAnnounced) {
                    dbgf(
                        "DNS    all DNS lookups are now cleaned through the VPN (→ %s), so "
                        "filtered sites resolve to their real address",
                        dnsIP.str().c_str());
                    dnsAnnounced = true;
                }
            } else if (h.isTCPSyn()) {
                if (seenVPN.insert(dst).second) {
                    dbgf("VPN    %s %s:%d  (routed through the VPN)", protoName(proto),
                         h.dstIP().str().c_str(), dport);
                }
            } else if (udp) {
                if (firstTime(seenVPNUDP, flowDst{dst, dport}, debugSetLimit)) {
                    dbgf("VPN    UDP %s:%d  (routed through the VPN)", h.dstIP().str().c_str(),
                         dport);
                }
            }
        }

        // Accepted: spareCopy gets an emptied buffer the device has read, for the next copy.
        if (vtun->queueOutbound(std::move(cp), &spareCopy)) continue;
        // Refused (queue full or device closed): fail open, except for sites and, with the kill
        // switch, for everything on the tunnel path.
        spareCopy = std::move(cp);
        if (siteFlow) continue;
        if (!cfg.KillSwitch) {
            reinject(pkt, addr);
            continue;
        }
        splitStats::bump(stat.killed);
        // One line per flow: destination and local port.
        if (debugEnabled && firstTime(seenKilled, flowDst{h.dstU32(), srcPort}, debugSetLimit)) {
            dbgf(
                "KILL   %s %s:%d from local port %d dropped: the tunnel cannot take it and the "
                "kill switch keeps it off the direct path",
                protoName(proto), h.dstIP().str().c_str(), h.dstPort(), srcPort);
        }
    }
}

void splitTunnel::onInbound(std::span<uint8_t> pkt) {
    stat.in.fetch_add(1, std::memory_order_relaxed);
    std::optional<ipv4Header> parsed = parseIPv4(pkt);
    if (!parsed) {
        onInboundFragment(pkt);
        return;
    }
    ipv4Header h = *parsed;
    // The rewrite updates the checksums the reply came with rather than computing new ones, and
    // the injection record marks them valid so the driver leaves them alone: a reply whose
    // checksum is wrong stays wrong, so the local stack drops it as it would without the tunnel,
    // and one that is right stays right. A full recomputation (ours, or the driver's for a flag
    // left clear) would instead give a corrupted reply a checksum that vouches for it. (The tunnel
    // carries finished packets: its peer completes any checksum left to offloading before it
    // encrypts.)
    h.ipSumValid = h.l4SumValid = true;
    if (h.proto() == protoUDP) stat.inUDP.fetch_add(1, std::memory_order_relaxed);
    std::optional<natEntry> e = nat.lookup(h.proto(), h.dstPort());
    if (!e) {
        stat.natMiss.fetch_add(1, std::memory_order_relaxed);
        if (debugEnabled) {
            if (h.isTCPSyn()) {
                dbgf("DROP   TCP reply from %s:%d had no matching connection (ignored)",
                     h.srcIP().str().c_str(), h.srcPort());
            } else if (h.proto() == protoUDP) {
                logDrop(h, "had no matching connection");
            }
        }
        return;
    }
    if (e->dns) {
        // The flow's queries went to the tunnel's resolver, so only that resolver answers them:
        // anything else reaching the port through the tunnel is another host's forgery and must
        // neither teach the site router nor reach the application. Over UDP the answer must also
        // carry the ID of one of the port's latest queries; over TCP the local stack's sequence
        // checks stand in for it.
        if (h.srcIP() != dnsIP || h.srcPort() != 53) {
            dropReply(h, "did not come from the VPN's resolver");
            return;
        }
        std::optional<uint16_t> id = udpDNSID(h);
        if (h.proto() == protoUDP && (!id || !e->queryIDs.contains(*id))) {
            dropReply(h, "answers no query of that port");
            return;
        }
        if (sites) {
            // The inspection may empty the answer in place, so the view is taken again and its
            // checksums are recomputed in full.
            std::span<uint8_t> out = inspectDNSReply(pkt, h);
            std::optional<ipv4Header> again = parseIPv4(out);
            if (!again) return;
            pkt = out;
            h = *again;
        }
        h.setSrcIP(e->origDst);
    }
    h.setDstIP(e->origIP);
    h.clampMSS(mss);
    const DivertAddress addr = inboundRecord(e->ifIdx, e->subIfIdx);
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->send(pkt, addr);
}

void splitTunnel::onInboundFragment(std::span<uint8_t> pkt) {
    std::optional<ipv4FragmentView> f = parseIPv4Fragment(pkt);
    if (!f) return;
    if (f->proto == protoUDP) stat.inUDP.fetch_add(1, std::memory_order_relaxed);
    const Duration now = clock.coarseNow();
    uint16_t port = f->dstPort;
    if (!f->first) {
        std::lock_guard<std::mutex> lk(fragMu);
        const fragFlow* found = nullptr;
        for (const fragFlow& ff : fragFlows) {
            if (ff.seen != Duration{} && now - ff.seen < fragFlowTTL && ff.id == f->id &&
                ff.src == f->srcU32() && ff.dst == f->dstU32() && ff.proto == f->proto) {
                found = &ff;
                break;
            }
        }
        if (!found) {
            // Its first fragment never came (or came too long ago): no flow to deliver it to.
            stat.natMiss.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        port = found->port;
    }
    std::optional<natEntry> e = nat.lookup(f->proto, port);
    if (!e) {
        stat.natMiss.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (e->dns) {
        // As for whole answers: only the tunnel's resolver answers, and over UDP only with the
        // ID of a recent query (read from the first fragment; later ones follow it). A
        // fragmented answer is too large to be a site answer worth reading, and is not
        // inspected.
        if (IPAddr::v4(f->srcU32()) != dnsIP) {
            stat.natMiss.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (f->first) {
            size_t idAt = f->ihl + udpField::headerLen;
            bool ok = f->srcPort == 53 &&
                      (f->proto != protoUDP || (pkt.size() >= idAt + 2 &&
                                                e->queryIDs.contains(getBE16(pkt.data() + idAt))));
            if (!ok) {
                stat.natMiss.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    if (f->first) {
        std::lock_guard<std::mutex> lk(fragMu);
        fragFlows[fragNext] = fragFlow{f->srcU32(), f->dstU32(), f->id, f->proto, port, now};
        fragNext = (fragNext + 1) % fragFlowSlots;
    }
    f->setAddrs(e->dns ? &e->origDst : nullptr, e->origIP);
    DivertAddress addr;
    addr.ifIdx = e->ifIdx;
    addr.subIfIdx = e->subIfIdx;
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->send(pkt, addr);
}

void splitTunnel::answerTooBig(const ipv4Header& h, const DivertAddress& captured) {
    std::array<uint8_t, fragNeededMaxLength> icmp;
    size_t n = buildFragNeeded(h, tunMTU, icmp);
    DivertAddress addr;
    addr.ifIdx = captured.ifIdx;
    addr.subIfIdx = captured.subIfIdx;
    std::lock_guard<std::mutex> lk(injectMu);
    if (injectHandle) (void)injectHandle->send(std::span<const uint8_t>(icmp.data(), n), addr);
}

void splitTunnel::dropReply(const ipv4Header& h, const char* why) {
    stat.natMiss.fetch_add(1, std::memory_order_relaxed);
    if (debugEnabled) logDrop(h, why);
}

void splitTunnel::logDrop(const ipv4Header& h, const char* why) {
    flowDst k{h.srcU32(), h.dstPort()};
    {
        std::lock_guard<std::mutex> lk(dropMu);
        if (!firstTime(dropSeen, k, debugSetLimit)) return;
    }
    dbgf("DROP   %s reply from %s:%d → local port %d %s (dropped)", protoName(h.proto()),
         h.srcIP().str().c_str(), h.srcPort(), h.dstPort(), why);
}

}  // namespace quellmark
