// IPv6 through the tunnel in split mode: a tunnelled program's IPv6 TCP and UDP rewritten to the
// tunnel's IPv6 address and back, the checksums, the MSS, flows keyed by family, the cutting of
// packets longer than the MTU (segments for TCP, IPv6 fragments for UDP) and replies in IPv6
// fragments, local destinations and the local network's prefixes (read again when the network
// changes), IPv6 DNS to the tunnel's IPv6 resolver, the kill switch; and a tunnel without an IPv6
// address, which leaves IPv6 alone as before. test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "split/localnet.h"
#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"
#include "wire/segment.h"

namespace quellmark::testing {
namespace {

const IPAddr carryLocal6 = ip("2001:db8:1::20");
const IPAddr carryTun6 = ip("2001:db8:66::2");
const IPAddr carryWeb6 = ip("2606:2800:220:1::34");
const IPAddr carryResolver6 = ip("2001:db8:53::53");

constexpr const char* carryDualStackLines =
    "Address = 2001:db8:66::2/128\nDNS = 198.51.100.53, 2001:db8:53::53\n";

std::vector<uint8_t> carryTcp6(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport,
                               uint8_t flags, std::optional<uint16_t> mss = std::nullopt,
                               std::vector<uint8_t> payload = {}) {
    return tcpPacket(src, sport, dst, dport, flags, mss, std::move(payload));
}

struct Carry6 : ::testing::Test {
    ConsoleCapture con{true};
    SplitHarness m{"AllowedApps = curl\nDisallowedIPs = 2001:db8:dead::1\n", carryDualStackLines};
    void SetUp() override {
        m.process(curlPid, "curl");
        m.process(otherPid, "wget");
        ASSERT_FALSE(m.start());
    }
};

TEST_F(Carry6, ATunnelledProgramsTCPGoesOutFromTheTunnelsAddressAndItsReplyComesBack) {
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50000, curlPid, true);
    m.send(carryTcp6(carryLocal6, 50000, carryWeb6, 443, tcpSYN, 1440));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktSrc(out[0]), carryTun6);
    EXPECT_EQ(pktDst(out[0]), carryWeb6);
    EXPECT_EQ(pktMSS(out[0]), 1360) << "MTU 1420 less the 40-byte IPv6 and 20-byte TCP headers";
    EXPECT_TRUE(checksumsValid(out[0]));
    EXPECT_TRUE(m.passed().empty());

    auto e = m.engine->flows().lookup(family::v6, protoTCP, 50000);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->origIP, carryLocal6);
    EXPECT_FALSE(m.engine->flows().lookup(family::v4, protoTCP, 50000).has_value())
        << "an IPv6 flow is not an IPv4 one";

    m.reply(carryTcp6(carryWeb6, 443, carryTun6, 50000, tcpSYN | tcpACK, 1440));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(pktSrc(in[0].pkt), carryWeb6);
    EXPECT_EQ(pktDst(in[0].pkt), carryLocal6);
    EXPECT_EQ(pktMSS(in[0].pkt), 1360);
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    EXPECT_TRUE(in[0].addr.ipv6);
    EXPECT_FALSE(in[0].addr.outbound);
    EXPECT_EQ(in[0].addr.ifIdx, SplitHarness::ifIdx);
}

