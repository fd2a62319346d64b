// Packets longer than the tunnel's MTU on the split tunnel's path, on the in-memory platform:
// TCP super-packets leave in segments, datagrams in fragments or, with don't-fragment set, are
// answered with ICMP "fragmentation needed"; fragmented replies out of the tunnel reach their
// flow.
// test-labels: tsan
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

constexpr size_t kMtu = 1420;  // the harness's configuration sets none

struct Oversize : ::testing::Test {
    ConsoleCapture con;
    SplitHarness m{"AllowedApps = curl\n"};
    void SetUp() override {
        m.process(curlPid, "curl");
        ASSERT_FALSE(m.start());
    }
    void tunnelPort(uint8_t proto, uint16_t port) {
        m.socketEvent(DivertEvent::socketConnect, proto, port, curlPid);
    }
};

// The IPv4 fragments of pkt, payloads of `each` bytes (a multiple of 8), cut by hand.
std::vector<std::vector<uint8_t>> fragmentsOf(const std::vector<uint8_t>& pkt, size_t each) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 20; at < pkt.size(); at += each) {
        size_t len = std::min(each, pkt.size() - at);
        std::vector<uint8_t> f(pkt.begin(), pkt.begin() + 20);
        f.insert(f.end(), pkt.begin() + at, pkt.begin() + at + len);
        putBE16(f.data() + 2, uint16_t(f.size()));
        putBE16(f.data() + 6, uint16_t((at - 20) / 8 | (at + len < pkt.size() ? 0x2000 : 0)));
        putBE16(f.data() + 10, 0);
        putBE16(f.data() + 10, uint16_t(~refSum(std::span<const uint8_t>(f.data(), 20))));
        out.push_back(f);
    }
    return out;
}

TEST_F(Oversize, TCPSuperPacketLeavesInSegmentsOfTheTunnel) {
    tunnelPort(protoTCP, 50000);
    PacketSpec s;
    s.src = SplitHarness::localIP;
    s.srcPort = 50000;
    s.payload = filler(6000);
    s.tcpFlags = tcpACK | 0x08;  // PSH
    m.send(buildPacket(s));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 5u);  // 1380 payload bytes each
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_LE(out[i].size(), kMtu);
        EXPECT_EQ(pktSrc(out[i]), tunIP);
        EXPECT_TRUE(checksumsValid(out[i]));
        EXPECT_EQ(pktSeq(out[i]), 1000 + payload.size());
        EXPECT_EQ(pktTCPFlags(out[i]), i + 1 < out.size() ? tcpACK : tcpACK | 0x08);
        payload.insert(payload.end(), out[i].begin() + 40, out[i].end());
    }
    EXPECT_EQ(payload, s.payload);
    EXPECT_TRUE(m.injected().empty());
}

TEST_F(Oversize, DatagramsLeaveInFragmentsUnlessTheirSenderForbidsIt) {
    tunnelPort(protoUDP, 50001);
    for (size_t size : {3000, 1450}) {
        SCOPED_TRACE(size);
        auto pkt = udpPacket(SplitHarness::localIP, 50001, webIP, 9000, filler(size));
        m.send(pkt);
        auto out = m.tunnelled();
        ASSERT_EQ(out.size(), size == 3000 ? 3u : 2u);
        std::vector<uint8_t> l4;
        for (const auto& f : out) {
            EXPECT_LE(f.size(), kMtu);
            EXPECT_EQ(pktSrc(f), tunIP);
            EXPECT_TRUE(ipHeaderValid(f));
            l4.insert(l4.end(), f.begin() + 20, f.end());
        }
        // Put together again: the rewritten datagram, its checksum right.
        std::vector<uint8_t> whole(out[0].begin(), out[0].begin() + 20);
        whole.insert(whole.end(), l4.begin(), l4.end());
        EXPECT_TRUE(l4ChecksumValid(whole));
        EXPECT_EQ(udpPayload(whole), filler(size));
    }
    EXPECT_TRUE(m.injected().empty());

    // Don't fragment: nothing leaves; the sender learns the tunnel's MTU.
    PacketSpec s;
    s.proto = protoUDP;
    s.src = SplitHarness::localIP;
    s.srcPort = 50001;
    s.dstPort = 9000;
    s.payload = filler(1500);
    auto df = buildPacket(s);
    m.send(df);
    EXPECT_TRUE(m.tunnelled().empty());
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    const auto& icmp = in[0].pkt;
    ASSERT_EQ(icmp.size(), 20u + 8 + 20 + 8);
    EXPECT_TRUE(ipHeaderValid(icmp));
    EXPECT_EQ(icmp[9], 1);  // ICMP
    EXPECT_EQ(pktSrc(icmp), webIP);
    EXPECT_EQ(pktDst(icmp), SplitHarness::localIP);
    EXPECT_EQ(icmp[20], 3);  // destination unreachable
    EXPECT_EQ(icmp[21], 4);  // fragmentation needed
    EXPECT_EQ(getBE16(icmp.data() + 26), kMtu);
    EXPECT_EQ(refSum(std::span<const uint8_t>(icmp).subspan(20)), 0xFFFF);
    EXPECT_TRUE(std::equal(icmp.begin() + 28, icmp.end(), df.begin()));
    EXPECT_EQ(in[0].addr.ifIdx, SplitHarness::ifIdx);
    EXPECT_FALSE(in[0].addr.outbound);
    // The captured datagram is not sent on directly either.
    for (const auto& p : m.passed()) EXPECT_NE(p.pkt, df);
}

TEST_F(Oversize, FragmentedRepliesReachTheirFlow) {
    tunnelPort(protoUDP, 50002);
    m.send(udpPacket(SplitHarness::localIP, 50002, webIP, 9000, {1, 2, 3}));
    ASSERT_EQ(m.tunnelled().size(), 1u);
    auto reply = udpPacket(webIP, 9000, tunIP, 50002, filler(3000));
    auto frags = fragmentsOf(reply, 1400);
    ASSERT_EQ(frags.size(), 3u);

    // A later fragment whose first never came has no flow.
    auto other = fragmentsOf(udpPacket(webIP, 9000, tunIP, 50002, filler(2000)), 1400);
    putBE16(other[1].data() + 4, 0x4321);
    m.reply(other[1]);
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);

    for (const auto& f : frags) m.reply(f);
    auto in = m.injected();
    ASSERT_EQ(in.size(), 3u);
    std::vector<uint8_t> l4;
    for (const auto& s : in) {
        EXPECT_EQ(pktSrc(s.pkt), webIP);
        EXPECT_EQ(pktDst(s.pkt), SplitHarness::localIP);
        EXPECT_TRUE(ipHeaderValid(s.pkt));
        EXPECT_EQ(s.addr.ifIdx, SplitHarness::ifIdx);
        l4.insert(l4.end(), s.pkt.begin() + 20, s.pkt.end());
    }
    std::vector<uint8_t> whole(in[0].pkt.begin(), in[0].pkt.begin() + 20);
    whole.insert(whole.end(), l4.begin(), l4.end());
    EXPECT_TRUE(l4ChecksumValid(whole)) << "the first fragment's checksum covers the whole";
    EXPECT_EQ(udpPayload(whole), filler(3000));
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);
}

}  // namespace
}  // namespace quellmark::testing
