// The inbound path on the in-memory platform: replies matched to their flows by protocol and
// local port, rewritten back and injected on the flow's interface; NAT misses; what the device
// writes that is not TCP or UDP.
// test-labels: tsan
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

struct Inbound : ::testing::Test {
    // Debug output is switched on before the engine starts, as in production.
    ConsoleCapture con{true};
    SplitHarness m{"AllowedApps = curl\n"};
    void SetUp() override {
        m.process(curlPid, "curl");
        ASSERT_FALSE(m.start());
    }
    // A tunnelled TCP flow from local port `port` to webIP:443.
    void openFlow(uint16_t port) {
        m.socketEvent(DivertEvent::socketConnect, protoTCP, port, curlPid);
        m.send(tcpPacket(SplitHarness::localIP, port, webIP, 443, tcpSYN, 1460));
        ASSERT_EQ(m.tunnelled().size(), 1u);
    }
};

TEST_F(Inbound, SynAckIsRewrittenToTheLocalAddressClampedAndInjected) {
    openFlow(50000);
    m.reply(tcpPacket(webIP, 443, tunIP, 50000, tcpSYN | tcpACK, 1460));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    const auto& p = in[0].pkt;
    EXPECT_EQ(pktSrc(p), webIP) << "a flow that is not DNS keeps its source";
    EXPECT_EQ(pktDst(p), SplitHarness::localIP);
    EXPECT_EQ(pktDstPort(p), 50000);
    EXPECT_EQ(pktMSS(p), 1380);
    EXPECT_TRUE(checksumsValid(p));
    const DivertAddress& a = in[0].addr;
    EXPECT_FALSE(a.outbound);
    EXPECT_FALSE(a.loopback);
    EXPECT_FALSE(a.impostor);
    EXPECT_FALSE(a.ipv6);
    EXPECT_EQ(a.ifIdx, SplitHarness::ifIdx);
    EXPECT_EQ(a.subIfIdx, SplitHarness::subIfIdx);
    // The engine wrote the checksums: the driver must not compute them again.
    EXPECT_TRUE(a.ipChecksum && a.tcpChecksum && a.udpChecksum);
    EXPECT_EQ(m.engine->stats().in.load(), 1u);
    EXPECT_EQ(m.engine->stats().natMiss.load(), 0u);
}

TEST_F(Inbound, AReplysChecksumErrorIsKeptForTheLocalStackToFind) {
    openFlow(50002);
    auto good = tcpPacket(webIP, 443, tunIP, 50002, tcpACK, std::nullopt, {9, 8, 7});
    auto bad = good;
    bad[bad.size() - 1] ^= 0x10;  // damaged before it entered the tunnel
    m.reply(good);
    m.reply(bad);
    auto in = m.injected();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(pktDst(in[1].pkt), SplitHarness::localIP);
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    EXPECT_FALSE(checksumsValid(in[1].pkt)) << "a recomputation would vouch for the damage";
    EXPECT_TRUE(in[1].addr.ipChecksum && in[1].addr.tcpChecksum)
        << "nor may the driver recompute it, which it does for a flag left clear";
}

TEST_F(Inbound, OnlyProtocolAndLocalPortSelectTheFlow) {
    openFlow(50001);
    // From another address than the flow went to: still delivered.
    m.reply(tcpPacket(ip("203.0.113.9"), 8080, tunIP, 50001, tcpACK));
    ASSERT_EQ(m.injected().size(), 1u);
    // Same port number, other protocol: no flow.
    m.reply(udpPacket(webIP, 443, tunIP, 50001));
    EXPECT_EQ(m.injected().size(), 1u);
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);
    EXPECT_EQ(m.engine->stats().inUDP.load(), 1u);
}

