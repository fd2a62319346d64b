// Site routing on the in-memory platform: answers for listed names learned on their way back
// through the tunnel and the next connection pinned; AAAA and HTTPS answers emptied; faults in
// the inspection contained; resets of old direct connections; the full-queue drop of site flows;
// the IPv6 DNS guard; and the address refresh through an ordinary UDP socket.
// test-labels: tsan
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

struct Sites : ::testing::Test {
    ConsoleCapture con{true};
    SplitHarness m{
        "AllowedApps = curl\nDisallowedIPs = 198.51.100.7\nAllowedDomains = example.com\n"
        "AllowedCIDRs = 203.0.113.0/24\n"};
    void SetUp() override {
        m.process(curlPid, "curl");
        m.process(otherPid, "wget");
        ASSERT_FALSE(m.start());
        m.owns(protoTCP, 50100, otherPid);
        m.owns(protoTCP, 50101, otherPid);
    }
    // wget asks the local resolver for qname; the answer comes back through the tunnel.
    std::vector<MemSent> resolve(uint16_t port, const std::string& qname, uint16_t qtype,
                                 const std::vector<DnsRR>& answers) {
        m.socketEvent(DivertEvent::socketBind, protoUDP, port, otherPid);
        m.send(udpPacket(SplitHarness::localIP, port, ip("192.168.1.1"), 53,
                         dnsQuery(9, qname, qtype)));
        EXPECT_EQ(m.tunnelled().size(), 1u);
        size_t before = m.injected().size();
        m.reply(udpPacket(resolverIP, 53, tunIP, port, dnsAnswer(9, qname, qtype, answers)));
        auto in = m.injected();
        return std::vector<MemSent>(in.begin() + static_cast<long>(before), in.end());
    }
    bool isSite(const char* addr) {
        return m.engine->siteRouterOrNull()->isSiteIP(ip(addr), m.clock.now());
    }
};

TEST_F(Sites, AnswerForAListedNameIsLearnedAndTheNextConnectionIsPinned) {
    auto answer = dnsAnswer(
        9, "shop.example.com", 1,
        {cnameRecord("shop.example.com", "edge.cdn.net"), aRecord("edge.cdn.net", webIP)});
    auto in =
        resolve(53100, "shop.example.com", 1,
                {cnameRecord("shop.example.com", "edge.cdn.net"), aRecord("edge.cdn.net", webIP)});
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(udpPayload(in[0].pkt), answer) << "an A answer is never emptied";
    EXPECT_EQ(pktSrc(in[0].pkt), ip("192.168.1.1"));
    EXPECT_TRUE(isSite("93.184.216.34"));
    EXPECT_EQ(con.linesWith("[dbg] SITE   shop"),
              std::vector<std::string>{"[dbg] SITE   shop.example.com → [93.184.216.34] learned "
                                       "(new connections to it go through the VPN)\n"});

    // wget is not tunnelled by its own rule, but its new connection to the site is.
    m.send(tcpPacket(SplitHarness::localIP, 50100, webIP, 443, tcpSYN, 1460));
    m.send(tcpPacket(SplitHarness::localIP, 50100, webIP, 443, tcpACK));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pktSrc(out[0]), tunIP);
    EXPECT_EQ(pktMSS(out[0]), 1380);
    EXPECT_TRUE(m.passed().empty());
    const splitStats& s = m.engine->stats();
    EXPECT_EQ(s.siteOut.load(), 2u);
    EXPECT_EQ(s.out.load(), 3u);  // the query and the two segments
    auto e = m.engine->flows().lookup(protoTCP, 50100);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->site);
    EXPECT_EQ(con.linesWith("[dbg] SITE   TCP"),
              std::vector<std::string>{
                  "[dbg] SITE   TCP 93.184.216.34:443  (website routed through the VPN)\n"});
}

