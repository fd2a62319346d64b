// Listed web sites when the tunnel carries IPv6: AAAA answers are learned instead of emptied, and
// the learned IPv6 addresses go through the tunnel for every program; an old direct IPv6
// connection to a site is reset; the IPv6 DNS guard is not needed.
// test-labels: tsan
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

// sitesTun6 is the tunnel's IPv6 address from the Address line in the fixture. sitesResolver6 is
// the second DNS server there, the one that answers IPv6 queries.
const IPAddr sitesLocal6 = ip("2001:db8:1::20");
const IPAddr sitesTun6 = ip("2001:db8:66::2");
const IPAddr sitesResolver6 = ip("2001:db8:53::53");
const IPAddr siteWeb6 = ip("2606:2800:220:1::34");

// Builds a record of type 28 (AAAA) whose data is the 16 bytes of addr, so addr must be an IPv6
// address.
DnsRR aaaaRecord(const std::string& name, IPAddr addr, uint32_t ttl = 300) {
    return DnsRR{name, 28, ttl, std::vector<uint8_t>(addr.data(), addr.data() + 16)};
}

struct Sites6 : ::testing::Test {
    ConsoleCapture con{true};
    // The second string configures the tunnel interface. Its IPv6 Address is what makes the tunnel
    // carry IPv6 in these tests.
    SplitHarness m{"AllowedApps = curl\nAllowedDomains = example.com\n",
                   "Address = 2001:db8:66::2/128\nDNS = 198.51.100.53, 2001:db8:53::53\n"};
    void SetUp() override {
        m.process(otherPid, "wget");
        ASSERT_FALSE(m.start());
    }
    // wget asks a server of its own for qname over IPv6; the answer comes back through the
    // tunnel from the tunnel's IPv6 resolver.
    std::vector<MemSent> resolve6(uint16_t port, const std::string& qname, uint16_t qtype,
                                  const std::vector<DnsRR>& answers) {
        // The bind event assigns the port to wget, so the query is attributed to a program that is
        // not listed.
        m.socketEvent(DivertEvent::socketBind, protoUDP, port, otherPid, true);
        m.send(udp6Packet(sitesLocal6, port, ip("2001:db8:1::1"), 53, dnsQuery(9, qname, qtype)));
        // Even though it is addressed to wget's own server, the query leaves through the tunnel.
        EXPECT_EQ(m.tunnelled().size(), 1u);
        // The test uses injected() as a running total, so the count taken here lets the function
        // return only what this reply caused.
        size_t before = m.injected().size();
        m.reply(
            udp6Packet(sitesResolver6, 53, sitesTun6, port, dnsAnswer(9, qname, qtype, answers)));
        auto in = m.injected();
        return std::vector<MemSent>(in.begin() + static_cast<long>(before), in.end());
    }
};

TEST_F(Sites6, AnAAAAAnswerIsLearnedAndDeliveredAndTheAddressGoesThroughTheTunnel) {
    // With no IPv6 DNS guard, IPv6 queries need no special handling: the previous check shows they
    // reach the tunnel's resolver like IPv4 ones.
    EXPECT_EQ(m.v6, nullptr) << "no IPv6 DNS guard: IPv6 DNS goes to the tunnel's resolver";
    const auto answer =
        dnsAnswer(9, "www.example.com", 28, {aaaaRecord("www.example.com", siteWeb6)});
    // The delivered payload must be byte for byte the resolver's answer; the AAAA record is kept,
    // not stripped.
    auto in = resolve6(53200, "www.example.com", 28, {aaaaRecord("www.example.com", siteWeb6)});
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(udpPayload(in[0].pkt), answer) << "not emptied";
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    // The address is learned at the current clock time, so a lookup at m.clock.now() finds it.
    EXPECT_TRUE(m.engine->siteRouterOrNull()->isSiteIP(siteWeb6, m.clock.now()));

    // wget is not tunnelled by its own rule, but its new connection to the site is.
    m.owns6(protoTCP, 50200, otherPid);
    m.send(tcpPacket(sitesLocal6, 50200, siteWeb6, 443, tcpSYN, 1440));
    m.send(tcpPacket(sitesLocal6, 50200, siteWeb6, 443, tcpACK));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pktSrc(out[0]), sitesTun6);
    EXPECT_EQ(pktDst(out[0]), siteWeb6);
    // 1360 is the 1420-byte tunnel MTU used in the oversize tests, less 40 bytes of IPv6 header
    // and 20 of TCP; the SYN asked for 1440.
    EXPECT_EQ(pktMSS(out[0]), 1360);
    EXPECT_TRUE(checksumsValid(out[1]));
    EXPECT_TRUE(m.passed().empty());
    // siteOut counts both segments, the SYN and the ACK.
    EXPECT_EQ(m.engine->stats().siteOut.load(), 2u);
    // The flow is looked up by family, protocol and local port, and it must be marked as a site
    // flow.
    auto e = m.engine->flows().lookup(family::v6, protoTCP, 50200);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->site);

    // Another address of no listed name stays direct.
    m.owns6(protoTCP, 50201, otherPid);
    // This address was never learned from an answer, so it passes directly.
    m.send(tcpPacket(sitesLocal6, 50201, ip("2606:4700::1111"), 443, tcpSYN));
    EXPECT_TRUE(m.tunnelled().empty());
    EXPECT_EQ(m.passed().size(), 1u);
}