TEST_F(Carry6, TheCaptureRecordSaysWhetherTheChecksumIsUpdatedOrRecomputed) {
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50002, curlPid, true);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50003, curlPid, true);
    struct Case {
        const char* what;
        uint8_t proto;
        bool vouched;
        bool leavesValid;
    };
    // A checksum the record does not vouch for (left to offloading) is recomputed; one it
    // vouches for is only updated, so an error in it stays for the receiver to find.
    const std::vector<Case> cases = {
        {"tcp left to offloading", protoTCP, false, true},
        {"udp left to offloading", protoUDP, false, true},
        {"tcp vouched for", protoTCP, true, false},
        {"udp vouched for", protoUDP, true, false},
    };
    for (const Case& c : cases) {
        auto pkt = c.proto == protoTCP
                       ? carryTcp6(carryLocal6, 50002, carryWeb6, 443, tcpACK, std::nullopt,
                                   {1, 2, 3, 4, 5})
                       : udp6Packet(carryLocal6, 50003, carryWeb6, 3478, {1, 2, 3, 4, 5});
        if (c.proto == protoUDP) {
            // udp6Packet leaves the checksum 0; a wrong one is what the record vouches for.
            set16(pkt, 46, 0x1234);
        } else {
            set16(pkt, 56, static_cast<uint16_t>(get16(pkt, 56) ^ 0x0101));
        }
        DivertAddress a = m.outboundAddr();
        a.ipv6 = true;
        a.tcpChecksum = a.udpChecksum = c.vouched;
        m.net->capture(pkt, a);
        ASSERT_TRUE(m.net->waitIdle());
        auto out = m.tunnelled();
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(pktSrc(out[0]), carryTun6) << c.what;
        EXPECT_EQ(checksumsValid(out[0]), c.leavesValid) << c.what;
    }
}

TEST_F(Carry6, AnIncrementalUpdateWritesWhatAFullComputationWrites) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50004, curlPid, true);
    auto pkt = udp6Packet(carryLocal6, 50004, carryWeb6, 3478, filler(301));
    // The reference checksum, so the record may vouch for it.
    std::span<const uint8_t> l4(pkt.data() + 40, pkt.size() - 40);
    set16(pkt, 46, static_cast<uint16_t>(~refSum(l4, refPseudoSum(pkt, protoUDP, l4.size()))));
    ASSERT_TRUE(checksumsValid(pkt));
    m.send(pkt);
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(checksumsValid(out[0]));
    EXPECT_EQ(udpPayload(out[0]), filler(301));
}

TEST_F(Carry6, FlowsOfBothFamiliesOnOnePortAreEachTheirOwn) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50010, curlPid, false);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50010, curlPid, true);
    m.send(udpPacket(SplitHarness::localIP, 50010, webIP, 3478, {4}));
    m.send(udp6Packet(carryLocal6, 50010, carryWeb6, 3478, {6}));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pktSrc(out[0]), tunIP);
    EXPECT_EQ(pktSrc(out[1]), carryTun6);

    m.reply(udp6Packet(carryWeb6, 3478, carryTun6, 50010, {60}));
    m.reply(udpPacket(webIP, 3478, tunIP, 50010, {40}));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(pktDst(in[0].pkt), carryLocal6);
    EXPECT_TRUE(in[0].addr.ipv6);
    EXPECT_EQ(udpPayload(in[0].pkt), std::vector<uint8_t>{60});
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    EXPECT_EQ(pktDst(in[1].pkt), SplitHarness::localIP);
    EXPECT_FALSE(in[1].addr.ipv6);
}

TEST_F(Carry6, AReplyWithoutAFlowOfItsFamilyIsDropped) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50011, curlPid, false);
    m.send(udpPacket(SplitHarness::localIP, 50011, webIP, 3478, {4}));
    (void)m.tunnelled();
    m.reply(udp6Packet(carryWeb6, 3478, carryTun6, 50011, {6}));
    EXPECT_TRUE(m.injected().empty());
    EXPECT_EQ(m.engine->stats().natMiss.load(), 1u);
    // An IPv6 address in a debug line is bracketed before its port.
    EXPECT_EQ(con.linesWith("[dbg] DROP   UDP"),
              std::vector<std::string>{"[dbg] DROP   UDP reply from [2606:2800:220:1::34]:3478 → "
                                       "local port 50011 had no matching connection (dropped)\n"});
}