TEST_F(Inbound, NatMissesAreDroppedWithDebugLinesAsSpecified) {
    for (int i = 0; i < 2; ++i) m.reply(tcpPacket(webIP, 443, tunIP, 40000, tcpSYN | tcpACK));
    m.reply(tcpPacket(webIP, 443, tunIP, 40000, tcpACK));  // no SYN: no line
    for (int i = 0; i < 3; ++i) m.reply(udpPacket(webIP, 3478, tunIP, 40001));
    m.reply(udpPacket(ip("1.1.1.1"), 3478, tunIP, 40001));
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 7u);
    EXPECT_EQ(con.linesWith("[dbg] DROP   TCP"),
              std::vector<std::string>(
                  2,
                  "[dbg] DROP   TCP reply from 93.184.216.34:443 had no matching connection "
                  "(ignored)\n"));
    EXPECT_EQ(con.linesWith("[dbg] DROP   UDP"),
              (std::vector<std::string>{
                  "[dbg] DROP   UDP reply from 93.184.216.34:3478 → local port 40001 had no "
                  "matching connection (dropped)\n",
                  "[dbg] DROP   UDP reply from 1.1.1.1:3478 → local port 40001 had no matching "
                  "connection (dropped)\n"}));
}

TEST_F(Inbound, PacketsThatAreNotTCPOrUDPCountOnlyAsReceived) {
    auto icmp = udpPacket(webIP, 0, tunIP, 0);
    icmp[9] = 1;
    m.reply(icmp);
    m.reply({0x45, 0x00});
    const splitStats& s = m.engine->stats();
    EXPECT_EQ(s.in.load(), 2u);
    EXPECT_EQ(s.inUDP.load() + s.natMiss.load(), 0u);
    EXPECT_TRUE(m.injected().empty());
}

TEST_F(Inbound, WithoutSitesDNSAnswersAreNeverInspected) {
    m.send(udpPacket(SplitHarness::localIP, 53001, ip("192.168.1.1"), 53,
                     dnsQuery(1, "example.com", 28)));
    ASSERT_EQ(m.tunnelled().size(), 1u);
    auto answer = dnsAnswer(1, "example.com", 28,
                            {DnsRR{"example.com", 28, 300, std::vector<uint8_t>(16, 1)}});
    m.reply(udpPacket(resolverIP, 53, tunIP, 53001, answer));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(udpPayload(in[0].pkt), answer);
}

TEST_F(Inbound, DNSFlowTakesRepliesOnlyFromTheResolversPort53) {
    // Over TCP the resolver's address and port are checked; the stream carries no ID to compare.
    m.send(tcpPacket(SplitHarness::localIP, 41000, ip("8.8.4.4"), 53, tcpSYN, 1460));
    // A query whose ID is 0x0100 (a 2-byte message is all the engine reads).
    m.send(udpPacket(SplitHarness::localIP, 53002, ip("192.168.1.1"), 53, {1, 0}));
    ASSERT_EQ(m.tunnelled().size(), 2u);
    struct {
        std::vector<uint8_t> pkt;
        bool delivered;
    } cases[] = {
        {tcpPacket(ip("203.0.113.9"), 53, tunIP, 41000, tcpSYN | tcpACK), false},
        {tcpPacket(resolverIP, 80, tunIP, 41000, tcpSYN | tcpACK), false},
        {tcpPacket(resolverIP, 53, tunIP, 41000, tcpSYN | tcpACK), true},
        {udpPacket(resolverIP, 53, tunIP, 53002, {1}), false},  // too short for an ID
        {udpPacket(resolverIP, 53, tunIP, 53002, {0, 1}), false},
        {udpPacket(resolverIP, 53, tunIP, 53002, {1, 0}), true},
    };
    size_t delivered = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        m.reply(cases[i].pkt);
        if (cases[i].delivered) ++delivered;
        EXPECT_EQ(m.injected().size(), delivered) << "case " << i;
    }
    EXPECT_EQ(m.engine->stats().natMiss.load(), std::size(cases) - delivered);
    EXPECT_EQ(con.linesWith("[dbg] DROP   TCP reply from 203.0.113.9:53 → local port 41000 did "
                            "not come from the VPN's resolver (dropped)")
                  .size(),
              1u);
}

TEST_F(Inbound, HousekeepingForgetsIdleFlows) {
    openFlow(50002);
    ASSERT_TRUE(m.clock.waitForSleepers(2));  // housekeeping and statistics
    m.clock.advance(std::chrono::seconds(301));
    // The housekeeping task sweeps on its own task: wait until it has.
    for (int i = 0; i < 1000 && m.engine->flows().size() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(m.engine->flows().size(), 0u);
    m.reply(tcpPacket(webIP, 443, tunIP, 50002, tcpACK));
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);
}

}  // namespace
}  // namespace quellmark::testing
