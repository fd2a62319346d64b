#include "split/splittunnel.h"

#include "base/console.h"
#include "base/format.h"
#include "split/block6.h"
#include "split/localnet.h"
#include "split/outbound.h"

namespace quellmark {

namespace {

constexpr Duration gcEvery = std::chrono::seconds(60);
constexpr Duration statEvery = std::chrono::seconds(5);

// The inject handle as one of the engine's tasks: opened in its place in the start order, closed
// with the others; no loop. The context sends on it.
class injectTask : public captureTask {
  public:
    explicit injectTask(captureContext& ctx) : ctx(ctx) {}
    Error open(Divert& divert) override { return ctx.openInject(divert); }
    bool runs() const override { return false; }
    void close() override { ctx.closeInject(); }

  private:
    captureContext& ctx;
};

}  // namespace

splitTunnel::splitTunnel(const Config& c, std::shared_ptr<virtualTun> t, Platform& p)
    : cfg(c),
      vtun(std::move(t)),
      platform(p),
      set(c),
      ctx(*p.clock),
      rules(c, *p.clock, *p.procs),
      nat(*p.clock, set.carries6) {
    auto out = std::make_unique<outboundPath>(cfg, set, ctx, rules, nat, *vtun);
    outbound = out.get();
    tasks.push_back(std::move(out));
    // The local network's IPv6 prefixes, which the outbound path keeps direct, read before the
    // loops start and again whenever the network changes.
    if (set.carries6 && platform.routes != nullptr) {
        auto local = std::make_unique<localPrefixWatch>(ctx, *platform.routes, platform.routeWatch,
                                                        set.tunIP6, *outbound);
        localPrefixes = local.get();
        tasks.push_back(std::move(local));
    }
    tasks.push_back(std::make_unique<socketEvents>(ctx, rules));
    tasks.push_back(std::make_unique<injectTask>(ctx));
    // A tunnel that carries IPv6 takes the tunnelled programs' IPv6 on the network handle: there
    // is nothing to refuse.
    if (cfg.BlockIPv6 && !set.carries6) {
        tasks.push_back(std::make_unique<ipv6Refusal>(set, ctx, rules));
    }
}

splitTunnel::~splitTunnel() {
    Stop();
}

void splitTunnel::addTask(std::unique_ptr<captureTask> task) {
    tasks.push_back(std::move(task));
}

void splitTunnel::useSites(destinationPolicy& p, siteRouter& router) {
    policy = &p;
    sites = &router;
    outbound->useDestinations(&p);
}

Error splitTunnel::Start() {
    Divert& divert = *platform.divert;
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (Error err = tasks[i]->open(divert)) {
            // What was opened before is closed again, the last opened first.
            while (i-- > 0) tasks[i]->close();
            return err;
        }
    }
    // Every handle the engine needs is open: from here Stop closes them.
    vtun->setInbound([this](std::span<uint8_t> pkt) { onInbound(pkt); });
    for (const std::unique_ptr<captureTask>& t : tasks) {
        if (t->runs()) threads.emplace_back([task = t.get()] { task->run(); });
    }
    threads.emplace_back([this] { gcLoop(); });
    threads.emplace_back([this] { statLoop(); });
    return Error();
}

void splitTunnel::Stop() {
    std::call_once(stopOnce, [this] {
        ctx.raiseStop();
        // Wake every task where it waits; nothing is closed while a task may still use it.
        for (const std::unique_ptr<captureTask>& t : tasks) t->shutdown();
        for (std::jthread& t : threads) t.join();
        threads.clear();
        for (const std::unique_ptr<captureTask>& t : tasks) t->close();
    });
}

uint64_t splitTunnel::networkChangesRead() const {
    return localPrefixes != nullptr ? localPrefixes->rounds() : 0;
}

void splitTunnel::setTunnelUp(bool up) {
    for (const std::unique_ptr<captureTask>& t : tasks) t->tunnelChanged(up);
}

void splitTunnel::gcLoop() {
    Clock& clock = ctx.clock;
    Duration next = clock.now() + gcEvery;
    for (;;) {
        if (clock.sleepUntil(next, &ctx.stopped)) return;
        next = nextTick(next, gcEvery, clock.now());
        nat.sweep();
        rules.sweep();
        for (const std::unique_ptr<captureTask>& t : tasks) t->sweep(clock.now());
    }
}

void splitTunnel::statLoop() {
    if (!debugEnabled) {
        ctx.stopped.wait();
        return;
    }
    printLegend();
    Clock& clock = ctx.clock;
    Duration next = clock.now() + statEvery;
    for (;;) {
        if (clock.sleepUntil(next, &ctx.stopped)) return;
        next = nextTick(next, statEvery, clock.now());
        printStats();
    }
}