TEST_F(Carry6, AnUnlistedProgramsIPv6GoesOnUnchanged) {
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50020, otherPid, true);
    auto pkt = carryTcp6(carryLocal6, 50020, carryWeb6, 443, tcpSYN, 1440);
    m.send(pkt);
    EXPECT_TRUE(m.tunnelled().empty());
    auto passed = m.passed();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].pkt, pkt);
}

// The debug line for a datagram that went direct although its port's owner now is a tunnelled
// program names the owner from the IPv6 tables (the IPv4 ones say another program).
TEST_F(Carry6, AMisroutedIPv6DatagramNamesItsIPv6Owner) {
    m.engine->portDecisions().set(family::v6, protoUDP, 50023, false);
    m.owns6(protoUDP, 50023, curlPid);
    m.owns(protoUDP, 50023, otherPid);
    m.send(udp6Packet(carryLocal6, 50023, carryWeb6, 3478, {1}));
    EXPECT_EQ(m.passed().size(), 1u);
    EXPECT_EQ(con.linesWith("[dbg] MISROUTE UDP"),
              std::vector<std::string>{"[dbg] MISROUTE UDP → [2606:2800:220:1::34]:3478  "
                                       "owner=curl  went DIRECT but SHOULD be tunneled\n"});
}

TEST_F(Carry6, ATunnelledProgramsPacketsToLocalAndDisallowedAddressesStayDirect) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50030, curlPid, true);
    const std::vector<const char*> local = {
        "fd00::1",           // unique-local
        "fe80::1",           // link-local
        "ff02::fb",          // multicast
        "::ffff:10.0.0.1",   // IPv4-mapped private
        "2001:db8:dead::1",  // DisallowedIPs
    };
    for (const char* dst : local) {
        auto pkt = udp6Packet(carryLocal6, 50030, ip(dst), 5353, {1});
        m.send(pkt);
        EXPECT_TRUE(m.tunnelled().empty()) << dst;
        auto passed = m.net->takeSent();
        ASSERT_EQ(passed.size(), 1u) << dst;
        EXPECT_EQ(passed[0].pkt, pkt) << dst;
    }
}

