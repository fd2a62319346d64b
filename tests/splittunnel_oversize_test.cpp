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

// The same for the datagram with IPv4 id `id`.
std::vector<std::vector<uint8_t>> fragmentsWithId(std::vector<uint8_t> pkt, size_t each,
                                                  uint16_t id) {
    putBE16(pkt.data() + 4, id);
    return fragmentsOf(pkt, each);
}

// The datagram that injected fragments make, taken in the order given.
std::vector<uint8_t> joined(const std::vector<MemSent>& in) {
    std::vector<uint8_t> whole(in[0].pkt.begin(), in[0].pkt.begin() + 20);
    for (const auto& s : in) whole.insert(whole.end(), s.pkt.begin() + 20, s.pkt.end());
    putBE16(whole.data() + 2, uint16_t(whole.size()));
    return whole;
}

TEST_F(Oversize, TCPSuperPacketLeavesInSegmentsOfTheTunnel) {
    tunnelPort(protoTCP, 50000);
    PacketFields s;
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
    PacketFields s;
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

    // A later fragment whose first never comes has no flow: held for a while, then dropped and
    // counted.
    auto other = fragmentsOf(udpPacket(webIP, 9000, tunIP, 50002, filler(2000)), 1400);
    putBE16(other[1].data() + 4, 0x4321);
    m.reply(other[1]);
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 0u);
    m.clock.advance(std::chrono::seconds(3));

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

// Each fragment is injected with the inbound record, its checksums marked valid: the driver would
// otherwise recompute a first fragment's transport checksum over that fragment alone. And the
// transport checksum, which covers the whole datagram, is updated for the new addresses in the
// fragment that holds it, which for a TCP datagram cut into 8- or 16-byte pieces is not the first.
TEST_F(Oversize, FragmentedRepliesKeepTheirChecksumsRight) {
    struct Case {
        const char* what;
        uint8_t proto;
        size_t each;
    } cases[] = {
        {"UDP", protoUDP, 1400},
        {"TCP", protoTCP, 1400},
        {"TCP, 8 bytes of header first", protoTCP, 8},
        {"TCP, 16 bytes of header first", protoTCP, 16},
    };
    uint16_t port = 50100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++port;
        tunnelPort(c.proto, port);
        if (c.proto == protoUDP) {
            m.send(udpPacket(SplitHarness::localIP, port, webIP, 9000, {1, 2, 3}));
        } else {
            m.send(tcpPacket(SplitHarness::localIP, port, webIP, 9000, tcpSYN, 1460));
        }
        ASSERT_EQ(m.tunnelled().size(), 1u);
        auto reply = c.proto == protoUDP
                         ? udpPacket(webIP, 9000, tunIP, port, filler(2000))
                         : tcpPacket(webIP, 9000, tunIP, port, tcpACK, std::nullopt, filler(2000));
        auto frags = fragmentsWithId(reply, c.each, port);
        for (const auto& f : frags) m.reply(f);
        auto in = m.inject->takeSent();
        ASSERT_EQ(in.size(), frags.size());
        for (const auto& s : in) {
            EXPECT_EQ(s.addr.ifIdx, SplitHarness::ifIdx);
            EXPECT_EQ(s.addr.subIfIdx, SplitHarness::subIfIdx);
            EXPECT_FALSE(s.addr.outbound);
            EXPECT_TRUE(s.addr.ipChecksum && s.addr.tcpChecksum && s.addr.udpChecksum);
            EXPECT_TRUE(ipHeaderValid(s.pkt));
        }
        auto whole = joined(in);
        EXPECT_EQ(pktDst(whole), SplitHarness::localIP);
        EXPECT_TRUE(l4ChecksumValid(whole));
        EXPECT_EQ(std::vector<uint8_t>(whole.end() - 2000, whole.end()), filler(2000));
    }
}

// Replies in fragments that arrive out of order, that share an id with another datagram, or
// among another host's flood of first fragments, still reach their flow.
struct FragmentedReplies : Oversize {
    static inline const IPAddr otherHost = IPAddr::v4(203, 0, 113, 9);
    static inline const IPAddr secondLocal = IPAddr::v4(192, 168, 1, 21);
    void SetUp() override {
        Oversize::SetUp();
        tunnelPort(protoUDP, 50010);
        m.send(udpPacket(SplitHarness::localIP, 50010, webIP, 9000, {1}));
        tunnelPort(protoUDP, 50011);
        m.send(udpPacket(SplitHarness::localIP, 50011, otherHost, 9000, {1}));
        tunnelPort(protoUDP, 50012);
        m.send(udpPacket(secondLocal, 50012, webIP, 9000, {1}));
        ASSERT_EQ(m.tunnelled().size(), 3u);
    }
};