void splitTunnel::printLegend() const {
    dbgf("---- debug log guide ----");
    dbgf("APP      = an app whose traffic will go through the VPN");
    dbgf("VPN      = a connection routed through the VPN (now includes UDP)");
    dbgf("DIRECT   = a UDP flow that stayed on the direct path (owner shown)");
    dbgf("MISROUTE = a flow that SHOULD be tunneled but went direct (this is the bug)");
    dbgf("LOCAL    = a connection kept direct (LAN / local, not via VPN)");
    dbgf("DNS      = DNS lookups are being cleaned through the VPN");
    dbgf("DROP     = a reply arrived with no matching connection");
    for (const std::unique_ptr<captureTask>& t : tasks) {
        std::string line = t->legend();
        if (!line.empty()) dbgf("%s", line.c_str());
    }
    dbgf("STATS    = every 5s. vpn/direct/replies split into total(udp=UDP subset)");
    dbgf("-------------------------");
}

void splitTunnel::printStats() const {
    const splitStats& st = ctx.stat;
    std::string fields;
    for (const std::unique_ptr<captureTask>& t : tasks) fields += t->statsFields();
    dbgf(
        "STATS  vpn=%llu(udp=%llu)  direct=%llu(udp=%llu)  local=%llu  replies=%llu(udp=%llu)"
        "  dropped=%llu  conns=%zu%s",
        statValue(st.out), statValue(st.outUDP), statValue(st.direct), statValue(st.directUDP),
        statValue(st.bypass), statValue(st.in), statValue(st.inUDP), statValue(st.natMiss),
        rules.decisions().size(), fields.c_str());
    for (const std::unique_ptr<captureTask>& t : tasks) {
        std::string line = t->statsLine();
        if (!line.empty()) dbgf("%s", line.c_str());
    }
}

namespace {

// Replies out of the tunnel come with checksums its peer completed: the rewrite updates them
// rather than computing new ones (see onReply).
void trustReply(ipv4Header& h) {
    h.ipSumValid = h.l4SumValid = true;
}

void trustReply(ipv6Header& h) {
    h.l4SumValid = true;
}

std::optional<ipv4Header> parseAgain(std::span<uint8_t> pkt, const ipv4Header&) {
    return parseIPv4(pkt);
}

std::optional<ipv6Header> parseAgain(std::span<uint8_t> pkt, const ipv6Header&) {
    return parseIPv6Header(pkt);
}

std::optional<ipv4FragmentView> parseFragment(std::span<uint8_t> pkt, const ipv4FragmentView&) {
    return parseIPv4Fragment(pkt);
}

std::optional<ipv6FragmentView> parseFragment(std::span<uint8_t> pkt, const ipv6FragmentView&) {
    return parseIPv6Fragment(pkt);
}

}  // namespace

void splitTunnel::onInbound(std::span<uint8_t> pkt) {
    ctx.stat.in.fetch_add(1, std::memory_order_relaxed);
    if (std::optional<ipv4Header> h = parseIPv4(pkt)) {
        onReply(pkt, *h);
    } else if (std::optional<ipv6Header> h6 = set.carries6 ? parseIPv6Header(pkt) : std::nullopt) {
        onReply(pkt, *h6);
    } else {
        onInboundFragment(pkt);
    }
}