TEST_F(Carry6, PacketsLongerThanTheMTULeaveInFragmentsOrSegments) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50040, curlPid, true);
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50041, curlPid, true);

    // 1372 payload bytes make a 1420-byte packet: it fits whole.
    m.send(udp6Packet(carryLocal6, 50040, carryWeb6, 3478, filler(1372)));
    ASSERT_EQ(m.tunnelled().size(), 1u);
    // A longer datagram leaves in IPv6 fragments from the tunnel's address, as a sending host
    // cuts it for a link of the tunnel's MTU (routers never cut IPv6, and the capture sees the
    // datagram before the machine's own stack would cut it).
    m.send(udp6Packet(carryLocal6, 50040, carryWeb6, 3478, filler(3000)));
    auto frags = m.tunnelled();
    ASSERT_EQ(frags.size(), 3u);
    std::vector<uint8_t> joined;
    for (const auto& f : frags) {
        EXPECT_LE(f.size(), 1420u);
        EXPECT_EQ(f[6], 44) << "a fragment header";
        EXPECT_EQ(pktSrc(f), carryTun6);
        joined.insert(joined.end(), f.begin() + 48, f.end());
    }
    EXPECT_EQ(get16(frags[0], 44), get16(frags[2], 44)) << "one identification";
    // The datagram put together: its UDP header, rewritten, then the payload.
    auto whole = udp6Packet(carryTun6, 50040, carryWeb6, 3478, filler(3000));
    ASSERT_EQ(joined.size(), whole.size() - 40);
    EXPECT_TRUE(std::equal(joined.begin() + 8, joined.end(), whole.begin() + 48));
    EXPECT_TRUE(m.passed().empty());
    EXPECT_TRUE(m.injected().empty()) << "no ICMPv6 error";

    // A TCP super-packet leaves in segments that fit the MTU, headers included.
    auto payload = filler(4000);
    m.send(carryTcp6(carryLocal6, 50041, carryWeb6, 443, tcpACK | tcpPSH, std::nullopt, payload));
    auto segs = m.tunnelled();
    ASSERT_EQ(segs.size(), 3u);
    joined.clear();
    for (const auto& seg : segs) {
        EXPECT_LE(seg.size(), 1420u);
        EXPECT_EQ(pktSrc(seg), carryTun6);
        EXPECT_TRUE(checksumsValid(seg));
        joined.insert(joined.end(), seg.begin() + 60, seg.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(pktSeq(segs[1]), pktSeq(segs[0]) + 1360);
}

TEST_F(Carry6, RepliesInIPv6FragmentsReachTheirFlowWhateverTheirOrder) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50045, curlPid, true);
    m.send(udp6Packet(carryLocal6, 50045, carryWeb6, 3478, {1}));
    (void)m.tunnelled();
    // The web host's 3000-byte answer, with its checksum, cut at 1420 on its way.
    auto reply = udp6Packet(carryWeb6, 3478, carryTun6, 50045, filler(3000));
    std::span<const uint8_t> l4(reply.data() + 40, reply.size() - 40);
    set16(reply, 46, static_cast<uint16_t>(~refSum(l4, refPseudoSum(reply, protoUDP, l4.size()))));
    std::vector<std::vector<uint8_t>> frags;
    for (size_t i = 0; i < ipv6FragmentCount(reply, 1420); ++i) {
        std::vector<uint8_t> b(1420);
        b.resize(writeIPv6Fragment(reply, 1420, 77, i, b));
        frags.push_back(b);
    }
    ASSERT_EQ(frags.size(), 3u);
    m.reply(frags[2]);  // before its first: held
    m.reply(frags[0]);
    m.reply(frags[1]);
    auto in = m.injected();
    ASSERT_EQ(in.size(), 3u);
    std::vector<uint8_t> joined(in[0].pkt.begin(), in[0].pkt.begin() + 40);
    joined[6] = protoUDP;
    std::vector<std::vector<uint8_t>> byOffset(3);
    for (const auto& s : in) {
        EXPECT_EQ(pktDst(s.pkt), carryLocal6);
        EXPECT_TRUE(s.addr.ipv6);
        byOffset[(get16(s.pkt, 42) & 0xFFF8) / 1368] = s.pkt;
    }
    for (const auto& f : byOffset) joined.insert(joined.end(), f.begin() + 48, f.end());
    set16(joined, 4, static_cast<uint16_t>(joined.size() - 40));
    EXPECT_TRUE(checksumsValid(joined)) << "the first fragment's checksum covers the whole";
    EXPECT_EQ(udpPayload(joined), filler(3000));
}

TEST_F(Carry6, IPv6DNSGoesToTheTunnelsIPv6ResolverAndOnlyItsAnswerComesBack) {
    m.socketEvent(DivertEvent::socketBind, protoUDP, 53001, otherPid, true);
    const IPAddr asked = ip("2001:4860:4860::8844");
    auto query = dnsQuery(9, "example.net", 28);
    m.send(udp6Packet(carryLocal6, 53001, asked, 53, query));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktSrc(out[0]), carryTun6);
    EXPECT_EQ(pktDst(out[0]), carryResolver6);
    EXPECT_EQ(udpPayload(out[0]), query);
    EXPECT_TRUE(checksumsValid(out[0]));

    auto answer = dnsAnswer(9, "example.net", 28, {});
    m.reply(udp6Packet(carryWeb6, 53, carryTun6, 53001, answer));  // not the resolver
    m.reply(udp6Packet(carryResolver6, 53, carryTun6, 53001, dnsAnswer(10, "example.net", 28, {})));
    EXPECT_TRUE(m.injected().empty()) << "another source, or an ID no query of the port had";
    EXPECT_EQ(m.engine->stats().natMiss.load(), 2u);

    m.reply(udp6Packet(carryResolver6, 53, carryTun6, 53001, answer));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(pktSrc(in[0].pkt), asked) << "the answer comes from the server the program asked";
    EXPECT_EQ(pktDst(in[0].pkt), carryLocal6);
    EXPECT_EQ(udpPayload(in[0].pkt), answer);
    EXPECT_TRUE(checksumsValid(in[0].pkt));
}