TEST_F(Sites, ExcludedAddressesAreNeverLearned) {
    resolve(53101, "example.com", 1,
            {aRecord("example.com", ip("192.0.2.1")), aRecord("example.com", ip("198.51.100.7")),
             aRecord("example.com", ip("10.1.2.3")), aRecord("example.com", ip("93.184.216.35"))});
    EXPECT_FALSE(isSite("192.0.2.1")) << "the endpoint";
    EXPECT_FALSE(isSite("198.51.100.7")) << "a disallowed address";
    EXPECT_FALSE(isSite("10.1.2.3")) << "a private address";
    EXPECT_TRUE(isSite("93.184.216.35"));
    EXPECT_EQ(con.linesWith("[dbg] SITE   example.com →"),
              std::vector<std::string>{"[dbg] SITE   example.com → [93.184.216.35] learned (new "
                                       "connections to it go through the VPN)\n"});
}

TEST_F(Sites, OnlyTheResolversAnswerToAQueryOfThePortTeachesAndIsDelivered) {
    // A and AAAA asked together on one socket, as stub resolvers do.
    m.socketEvent(DivertEvent::socketBind, protoUDP, 53110, otherPid);
    for (auto [id, qtype] : {std::pair<uint16_t, uint16_t>{21, 1}, {22, 28}}) {
        m.send(udpPacket(SplitHarness::localIP, 53110, ip("192.168.1.1"), 53,
                         dnsQuery(id, "shop.example.com", qtype)));
    }
    ASSERT_EQ(m.tunnelled().size(), 2u);
    const IPAddr pinned = ip("45.33.32.156");
    auto answer = [&](uint16_t id) {
        return dnsAnswer(id, "shop.example.com", 1, {aRecord("shop.example.com", pinned)});
    };

    struct {
        const char* what;
        IPAddr from;
        uint16_t fromPort;
        uint16_t id;
        const char* line;  // null: no new line (one per remote address and local port)
    } forged[] = {
        {"another host, the query's ID", ip("203.0.113.66"), 53, 21,
         "[dbg] DROP   UDP reply from 203.0.113.66:53 → local port 53110 did not come from the "
         "VPN's resolver (dropped)\n"},
        {"the resolver, an ID no query had", resolverIP, 53, 23,
         "[dbg] DROP   UDP reply from 198.51.100.53:53 → local port 53110 answers no query of "
         "that port (dropped)\n"},
        {"the resolver's address, another port", resolverIP, 5353, 21, nullptr},
    };
    uint64_t drops = 0;
    for (const auto& f : forged) {
        SCOPED_TRACE(f.what);
        size_t lines = con.linesWith("[dbg] DROP   UDP").size();
        m.reply(udpPacket(f.from, f.fromPort, tunIP, 53110, answer(f.id)));
        EXPECT_TRUE(m.injected().empty()) << "reached the application";
        EXPECT_FALSE(isSite("45.33.32.156")) << "taught the site router";
        EXPECT_EQ(m.engine->stats().natMiss.load(), ++drops);
        if (f.line != nullptr) {
            EXPECT_EQ(con.linesWith(f.line).size(), 1u) << con.outText();
        } else {
            EXPECT_EQ(con.linesWith("[dbg] DROP   UDP").size(), lines);
        }
    }

    // The resolver's answers to both queries still arrive, in either order.
    m.reply(
        udpPacket(resolverIP, 53, tunIP, 53110,
                  dnsAnswer(22, "shop.example.com", 28,
                            {DnsRR{"shop.example.com", 28, 300, std::vector<uint8_t>(16, 1)}})));
    m.reply(udpPacket(resolverIP, 53, tunIP, 53110, answer(21)));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(dnsID(udpPayload(in[0].pkt)), 22);
    EXPECT_EQ(udpPayload(in[1].pkt), answer(21));
    EXPECT_EQ(pktSrc(in[1].pkt), ip("192.168.1.1"));
    EXPECT_TRUE(isSite("45.33.32.156"));
    EXPECT_EQ(m.engine->stats().natMiss.load(), drops);
}

