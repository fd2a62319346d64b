/*
 * Plugs the site router into the split engine as a capture task and as its destination policy.
 * decide maps the router's verdict to a destination and, for siteReset, injects a TCP reset
 * towards the local program. readAnswer passes DNS answers to the router and may shrink UDP
 * answers in place. Address refreshes run inline in run's periodic loop or on a jthread started by
 * tunnelChanged. The atomic prewarming flag lets only one refresh run at a time, and taskMu with
 * refreshConn lets shutdown cut a waiting refresh short.
 */
#include "sites/splitsites.h"

#include <array>
#include <exception>
#include <vector>

#include "base/bytes.h"
#include "base/console.h"
#include "base/format.h"

namespace quellmark {

namespace {

constexpr size_t prewarmReadBuf = 1500;

// Writes the IP length field of a packet whose transport part is now l4Len bytes long.
void setLength(std::span<uint8_t> pkt, const ipv4Header& h, size_t l4Len) {
    // The IPv4 total length counts the IP header too.
    putBE16(pkt.data() + ipv4Field::totalLength, static_cast<uint16_t>(h.headerLen() + l4Len));
}

void setLength(std::span<uint8_t> pkt, const ipv6Header&, size_t l4Len) {
    // The IPv6 payload length counts only what follows the fixed header.
    putBE16(pkt.data() + ipv6Field::payloadLength, static_cast<uint16_t>(l4Len));
}

}  // namespace

siteUpkeep::siteUpkeep(std::unique_ptr<siteRouter> router, captureContext& c, UdpNet& u,
                       IPAddr resolver)
    : sites(std::move(router)), ctx(c), udp(u), dnsIP(resolver) {}

std::string siteUpkeep::legend() const {
    return "SITE     = a website from the owner's list (learned address / routed / reset)";
}

std::string siteUpkeep::statsLine() const {
    // The counts may include expired entries that have not yet been swept.
    auto [learned, pins] = sites->counts();
    const splitStats& st = ctx.stat;
    return strprintf("SITES  vpn=%llu  reset=%llu  v6dns-held=%llu  addresses=%zu  flows=%zu",
                     statValue(st.siteOut), statValue(st.siteReset), statValue(st.v6Held), learned,
                     pins);
}

destination siteUpkeep::decide(const ipv4Header& h, const DivertAddress& captured, Duration now) {
    return decideFor(h, captured, now);
}

destination siteUpkeep::decide(const ipv6Header& h, const DivertAddress& captured, Duration now) {
    return decideFor(h, captured, now);
}

template <class View>
destination siteUpkeep::decideFor(const View& h, const DivertAddress& captured, Duration now) {
    // siteReset answers the packet itself: a reset goes back to the program and the packet is not
    // forwarded. Any other verdict sends the packet on as the program sent it.
    switch (sites->decide(h, now)) {
        case siteTunnel:
            return destination::tunnel;
        case siteReset:
            resetLocal(h, captured);
            return destination::answered;
        default:
            return destination::program;
    }
}

void siteUpkeep::resetLocal(const ipv4Header& h, const DivertAddress& captured) {
    // When no reset can be built, nothing is injected or counted. The reset is injected inbound on
    // the interface where the packet was captured.
    auto rst = buildTCPReset(h);
    if (!rst) return;
    ctx.inject(std::span<const uint8_t>(*rst), inboundRecord(captured.ifIdx, captured.subIfIdx));
    countReset(h);
}

void siteUpkeep::resetLocal(const ipv6Header& h, const DivertAddress& captured) {
    // The segment has ACK set (decide resets nothing else): its refusal is the RST+ACK a reset by
    // the peer would be.
    std::optional<ipv6Packet> p = parseIPv6(h.bytes());
    // The refusal is built in a buffer of the minimum IPv6 MTU. A length of zero means none could
    // be built.
    std::array<uint8_t, ipv6MinMTU> rst;
    const size_t n = p ? buildIPv6Refusal(*p, rst) : 0;
    if (n == 0) return;
    DivertAddress addr = inboundRecord(captured.ifIdx, captured.subIfIdx);
    addr.ipv6 = true;
    ctx.inject(std::span<const uint8_t>(rst.data(), n), addr);
    countReset(h);
}

template <class View>
void siteUpkeep::countReset(const View& h) {
    // The counter always goes up. The debug line appears once per destination and source port,
    // tracked in seenReset.
    ctx.stat.siteReset.fetch_add(1, std::memory_order_relaxed);
    if (debugEnabled && firstTime(seenReset, flowDst{dedupKey(h.dstIP()), h.srcPort()})) {
        dbgf("SITE   reset old direct connection to %s so it reconnects through the VPN",
             h.dstIP().withPort(h.dstPort()).c_str());
    }
}

std::span<uint8_t> siteUpkeep::readAnswer(std::span<uint8_t> pkt, const ipv4Header& h) {
    return readAnswerGuarded(pkt, h);
}

std::span<uint8_t> siteUpkeep::readAnswer(std::span<uint8_t> pkt, const ipv6Header& h) {
    return readAnswerGuarded(pkt, h);
}

template <class View>
std::span<uint8_t> siteUpkeep::readAnswerGuarded(std::span<uint8_t> pkt, const View& h) {
    // Any exception is logged and the whole original span is returned.
    try {
        return readAnswerUnguarded(pkt, h);
    } catch (const std::exception& e) {
        logf("sites: DNS inspection error (answer passed through unchanged): %s", e.what());
    } catch (...) {
        logf("sites: DNS inspection error (answer passed through unchanged): %s", "unknown fault");
    }
    return pkt;
}

template <class View>
std::span<uint8_t> siteUpkeep::readAnswerUnguarded(std::span<uint8_t> pkt, const View& h) {
    if (ctx.inspectHook) ctx.inspectHook(pkt);
    Duration now = ctx.clock.now();
    if (std::optional<tcpSegment> t = h.tcp()) {
        // DNS over TCP: a 2-byte length, then the message.
        std::span<uint8_t> payload = t->payload();
        // Only a message wholly inside this segment is read: a length prefix of 300 needs at least
        // 302 payload bytes. TCP answers feed learning but are never rewritten.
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
    // AAAA answers stay when their addresses are learned (the tunnel carries IPv6); otherwise
    // they, and HTTPS answers (whose address hints are not learned), are emptied, so the site is
    // reached at a learned address.
    const bool emptied =
        (res.qtype == dnsTypeAAAA && !sites->learnsIPv6()) || res.qtype == dnsTypeHTTPS;
    if (!res.matched || !emptied) return pkt;
    size_t n = emptyDNSAnswer(*msg);
    if (n == 0) return pkt;
    // Both length fields are rewritten for a message of n bytes. The returned span drops the old
    // records, leaving the IP header, the 8-byte UDP header and n bytes.
    const size_t ihl = h.headerLen();
    setLength(pkt, h, udpField::headerLen + n);
    putBE16(u->bytes().data() + udpField::length, udpField::headerLen + n);
    if (debugEnabled) {
        std::string_view name = trimDot(res.name.view());
        dbgf("SITE   %.*s: IPv6/HTTPS answer emptied so it is reached over IPv4 through the VPN",
             static_cast<int>(name.size()), name.data());
    }
    return pkt.first(ihl + udpField::headerLen + n);
}

void siteUpkeep::tunnelChanged(bool up) {
    // tunnelUp is stored for run on every change. Only a change to up starts a refresh.
    tunnelUp.store(up);
    if (!up) return;
    std::lock_guard<std::mutex> lk(taskMu);
    if (refreshClosed) return;
    // One refresh at a time: a refresh that is still running makes this one a no-op.
    bool idle = false;
    // prewarming is shared with prewarmSites, so a refresh running inline in run's loop also
    // blocks this one.
    if (!prewarming.compare_exchange_strong(idle, true)) return;
    // The previous refresh task has finished its work; reap it before starting the next.
    if (refreshTask.joinable()) refreshTask.join();
    // The thread clears prewarming in prewarmClaimed on every exit.
    refreshTask = std::jthread([this] { prewarmClaimed(); });
}

void siteUpkeep::shutdown() {
    std::jthread refresh;
    {
        std::lock_guard<std::mutex> lk(taskMu);
        refreshClosed = true;
        // The task is moved out under taskMu but joined after the lock is released. The refresh
        // takes taskMu before it ends, so joining while holding the lock would wait forever.
        refresh = std::move(refreshTask);
        // A refresh waiting for its answers ends now rather than at its deadline.
        if (refreshConn != nullptr) (void)refreshConn->shutdown();
    }
    if (refresh.joinable()) refresh.join();
}

void siteUpkeep::run() {
    Duration next = ctx.clock.now() + sitePrewarmEvery;
    for (;;) {
        // sleepUntil returns true once ctx.stopped is set. Refreshes are skipped while the tunnel
        // is down.
        if (ctx.clock.sleepUntil(next, &ctx.stopped)) return;
        next = nextTick(next, sitePrewarmEvery, ctx.clock.now());
        if (tunnelUp.load()) prewarmSites();
    }
}

void siteUpkeep::prewarmSites() {
    bool idle = false;
    if (!prewarming.compare_exchange_strong(idle, true)) return;
    prewarmClaimed();
}

void siteUpkeep::prewarmClaimed() {
    // Clears prewarming on every return path, the early ones included.
    struct releaseOnExit {
        std::atomic<bool>& flag;
        ~releaseOnExit() { flag.store(false); }
    } release{prewarming};

    std::vector<std::string> names = sites->prewarmNames();
    if (names.empty()) return;
    // The socket is IPv4 to port 53 of the resolver, whatever record types are queried.
    auto conn = udp.dialUDP4(dnsIP, 53);
    if (!conn.ok()) {
        if (debugEnabled) dbgf("SITE   prewarm skipped: %s", conn.error().message().c_str());
        return;
    }
    UdpConn& c = **conn;
    {
        std::lock_guard<std::mutex> lk(taskMu);
        // Registering the socket lets shutdown end its reads. If shutdown has already run, the
        // socket is shut here at once.
        refreshConn = &c;
        if (refreshClosed) (void)c.shutdown();
    }
    // Query ids start from the low 16 bits of the wall clock and go up by one per query, wrapping
    // at 65536.
    uint16_t id = static_cast<uint16_t>(ctx.clock.wallNanos() & 0xFFFF);
    int sent = 0;
    std::vector<uint16_t> types{dnsTypeA};
    // Each name is queried for A, and also for AAAA when the router learns IPv6: 10 names then
    // give 20 queries.
    if (sites->learnsIPv6()) types.push_back(dnsTypeAAAA);
    for (const std::string& name : names) {
        for (uint16_t type : types) {
            auto q = buildDNSQuery(id, name, type);
            if (q.ok() && c.write(*q).ok()) ++sent;
            id = static_cast<uint16_t>(id + 1);
        }
    }
    (void)c.setReadDeadline(ctx.clock.now() + prewarmReadTimeout);
    // Answers are only counted here; the router learns from them as they pass through readAnswer.
    // Reading stops at the deadline, on any error, or once as many datagrams as queries have
    // arrived.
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
        // The pointer is cleared before close, so shutdown never touches a closed socket.
        refreshConn = nullptr;
    }
    (void)c.close();
}

}  // namespace quellmark