TEST(Carry6Resolver, TheFirstUsableIPv6EntryElseAPublicOne) {
    struct Case {
        std::vector<std::string> dns;
        const char* want;
    };
    const std::vector<Case> cases = {
        {{"10.64.0.1", "2001:db8:53::1", "2001:db8:53::2"}, "2001:db8:53::1"},
        {{"fd00:53::1", "2001:db8:53::2"}, "2001:db8:53::2"},  // unique-local is local
        {{"::ffff:198.51.100.53"}, "2001:4860:4860::8888"},    // IPv4-mapped is IPv4
        {{"198.51.100.53"}, "2001:4860:4860::8888"},
    };
    for (const Case& c : cases) EXPECT_EQ(pickResolver6(c.dns), ip(c.want)) << c.dns[0];
}

TEST(Carry6KillSwitch, RefusedIPv6GoesDirectOnlyWithoutTheSwitch) {
    for (bool killSwitch : {false, true}) {
        SplitHarness m("AllowedApps = curl\n",
                       std::string(carryDualStackLines) + (killSwitch ? "KillSwitch = on\n" : ""));
        m.process(curlPid, "curl");
        ASSERT_FALSE(m.start());
        (void)m.vtun->Close();
        m.socketEvent(DivertEvent::socketBind, protoUDP, 50050, curlPid, true);
        auto pkt = udp6Packet(carryLocal6, 50050, carryWeb6, 3478, {1, 2, 3});
        m.send(pkt);
        auto passed = m.passed();
        if (killSwitch) {
            EXPECT_TRUE(passed.empty());
            EXPECT_EQ(m.engine->stats().killed.load(), 1u);
        } else {
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].pkt, pkt);
        }
    }
}

TEST(Carry6Without, ATunnelWithoutAnIPv6AddressLeavesIPv6AsBefore) {
    SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
    m.process(curlPid, "curl");
    ASSERT_FALSE(m.start());
    EXPECT_EQ(m.engine->networkFilter(),
              "outbound and ip and (tcp or udp) and not loopback and "
              "ip.DstAddr != 192.0.2.1");
    EXPECT_NE(m.block6, nullptr) << "BlockIPv6 refuses IPv6 as before";
    EXPECT_FALSE(m.engine->flows().lookup(family::v6, protoUDP, 1).has_value());
}

TEST(Carry6With, TheNetworkHandleTakesIPv6AndBlockIPv6HasNothingToRefuse) {
    SplitHarness m("AllowedApps = curl\n", std::string(carryDualStackLines) + "BlockIPv6 = true\n");
    ASSERT_FALSE(m.start());
    EXPECT_EQ(m.engine->networkFilter(),
              "outbound and (tcp or udp) and not loopback and ((ip and ip.DstAddr != 192.0.2.1) "
              "or (ipv6 and ipv6.DstAddr < fc00::))");
    EXPECT_EQ(m.block6, nullptr);
    ASSERT_NE(m.net, nullptr);
}