class EmptiedAnswers : public Sites, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(EmptiedAnswers, ListedAnswerShrinksToHeaderAndQuestionWithValidChecksums) {
    const uint16_t qtype = GetParam();
    DnsRR rr{"example.com", qtype, 300, std::vector<uint8_t>(qtype == 28 ? 16 : 12, 1)};
    auto in = resolve(53102, "www.example.com", qtype, {rr, rr});
    ASSERT_EQ(in.size(), 1u);
    const auto& p = in[0].pkt;
    EXPECT_TRUE(checksumsValid(p));
    auto msg = udpPayload(p);
    auto query = dnsQuery(9, "www.example.com", qtype);
    ASSERT_EQ(msg.size(), query.size()) << "header and question only";
    EXPECT_EQ(dnsRecordCounts(msg), (std::array<uint16_t, 3>{0, 0, 0}));
    EXPECT_EQ(dnsQuestion(msg), std::make_pair(std::string("www.example.com"), qtype));
    EXPECT_EQ(p.size(), 20 + 8 + msg.size());
    EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(p.size())) << "IPv4 total length";
    EXPECT_EQ(pktSrc(p), ip("192.168.1.1"));
    EXPECT_EQ(pktDst(p), SplitHarness::localIP);
    EXPECT_EQ(con.linesWith("[dbg] SITE   www.example.com: IPv6/HTTPS"),
              std::vector<std::string>{"[dbg] SITE   www.example.com: IPv6/HTTPS answer emptied "
                                       "so it is reached over IPv4 through the VPN\n"});
}

INSTANTIATE_TEST_SUITE_P(AAAAAndHTTPS, EmptiedAnswers, ::testing::Values(28, 65));

TEST_F(Sites, FaultInTheInspectionIsReportedAndTheAnswerPassesUnchanged) {
    m.engine->setInspectHook(
        [](std::span<const uint8_t>) { throw std::runtime_error("malformed record walk"); });
    auto answer = dnsAnswer(9, "example.com", 28,
                            {DnsRR{"example.com", 28, 300, std::vector<uint8_t>(16, 1)}});
    auto in = resolve(53103, "example.com", 28,
                      {DnsRR{"example.com", 28, 300, std::vector<uint8_t>(16, 1)}});
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(udpPayload(in[0].pkt), answer);
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    EXPECT_EQ(con.linesWith("[core] sites: DNS inspection error"),
              std::vector<std::string>{"[core] sites: DNS inspection error (answer passed through "
                                       "unchanged): malformed record walk\n"});
}

TEST_F(Sites, OldDirectConnectionToASiteIsResetOncePerSegmentWithOneDebugLine) {
    resolve(53104, "example.com", 1, {aRecord("example.com", webIP)});
    const size_t before = m.injected().size();
    PacketFields seg;
    seg.proto = protoTCP;
    seg.src = SplitHarness::localIP;
    seg.srcPort = 50101;
    seg.dst = webIP;
    seg.dstPort = 443;
    seg.tcpFlags = tcpACK;
    seg.seq = 1000;
    seg.ack = 5000;
    seg.payload.assign(100, 'x');
    m.send(buildPacket(seg));
    m.send(buildPacket(seg));
    EXPECT_TRUE(m.passed().empty()) << "the segments are dropped";
    EXPECT_TRUE(m.tunnelled().empty());
    auto in = m.injected();
    ASSERT_EQ(in.size(), before + 2);
    const auto& rst = in[before].pkt;
    EXPECT_EQ(rst.size(), 40u);
    EXPECT_EQ(pktSrc(rst), webIP);
    EXPECT_EQ(pktSrcPort(rst), 443);
    EXPECT_EQ(pktDst(rst), SplitHarness::localIP);
    EXPECT_EQ(pktDstPort(rst), 50101);
    EXPECT_EQ(pktTCPFlags(rst), tcpRST | tcpACK);
    EXPECT_EQ(pktSeq(rst), 5000u);
    EXPECT_EQ(pktAck(rst), 1100u);
    EXPECT_TRUE(checksumsValid(rst));
    EXPECT_FALSE(in[before].addr.outbound);
    EXPECT_EQ(in[before].addr.ifIdx, SplitHarness::ifIdx);
    EXPECT_TRUE(in[before].addr.ipChecksum && in[before].addr.tcpChecksum);
    EXPECT_EQ(m.engine->stats().siteReset.load(), 2u);
    EXPECT_EQ(m.engine->stats().direct.load(), 0u);
    EXPECT_EQ(con.linesWith("[dbg] SITE   reset"),
              std::vector<std::string>{"[dbg] SITE   reset old direct connection to "
                                       "93.184.216.34:443 so it reconnects through the VPN\n"});
}