TEST_F(FragmentedReplies, AFloodOfAnotherHostsFirstFragmentsEvictsNoneOfOurs) {
    auto victim = fragmentsWithId(udpPacket(webIP, 9000, tunIP, 50010, filler(3000)), 1400, 77);
    m.reply(victim[0]);
    for (uint16_t id = 0; id < 1000; ++id) {
        auto flood = fragmentsWithId(udpPacket(otherHost, 9000, tunIP, 50011, filler(100)), 80,
                                     uint16_t(1000 + id));
        m.reply(flood[0]);
    }
    m.inject->takeSent();
    m.reply(victim[1]);
    m.reply(victim[2]);
    auto in = m.inject->takeSent();
    ASSERT_EQ(in.size(), 2u);
    for (const auto& s : in) EXPECT_EQ(pktDst(s.pkt), SplitHarness::localIP);
}

TEST_F(FragmentedReplies, FragmentsBeforeTheirFirstFollowIt) {
    auto reply = udpPacket(webIP, 9000, tunIP, 50010, filler(3000));
    auto frags = fragmentsWithId(reply, 1400, 78);
    m.reply(frags[2]);
    m.reply(frags[1]);
    EXPECT_TRUE(m.injected().empty()) << "held until their first comes";
    m.reply(frags[0]);
    auto in = m.inject->takeSent();
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(getBE16(in[0].pkt.data() + 6) & 0x1FFF, 0) << "the first goes first";
    // The local stack puts them together by offset.
    std::sort(in.begin(), in.end(), [](const MemSent& a, const MemSent& b) {
        return (getBE16(a.pkt.data() + 6) & 0x1FFF) < (getBE16(b.pkt.data() + 6) & 0x1FFF);
    });
    auto whole = joined(in);
    EXPECT_EQ(pktDst(whole), SplitHarness::localIP);
    EXPECT_TRUE(l4ChecksumValid(whole));
    EXPECT_EQ(udpPayload(whole), filler(3000));
    EXPECT_EQ(m.engine->stats().natMiss.load(), 0u);
}

TEST_F(FragmentedReplies, HeldFragmentsAreBoundedInTimeAndNumber) {
    // One whose first does not come within the hold time is dropped and counted.
    auto late = fragmentsWithId(udpPacket(webIP, 9000, tunIP, 50010, filler(3000)), 1400, 79);
    m.reply(late[1]);
    m.clock.advance(std::chrono::seconds(3));
    m.reply(late[0]);
    EXPECT_EQ(m.inject->takeSent().size(), 1u);
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);

    // A datagram of many small fragments: only a bounded number of them is held.
    auto many = fragmentsWithId(udpPacket(webIP, 9000, tunIP, 50010, filler(800)), 8, 80);
    ASSERT_EQ(many.size(), 101u);
    for (size_t i = many.size(); i-- > 1;) m.reply(many[i]);
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1 + 100 - fragmentTable::heldPerDatagram);
    m.reply(many[0]);
    EXPECT_EQ(m.inject->takeSent().size(), 1 + fragmentTable::heldPerDatagram);
}

TEST_F(FragmentedReplies, ALaterFragmentGoesToTheNewestDatagramOfItsId) {
    // Two datagrams with the same source, destination, protocol and id, to two flows (their
    // local programs at two addresses): the later fragment belongs to the newer.
    auto older = fragmentsWithId(udpPacket(webIP, 9000, tunIP, 50012, filler(3000)), 1400, 81);
    auto newer = fragmentsWithId(udpPacket(webIP, 9000, tunIP, 50010, filler(3000)), 1400, 81);
    m.reply(older[0]);
    m.reply(newer[0]);
    m.inject->takeSent();
    m.reply(newer[1]);
    auto in = m.inject->takeSent();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(pktDst(in[0].pkt), SplitHarness::localIP);
}

}  // namespace
}  // namespace quellmark::testing