// The machine's IPv6 routing table for the local network's prefixes: its LAN 2001:db8:1::/64 on
// two interfaces (Wi-Fi and wired), the routes a system lists beside it, and on-link routes that
// are not the local network's.
void carryLanRoutes(FakeRoutes& r) {
    r.addRow(2, "::/0", "fe80::1", 0);             // default route via the LAN's router
    r.addRow(2, "2001:db8:1::20/64", "", 256);     // the LAN, as the address's prefix
    r.addRow(4, "2001:db8:1::/64", "", 256);       // the same LAN on a second interface
    r.addRow(2, "2001:db8:2::/64", "fe80::1", 0);  // reached through a router
    r.addRow(2, "fe80::/64", "", 256);             // link-local
    r.addRow(2, "fd00:1::/64", "", 256);           // unique-local
    r.addRow(2, "ff00::/8", "", 256);              // multicast
    r.addRow(1, "2001:db8:3::/64", "", 256);       // on a loopback interface
    r.table.back().loopback = true;
    r.addRow(3, "2001:db8:4::/64", "", 256);  // on a link that is down
    r.table.back().usable = false;
    r.addRow(9, "2001:db8:66::/64", "", 256);  // holds the tunnel's own address
    r.addRow(5, "::/0", "", 0);                // a point-to-point link's default route
    r.addRow(2, "192.168.1.0/24", "", 256);    // IPv4: another family
}

TEST(Carry6LanPrefixes, OnlyUsableOnLinkGlobalPrefixesOfTheMachinesInterfacesAreLocal) {
    FakeRoutes r;
    carryLanRoutes(r);
    Result<std::vector<IPPrefix>> got = onLinkPrefixes6(r, carryTun6);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<IPPrefix>{*parsePrefix("2001:db8:1::/64")}));

    r.listError = Error("netlink: permission denied");
    EXPECT_FALSE(onLinkPrefixes6(r, carryTun6).ok());
}

struct Carry6Lan : ::testing::Test {
    ConsoleCapture con{true};
    SplitHarness m{"AllowedApps = curl\n", carryDualStackLines};
    void SetUp() override {
        carryLanRoutes(m.routes);
        m.process(curlPid, "curl");
        m.process(otherPid, "wget");
    }
};

TEST_F(Carry6Lan,
       ATunnelledProgramReachesTheLocalNetworksPrefixDirectlyAndTheRestThroughTheTunnel) {
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50060, curlPid, true);
    struct Case {
        const char* dst;
        bool direct;
    };
    const Case cases[] = {
        {"2001:db8:1::5", true},                    // a printer on the LAN
        {"2001:db8:1::ffff:ffff:ffff:ffff", true},  // the LAN's last address
        {"2001:db8:1:1::5", false},                 // the next /64
        {"2001:db8:0:ffff::5", false},              // the /64 before
        {"2001:db8:2::5", false},                   // behind a router
        {"2001:db8:3::5", false},                   // a loopback interface's prefix
        {"2001:db8:4::5", false},                   // a prefix whose link is down
        {"2001:db8:66::9", false},                  // the tunnel's own prefix
        {"2606:2800:220:1::34", false},             // the Internet
    };
    for (const Case& c : cases) {
        auto pkt = udp6Packet(carryLocal6, 50060, ip(c.dst), 631, {1});
        m.send(pkt);
        auto out = m.tunnelled();
        auto passed = m.net->takeSent();
        if (c.direct) {
            EXPECT_TRUE(out.empty()) << c.dst;
            ASSERT_EQ(passed.size(), 1u) << c.dst;
            EXPECT_EQ(passed[0].pkt, pkt) << c.dst;
        } else {
            EXPECT_TRUE(passed.empty()) << c.dst;
            ASSERT_EQ(out.size(), 1u) << c.dst;
            EXPECT_EQ(pktSrc(out[0]), carryTun6) << c.dst;
            EXPECT_EQ(pktDst(out[0]), ip(c.dst)) << c.dst;
        }
    }
}

TEST_F(Carry6Lan, DNSToAResolverOnTheLocalNetworkStillGoesToTheTunnelsResolver) {
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50061, otherPid, true);
    m.send(udp6Packet(carryLocal6, 50061, ip("2001:db8:1::1"), 53, {0x12, 0x34, 1, 0}));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktSrc(out[0]), carryTun6);
    EXPECT_EQ(pktDst(out[0]), carryResolver6);
    EXPECT_TRUE(m.net->takeSent().empty());
}