TEST_F(Sites6, AnswersOverIPv4TeachIPv6AddressesTooAndHTTPSAnswersAreStillEmptied) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 53210, otherPid);
    m.send(udpPacket(SplitHarness::localIP, 53210, ip("192.168.1.1"), 53,
                     dnsQuery(5, "example.com", 28)));
    (void)m.tunnelled();
    // Here the AAAA answer arrives over IPv4 from the tunnel's resolver, and it still teaches the
    // IPv6 address.
    m.reply(udpPacket(resolverIP, 53, tunIP, 53210,
                      dnsAnswer(5, "example.com", 28, {aaaaRecord("example.com", siteWeb6)})));
    EXPECT_TRUE(m.engine->siteRouterOrNull()->isSiteIP(siteWeb6, m.clock.now()));

    // 65 is the HTTPS record type. Its answer reaches wget with every record section emptied.
    auto in = resolve6(53211, "example.com", 65, {});
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(dnsRecordCounts(udpPayload(in[0].pkt)), (std::array<uint16_t, 3>{0, 0, 0}));
    EXPECT_TRUE(checksumsValid(in[0].pkt));
}

TEST_F(Sites6, LocalIPv6AddressesAreNeverLearned) {
    // Unique-local (fd00::), link-local (fe80::) and loopback (::1) answers are all ignored, so no
    // address is counted.
    resolve6(53220, "example.com", 28,
             {aaaaRecord("example.com", ip("fd00::5")), aaaaRecord("example.com", ip("fe80::5")),
              aaaaRecord("example.com", ip("::1"))});
    EXPECT_EQ(m.engine->siteRouterOrNull()->counts().first, 0u);
}

TEST_F(Sites6, AnOldDirectIPv6ConnectionToASiteIsReset) {
    // The site's address must be learned first, or the segment below would simply pass directly.
    resolve6(53230, "example.com", 28, {aaaaRecord("example.com", siteWeb6)});
    const size_t before = m.injected().size();
    m.owns6(protoTCP, 50230, otherPid);
    PacketFields seg;
    seg.src = sitesLocal6;
    seg.srcPort = 50230;
    seg.dst = siteWeb6;
    seg.dstPort = 443;
    seg.tcpFlags = tcpACK;
    seg.payload.assign(100, 'x');
    // A data-bearing ACK to a now-tunnelled site, from a connection opened directly: it cannot
    // move into the tunnel, so it is answered with a reset.
    m.send(buildPacket(seg));
    EXPECT_TRUE(m.passed().empty()) << "the segment is dropped";
    EXPECT_TRUE(m.tunnelled().empty());
    auto in = m.injected();
    ASSERT_EQ(in.size(), before + 1);
    const auto& rst = in[before].pkt;
    EXPECT_EQ(pktSrc(rst), siteWeb6);
    EXPECT_EQ(pktDst(rst), sitesLocal6);
    EXPECT_EQ(pktDstPort(rst), 50230);
    EXPECT_EQ(pktTCPFlags(rst), tcpRST | tcpACK);
    EXPECT_EQ(pktSeq(rst), 5000u);
    // 1100 is the segment's sequence number plus its 100 payload bytes, assuming the packet
    // builder's default sequence of 1000 seen in the oversize tests.
    EXPECT_EQ(pktAck(rst), 1100u);
    EXPECT_TRUE(checksumsValid(rst));
    // The reset is injected inbound, marked as IPv6, as if it came from the site.
    EXPECT_TRUE(in[before].addr.ipv6);
    EXPECT_FALSE(in[before].addr.outbound);
    EXPECT_EQ(m.engine->stats().siteReset.load(), 1u);
}

TEST(Sites6Refresh, TheRefreshAsksForIPv6AddressesToo) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\nAllowedDomains = www.example.com\n",
                   "Address = 2001:db8:66::2/128\n");
    ASSERT_FALSE(m.start());
    // Bringing the tunnel up starts the address refresh for the listed domain.
    m.engine->setTunnelUp(true);
    // The refresh's queries are captured like any program's and go through the tunnel.
    ASSERT_TRUE(eventually([&] { return m.vtun->queued() >= 2; }));
    auto qs = m.tunnelled();
    ASSERT_EQ(qs.size(), 2u);
    // The A query (type 1) comes first, then the AAAA query (type 28).
    EXPECT_EQ(dnsQuestion(udpPayload(qs[0])),
              std::make_pair(std::string("www.example.com"), uint16_t{1}));
    EXPECT_EQ(dnsQuestion(udpPayload(qs[1])),
              std::make_pair(std::string("www.example.com"), uint16_t{28}));
}

}  // namespace
}  // namespace quellmark::testing