TEST_F(Sites, SiteFlowIsDroppedWhenTheTunnelQueueIsFull) {
    for (size_t i = 0; i < virtualTun::outboundCapacity; ++i) {
        ASSERT_TRUE(m.vtun->queueOutbound(std::vector<uint8_t>(20, 0)));
    }
    m.send(tcpPacket(SplitHarness::localIP, 50100, ip("203.0.113.10"), 443, tcpSYN));
    EXPECT_TRUE(m.passed().empty()) << "a site flow never leaves directly";
    EXPECT_EQ(m.engine->stats().siteOut.load(), 1u);
    EXPECT_EQ(m.engine->stats().out.load(), 1u);
}

TEST_F(Sites, IPv6GuardHoldsListedQueriesAndPassesTheRest) {
    ASSERT_NE(m.v6, nullptr);
    const IPAddr a = ip("fd00::20"), r = ip("2001:db8::53");
    auto held = udp6Packet(a, 5353, r, 53, dnsQuery(1, "Shop.Example.com", 28));
    auto other = udp6Packet(a, 5354, r, 53, dnsQuery(2, "example.net", 28));
    auto behindExt = udp6Packet(a, 5355, r, 53, dnsQuery(3, "example.com", 28), true);
    DivertAddress addr;
    addr.outbound = true;
    addr.ipv6 = true;
    addr.ifIdx = 9;
    for (const auto& p : {held, held, other, behindExt}) m.v6->capture(p, addr);
    ASSERT_TRUE(m.v6->waitIdle());
    auto sent = m.v6->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].pkt, other);
    EXPECT_EQ(sent[0].addr.ifIdx, 9u);
    EXPECT_TRUE(sent[0].addr.outbound);
    EXPECT_EQ(sent[1].pkt, behindExt);
    EXPECT_EQ(m.engine->stats().v6Held.load(), 2u);
    EXPECT_EQ(con.linesWith("[dbg] SITE   Shop"),
              std::vector<std::string>{"[dbg] SITE   Shop.Example.com: IPv6 DNS lookup held back "
                                       "so it resolves over IPv4 through the VPN\n"});
}

TEST(SitesStart, RefusedIPv6GuardIsAWarningAndTheEngineRunsWithoutIt) {
    ConsoleCapture con(false);
    SplitHarness m("AllowedApps = curl\nAllowedDomains = example.com\n");
    m.divert.failOpen("outbound and ipv6",
                      Error("The calling application does not have Administrator privileges",
                            ErrKind::permission, 5));
    ASSERT_FALSE(m.start());
    EXPECT_EQ(m.v6, nullptr);
    EXPECT_EQ(con.out(),
              std::vector<std::string>{
                  "[core] sites: IPv6 DNS guard unavailable (The calling application does not "
                  "have Administrator privileges); machines resolving over IPv6 may reach listed "
                  "sites directly\n"});
    EXPECT_EQ(m.divert.handles().size(), 3u);
    EXPECT_EQ(m.engine->stats().v6Held.load(), 0u);
}

// The address refresh: its queries leave through an ordinary socket, are captured and tunnelled
// like any DNS query, and their answers are learned on the way back to the socket.
struct Refresh : ::testing::Test {
    ConsoleCapture con{true};
    SplitHarness m{"AllowedApps = curl\nAllowedDomains = example.com, www.example.org\n"};
    void SetUp() override { ASSERT_FALSE(m.start()); }
    std::vector<std::vector<uint8_t>> waitQueries(size_t n) {
        EXPECT_TRUE(eventually([&] { return m.vtun->queued() >= n; }));
        return m.tunnelled();
    }
    bool refreshLine(const std::string& counts) {
        return eventually([&] {
            return con.linesWith("[dbg] SITE   refreshed site addresses through the VPN (" +
                                 counts + " answers)")
                       .size() == 1;
        });
    }
};

