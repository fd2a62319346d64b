// The split engine's site upkeep: DNS answer inspection on the inbound path, the IPv6 DNS guard,
// tunnel health and the address refresh, and resets of old direct connections to sites.
#include "sites/splitsites.h"

#include <exception>

#include "base/bytes.h"
#include "base/console.h"
#include "base/format.h"
#include "split/splittunnel.h"

namespace quellmark {

namespace {

constexpr size_t v6BufSize = 65535;
constexpr size_t reportedNamesLimit = 1000;
constexpr size_t prewarmReadBuf = 1500;

}  // namespace

std::span<uint8_t> splitTunnel::inspectDNSReply(std::span<uint8_t> pkt, const ipv4Header& h) {
    try {
        return inspectDNSReplyUnguarded(pkt, h);
    } catch (const std::exception& e) {
        logf("sites: DNS inspection error (answer passed through unchanged): %s", e.what());
    } catch (...) {
        logf("sites: DNS inspection error (answer passed through unchanged): %s", "unknown fault");
    }
    return pkt;
}

std::span<uint8_t> splitTunnel::inspectDNSReplyUnguarded(std::span<uint8_t> pkt,
                                                         const ipv4Header& h) {
    if (inspectHook) inspectHook(pkt);
    Duration now = clock.now();
    if (std::optional<tcpSegment> t = h.tcp()) {
        // DNS over TCP: a 2-byte length, then the message.
        std::span<uint8_t> payload = t->payload();
        if (payload.size() < 2) return pkt;
        size_t n = getBE16(payload.data());
        if (payload.size() < 2 + n) return pkt;
        dnsLearned res = sites->learnDNS(payload.subspan(2, n), now);
        logLearned(res.name.view(), res.added);
        return pkt;
    }
    std::optional<udpDatagram> u = h.udp();
    std::optional<std::span<uint8_t>> msg = u ? u->payload() : std::nullopt;
    if (!msg) return pkt;
    dnsLearned res = sites->learnDNS(*msg, now);
    logLearned(res.name.view(), res.added);
    if (!res.matched || (res.qtype != 28 && res.qtype != 65)) return pkt;
    size_t n = emptyDNSAnswer(*msg);
    if (n == 0) return pkt;
    size_t ihl = h.headerLen();
    putBE16(pkt.data() + ipv4Field::totalLength, ihl + udpField::headerLen + n);
    putBE16(u->bytes().data() + udpField::length, udpField::headerLen + n);
    if (debugEnabled) {
        std::string_view name = trimDot(res.name.view());
        dbgf("SITE   %.*s: IPv6/HTTPS answer emptied so it is reached over IPv4 through the VPN",
             static_cast<int>(name.size()), name.data());
    }
    return pkt.first(ihl + udpField::headerLen + n);
}

void splitTunnel::dnsV6Loop() {
    std::vector<uint8_t> buf(v6BufSize);
    DivertAddress addr;
    std::unordered_set<std::string> reported;
    int failures = 0;
    while (!stopping.load(std::memory_order_acquire)) {
        auto r = v6DNSHandle->recv(std::span<uint8_t>(buf), addr);
        if (!r.ok()) {
            if (!afterReceiveError(failures)) return;
            continue;
        }
        failures = 0;
        std::span<uint8_t> pkt(buf.data(), *r);
        std::optional<dnsName> name = dnsV6QueryName(pkt);
        if (name && sites->matchName(name->view())) {
            stat.v6Held.fetch_add(1, std::memory_order_relaxed);
            if (debugEnabled && reported.count(name->str()) == 0) {
                if (reported.size() > reportedNamesLimit) reported.clear();
                reported.insert(name->str());
                std::string_view shown = trimDot(name->view());
                dbgf(
                    "SITE   %.*s: IPv6 DNS lookup held back so it resolves over IPv4 through the "
                    "VPN",
                    static_cast<int>(shown.size()), shown.data());
            }
            continue;
        }
        (void)v6DNSHandle->send(pkt, addr);
    }
}

void splitTunnel::setTunnelUp(bool up) {
    tunnelUp.store(up);
    if (!up || !sites) return;
    std::lock_guard<std::mutex> lk(taskMu);
    if (refreshClosed) return;
    // One refresh at a time: a refresh that is still running makes this one a no-op.
    bool idle = false;
    if (!prewarming.compare_exchange_strong(idle, true)) return;
    // The previous refresh task has finished its work; reap it before starting the next.
    if (refreshTask.joinable()) refreshTask.join();
    refreshTask = std::jthread([this] { prewarmClaimed(); });
}

void splitTunnel::siteLoop() {
    Duration next = clock.now() + sitePrewarmEvery;
    for (;;) {
        if (clock.sleepUntil(next, &stopped)) return;
        next = nextTick(next, sitePrewarmEvery, clock.now());
        if (tunnelUp.load()) prewarmSites();
    }
}

void splitTunnel::prewarmSites(bool claimed) {
    if (!sites) return;
    if (!claimed) {
        bool idle = false;
        if (!prewarming.compare_exchange_strong(idle, true)) return;
    }
    prewarmClaimed();
}

void splitTunnel::prewarmClaimed() {
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{prewarming};

    std::vector<std::string> names = sites->prewarmNames();
    if (names.empty()) return;
    auto conn = platform.udp->dialUDP4(dnsIP, 53);
    if (!conn.ok()) {
        if (debugEnabled) dbgf("SITE   prewarm skipped: %s", conn.error().message().c_str());
        return;
    }
    UdpConn& c = **conn;
    {
        std::lock_guard<std::mutex> lk(taskMu);
        refreshConn = &c;
        if (refreshClosed) (void)c.shutdown();
    }
    uint16_t id = static_cast<uint16_t>(clock.wallNanos() & 0xFFFF);
    int sent = 0;
    for (const std::string& name : names) {
        auto q = buildDNSQuery(id, name);
        if (q.ok() && c.write(*q).ok()) ++sent;
        id = static_cast<uint16_t>(id + 1);
    }
    (void)c.setReadDeadline(clock.now() + prewarmReadTimeout);
    int got = 0;
    std::vector<uint8_t> buf(prewarmReadBuf);
    while (got < sent) {
        if (!c.read(std::span<uint8_t>(buf)).ok()) break;
        ++got;
    }
    if (debugEnabled) {
        dbgf("SITE   refreshed site addresses through the VPN (%d/%d answers)", got, sent);
    }
    {
        std::lock_guard<std::mutex> lk(taskMu);
        refreshConn = nullptr;
    }
    (void)c.close();
}

void splitTunnel::resetLocal(const ipv4Header& h, const DivertAddress& out, flowDstSet& seen) {
    auto rst = buildTCPReset(h);
    if (!rst) return;
    const DivertAddress addr = inboundRecord(out.ifIdx, out.subIfIdx);
    {
        std::lock_guard<std::mutex> lk(injectMu);
        if (injectHandle) (void)injectHandle->send(std::span<const uint8_t>(*rst), addr);
    }
    stat.siteReset.fetch_add(1, std::memory_order_relaxed);
    if (!debugEnabled) return;
    flowDst k{h.dstU32(), h.srcPort()};
    if (seen.count(k) != 0) return;
    if (seen.size() > debugSetLimit) seen.clear();
    seen.insert(k);
    dbgf("SITE   reset old direct connection to %s:%d so it reconnects through the VPN",
         h.dstIP().str().c_str(), h.dstPort());
}

}  // namespace quellmark