template <class View>
void splitTunnel::onReply(std::span<uint8_t> pkt, View h) {
    constexpr family f = View::ipFamily();
    // The rewrite updates the checksums the reply came with rather than computing new ones, and
    // the injection record marks them valid so the driver leaves them alone: a reply whose
    // checksum is wrong stays wrong, so the local stack drops it as it would without the tunnel,
    // and one that is right stays right. A full recomputation (ours, or the driver's for a flag
    // left clear) would instead give a corrupted reply a checksum that vouches for it. (The tunnel
    // carries finished packets: its peer completes any checksum left to offloading before it
    // encrypts.)
    trustReply(h);
    if (h.proto() == protoUDP) ctx.stat.inUDP.fetch_add(1, std::memory_order_relaxed);
    std::optional<natEntry> e = nat.lookup(f, h.proto(), h.dstPort());
    if (!e) {
        ctx.stat.natMiss.fetch_add(1, std::memory_order_relaxed);
        if (debugEnabled) {
            if (h.isTCPSyn()) {
                dbgf("DROP   TCP reply from %s had no matching connection (ignored)",
                     h.srcIP().withPort(h.srcPort()).c_str());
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
        if (h.srcIP() != set.resolver(f) || h.srcPort() != 53) {
            dropReply(h, "did not come from the VPN's resolver");
            return;
        }
        std::optional<uint16_t> id = udpDNSID(h);
        if (h.proto() == protoUDP && (!id || !e->queryIDs.contains(*id))) {
            dropReply(h, "answers no query of that port");
            return;
        }
        if (policy != nullptr) {
            // The inspection may empty the answer in place, so the view is taken again and its
            // checksums are recomputed in full.
            std::span<uint8_t> out = policy->readAnswer(pkt, h);
            std::optional<View> again = parseAgain(out, h);
            if (!again) return;
            pkt = out;
            h = *again;
        }
        h.setSrcIP(e->origDst);
    }
    h.setDstIP(e->origIP);
    h.clampMSS(set.maxSegment(f));
    DivertAddress addr = inboundRecord(e->ifIdx, e->subIfIdx);
    addr.ipv6 = f == family::v6;
    ctx.inject(pkt, addr);
}

void splitTunnel::onInboundFragment(std::span<uint8_t> pkt) {
    if (std::optional<ipv4FragmentView> f = parseIPv4Fragment(pkt)) {
        onFragment(pkt, *f);
    } else if (std::optional<ipv6FragmentView> f6 =
                   set.carries6 ? parseIPv6Fragment(pkt) : std::nullopt) {
        onFragment(pkt, *f6);
    }
}

template <class Frag>
void splitTunnel::onFragment(std::span<uint8_t> pkt, const Frag& f) {
    constexpr family fam = Frag::ipFamily();
    if (f.proto == protoUDP) ctx.stat.inUDP.fetch_add(1, std::memory_order_relaxed);
    const Duration now = ctx.clock.coarseNow();
    const fragmentTable::key k{f.srcIP(), f.dstIP(), f.id, f.proto};
    if (!f.first) {
        std::optional<uint16_t> port = fragments.portOf(k, now);
        if (!port) {
            // Its first fragment has not come (yet): held for it, or dropped and counted.
            fragments.hold(k, pkt, now);
            return;
        }
        std::optional<natEntry> e = nat.lookup(fam, f.proto, *port);
        if (!e) {
            ctx.stat.natMiss.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        injectFragment(f, *e);
        return;
    }
    std::optional<natEntry> e = nat.lookup(fam, f.proto, f.dstPort);
    if (!e) {
        ctx.stat.natMiss.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (e->dns) {
        // As for whole answers: only the tunnel's resolver answers, and over UDP only with the
        // ID of a recent query. A fragmented answer is too large to be a site answer worth
        // reading, and is not inspected.
        size_t idAt = f.l4Off() + udpField::headerLen;
        bool ok = f.srcIP() == set.resolver(fam) && f.srcPort == 53 &&
                  (f.proto != protoUDP ||
                   (pkt.size() >= idAt + 2 && e->queryIDs.contains(getBE16(pkt.data() + idAt))));
        if (!ok) {
            ctx.stat.natMiss.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    fragments.firstCame(k, f.dstPort, now);
    injectFragment(f, *e);
    // The datagram's fragments that came before it follow it, in a buffer of the calling task
    // that is reused from packet to packet.
    thread_local std::vector<uint8_t> early;
    while (fragments.takeHeld(k, early)) {
        if (std::optional<Frag> h = parseFragment(early, f)) injectFragment(*h, *e);
    }
}

template <class Frag>
void splitTunnel::injectFragment(Frag f, const natEntry& e) {
    // As for whole replies, the checksums are updated, not recomputed, and marked valid: the
    // driver would recompute a first fragment's transport checksum over that fragment alone.
    f.setAddrs(e.dns ? &e.origDst : nullptr, e.origIP);
    DivertAddress addr = inboundRecord(e.ifIdx, e.subIfIdx);
    addr.ipv6 = Frag::ipFamily() == family::v6;
    ctx.inject(f.pkt, addr);
}

template <class View>
void splitTunnel::dropReply(const View& h, const char* why) {
    ctx.stat.natMiss.fetch_add(1, std::memory_order_relaxed);
    if (debugEnabled) logDrop(h, why);
}

template <class View>
void splitTunnel::logDrop(const View& h, const char* why) {
    flowDst k{dedupKey(h.srcIP()), h.dstPort()};
    {
        std::lock_guard<std::mutex> lk(dropMu);
        if (!firstTime(dropSeen, k)) return;
    }
    dbgf("DROP   %s reply from %s → local port %d %s (dropped)", protoName(h.proto()),
         h.srcIP().withPort(h.srcPort()).c_str(), h.dstPort(), why);
}

}  // namespace quellmark