TEST_F(Carry6Lan, UnreadableRoutesAreWarnedOfAndTheLocalNetworksPrefixGoesThroughTheTunnel) {
    m.routes.listError = Error("netlink: permission denied");
    ASSERT_FALSE(m.start());
    EXPECT_NE(con.outText().find("warning: cannot read the IPv6 routes"), std::string::npos)
        << con.outText();
    EXPECT_NE(con.outText().find("netlink: permission denied"), std::string::npos);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50062, curlPid, true);
    m.send(udp6Packet(carryLocal6, 50062, ip("2001:db8:1::5"), 631, {1}));
    EXPECT_EQ(m.tunnelled().size(), 1u);
}

// Whether a tunnelled program's UDP datagram to dst went on directly (true) or through the tunnel
// (false); exactly one of the two.
bool carryGoesDirect(SplitHarness& m, uint16_t port, const IPAddr& dst) {
    auto pkt = udp6Packet(carryLocal6, port, dst, 631, {1});
    m.send(pkt);
    auto out = m.tunnelled();
    auto passed = m.net->takeSent();
    EXPECT_EQ(out.size() + passed.size(), 1u) << dst.str();
    if (!passed.empty()) {
        EXPECT_EQ(passed[0].pkt, pkt) << dst.str();
    }
    if (!out.empty()) {
        EXPECT_EQ(pktSrc(out[0]), carryTun6) << dst.str();
    }
    return !passed.empty();
}

TEST_F(Carry6Lan, ThePrefixesFollowTheNetworkOnceItsChangeHasSettled) {
    ASSERT_FALSE(m.start());
    EXPECT_TRUE(m.watch.subscribed());
    EXPECT_TRUE(m.watch.ipv6.load()) << "IPv6 routes and addresses are what is read";
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50063, curlPid, true);
    const IPAddr printer = ip("2001:db8:1::5");
    const IPAddr share = ip("2001:db8:5::7");  // on the network the machine moves to

    // The machine joins a second network: nothing changes until the change is reported and has
    // settled.
    m.routes.addRow(6, "2001:db8:5::/64", "", 256);
    EXPECT_FALSE(carryGoesDirect(m, 50063, share));
    m.watch.change();
    ASSERT_TRUE(m.clock.waitForSleeperUntil(m.clock.now() + localQuiet));
    EXPECT_FALSE(carryGoesDirect(m, 50063, share)) << "the burst has not settled yet";
    m.clock.advance(localQuiet);
    ASSERT_TRUE(eventually([&] { return m.engine->networkChangesRead() == 1; }));
    EXPECT_TRUE(carryGoesDirect(m, 50063, share));
    EXPECT_TRUE(carryGoesDirect(m, 50063, printer));
    EXPECT_NE(con.outText().find("LOCAL  IPv6 prefix 2001:db8:5::/64 of the local network stays "
                                 "direct"),
              std::string::npos)
        << con.outText();

    // It leaves the first: the printer's prefix goes through the tunnel again.
    {
        std::lock_guard<std::recursive_mutex> lk(m.routes.mu);
        std::erase_if(m.routes.table, [](const RouteRow& r) {
            return r.dest.addr.is6() && r.dest.masked() == *parsePrefix("2001:db8:1::/64");
        });
    }
    m.networkChanged();
    EXPECT_FALSE(carryGoesDirect(m, 50063, printer));
    EXPECT_TRUE(carryGoesDirect(m, 50063, share));
    EXPECT_NE(con.outText().find("LOCAL  IPv6 prefix 2001:db8:1::/64 has left the local network"),
              std::string::npos)
        << con.outText();

    m.stop();
    EXPECT_FALSE(m.watch.subscribed()) << "the subscription ends with the engine";
}