TEST_F(Refresh, TunnelUpQueriesEveryNameAndLearnsTheAnswers) {
    m.clock.setWallNanos(0x1234FFFE);  // query ids start at 0xFFFE and wrap
    m.engine->setTunnelUp(true);
    auto qs = waitQueries(3);
    ASSERT_EQ(qs.size(), 3u);
    const char* names[] = {"example.com", "www.example.com", "www.example.org"};
    const uint16_t ids[] = {0xFFFE, 0xFFFF, 0x0000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pktSrc(qs[i]), tunIP);
        EXPECT_EQ(pktDst(qs[i]), resolverIP);
        auto msg = udpPayload(qs[i]);
        EXPECT_EQ(dnsQuestion(msg), std::make_pair(std::string(names[i]), uint16_t{1}));
        EXPECT_EQ(dnsID(msg), ids[i]);
    }
    for (size_t i = 0; i < 3; ++i) {
        auto msg = udpPayload(qs[i]);
        auto answer =
            dnsAnswer(dnsID(msg), names[i], 1,
                      {aRecord(names[i], IPAddr::v4(93, 184, 216, static_cast<uint8_t>(40 + i)))});
        m.reply(udpPacket(resolverIP, 53, tunIP, pktSrcPort(qs[i]), answer));
    }
    EXPECT_TRUE(refreshLine("3/3"));
    EXPECT_EQ(m.udp.dials(), 1);
    for (const char* a : {"93.184.216.40", "93.184.216.41", "93.184.216.42"}) {
        EXPECT_TRUE(m.engine->siteRouterOrNull()->isSiteIP(ip(a), m.clock.now())) << a;
    }
}

TEST_F(Refresh, UnansweredRefreshEndsAtItsDeadlineAndASecondHealthyReportAddsNone) {
    m.engine->setTunnelUp(true);
    ASSERT_EQ(waitQueries(3).size(), 3u);
    m.engine->setTunnelUp(true);  // while the first refresh waits for answers
    // Housekeeping, statistics, site refresh task and the waiting refresh.
    ASSERT_TRUE(m.clock.waitForSleepers(4));
    m.clock.advance(std::chrono::seconds(3));
    EXPECT_TRUE(refreshLine("0/3"));
    m.stop();
    EXPECT_EQ(m.udp.dials(), 1);
}

TEST_F(Refresh, RefreshTaskRunsEvery240SecondsWhileHealthy) {
    m.engine->setTunnelUp(true);
    waitQueries(3);
    ASSERT_TRUE(m.clock.waitForSleepers(4));
    m.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(refreshLine("0/3"));
    m.clock.advance(std::chrono::seconds(237));  // the first tick, 240 s after Start
    EXPECT_EQ(waitQueries(3).size(), 3u);
    EXPECT_EQ(m.udp.dials(), 2);
}

TEST_F(Refresh, SocketFailureSkipsTheRefresh) {
    m.udp.failDial(Error("socket: too many open files"));
    m.engine->setTunnelUp(true);
    EXPECT_TRUE(eventually([&] {
        return con.linesWith("[dbg] SITE   prewarm skipped: socket: too many open files").size() ==
               1;
    }));
}

TEST(RefreshRangesOnly, NoSocketIsOpenedWithoutListedNames) {
    SplitHarness m("AllowedApps = curl\nAllowedCIDRs = 203.0.113.0/24\n");
    ASSERT_FALSE(m.start());
    m.engine->setTunnelUp(true);
    m.stop();  // joins the refresh
    EXPECT_EQ(m.udp.dials(), 0);
}

}  // namespace
}  // namespace quellmark::testing