TEST_F(Carry6Lan, ABurstOfChangesIsReadOnceAndAtTheLatestAfterTheLongestDelay) {
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50064, curlPid, true);
    m.routes.addRow(6, "2001:db8:5::/64", "", 256);
    // A change every half second: the quiet second never comes, the longest delay ends the wait.
    // The engine's clock sleepers: its housekeeping, its statistics and the prefixes' wait.
    const Duration half = std::chrono::milliseconds(500);
    for (Duration t{0}; t < localMaxDelay; t += half) {
        m.watch.change();
        ASSERT_TRUE(m.clock.waitUntilSettled(3));
        EXPECT_EQ(m.engine->networkChangesRead(), 0u);
        EXPECT_FALSE(carryGoesDirect(m, 50064, ip("2001:db8:5::7")));
        m.clock.advance(half);
    }
    ASSERT_TRUE(eventually([&] { return m.engine->networkChangesRead() == 1; }));
    EXPECT_TRUE(carryGoesDirect(m, 50064, ip("2001:db8:5::7")));
}

TEST_F(Carry6Lan, AFailedReadAfterAChangeLeavesTheListInForce) {
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50065, curlPid, true);
    m.routes.listError = Error("netlink: no buffer space");
    m.networkChanged();
    EXPECT_NE(con.outText().find("stay as they were): netlink: no buffer space"), std::string::npos)
        << con.outText();
    EXPECT_TRUE(carryGoesDirect(m, 50065, ip("2001:db8:1::5")));
}

TEST(Carry6LanUnwatched, WithoutASubscriptionThePrefixesAreReadAtStartOnly) {
    struct Case {
        const char* what;
        bool noWatcher;
        const char* warning;
    } const cases[] = {
        {"a platform that cannot watch", true, nullptr},
        {"a subscription refused", false,
         "warning: cannot watch the network (the local network's IPv6 prefixes are read at start "
         "only): no netlink socket"},
    };
    for (const Case& c : cases) {
        ConsoleCapture out{true};
        SplitHarness h{"AllowedApps = curl\n", carryDualStackLines};
        carryLanRoutes(h.routes);
        h.process(curlPid, "curl");
        if (c.noWatcher) {
            h.platform.routeWatch = nullptr;
            h.engine = newSplitTunnel(h.cfg, h.vtun, h.platform);
        }
        h.watch.watchError = Error("no netlink socket");
        ASSERT_FALSE(h.start()) << c.what;
        EXPECT_FALSE(h.watch.subscribed()) << c.what;
        if (c.warning != nullptr) {
            EXPECT_NE(out.outText().find(c.warning), std::string::npos) << out.outText();
        } else {
            EXPECT_EQ(out.outText().find("cannot watch"), std::string::npos) << out.outText();
        }
        h.socketEvent(DivertEvent::socketBind, protoUDP, 50066, curlPid, true);
        EXPECT_TRUE(carryGoesDirect(h, 50066, ip("2001:db8:1::5"))) << c.what;
        h.stop();
    }
}

// The outbound task decides while the list is swapped under it: every packet goes exactly one
// way, by the list before or after a swap, and once the last swap has been read by the last list.
TEST_F(Carry6Lan, PacketsDecidedDuringSwapsGoByTheOldListOrTheNew) {
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50067, curlPid, true);
    const IPAddr share = ip("2001:db8:5::7");
    constexpr int rounds = 20;
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                m.routes.addRow(6, "2001:db8:5::/64", "", 256);
            } else {
                m.routes.dropInterface(6);
            }
            m.networkChanged();
        }
        done = true;
    });
    int direct = 0, tunnelled = 0;
    while (!done.load()) {
        (carryGoesDirect(m, 50067, share) ? direct : tunnelled)++;
    }
    mover.join();
    EXPECT_GT(direct + tunnelled, 0);
    EXPECT_EQ(m.engine->networkChangesRead(), uint64_t{rounds});
    EXPECT_FALSE(carryGoesDirect(m, 50067, share)) << "the last list has the prefix no more";
}

}  // namespace
}  // namespace quellmark::testing
