// BlockIPv6 in split mode: a tunnelled program's IPv6 is refused at once with an answer the engine
// injects, and never leaves; everyone else's IPv6 goes on; without the switch nothing of it is
// open.
// test-labels: tsan
#include <gtest/gtest.h>

#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

const IPAddr local6 = ip("2001:db8:1::20");
const IPAddr web6 = ip("2001:db8:2::80");

std::vector<uint8_t> tcp6(uint16_t sport, const IPAddr& dst, uint8_t flags) {
    return buildPacket({.src = local6,
                        .dst = dst,
                        .srcPort = sport,
                        .dstPort = 443,
                        .seq = 7000,
                        .ack = 0,
                        .tcpFlags = flags,
                        .mss = flags & tcpSYN ? std::optional<uint16_t>(1440) : std::nullopt});
}

std::vector<uint8_t> udp6(uint16_t sport, const IPAddr& dst) {
    return buildPacket({.proto = protoUDP,
                        .src = local6,
                        .dst = dst,
                        .srcPort = sport,
                        .dstPort = 443,
                        .payload = filler(20)});
}

// An ICMPv6 message of the given type from this machine: for an echo request or reply, the
// identifier and sequence 1, then payload; icmpLen bytes of ICMPv6 in all.
std::vector<uint8_t> icmp6(uint8_t type, uint16_t id, const IPAddr& dst, size_t icmpLen = 24) {
    std::vector<uint8_t> p(40 + icmpLen, 0);
    p[0] = 0x60;
    set16(p, 4, uint16_t(icmpLen));
    p[6] = protoICMPv6;
    p[7] = 64;
    std::copy(local6.data(), local6.data() + 16, p.begin() + 8);
    std::copy(dst.data(), dst.data() + 16, p.begin() + 24);
    p[40] = type;
    if (icmpLen >= 8) {
        set16(p, 44, id);
        set16(p, 46, 1);
        for (size_t i = 48; i < p.size(); ++i) p[i] = uint8_t(i);
    }
    if (icmpLen >= 4) {
        std::span<const uint8_t> l4(p.data() + 40, icmpLen);
        set16(p, 42, uint16_t(~refSum(l4, refPseudoSum(p, protoICMPv6, icmpLen))));
    }
    return p;
}

IPAddr addr6At(const std::vector<uint8_t>& p, size_t at) {
    std::array<uint8_t, 16> b;
    std::copy(p.begin() + static_cast<std::ptrdiff_t>(at),
              p.begin() + static_cast<std::ptrdiff_t>(at + 16), b.begin());
    return IPAddr::v6(b);
}

// pkt with extension headers of the given types (next-header values) between its fixed header
// and its transport header: an authentication header (51) of 24 bytes, others of 8.
std::vector<uint8_t> withHeaders(std::vector<uint8_t> pkt, const std::vector<uint8_t>& types) {
    std::vector<uint8_t> ext;
    uint8_t next = pkt[6];
    for (size_t i = types.size(); i-- > 0;) {
        std::vector<uint8_t> h(types[i] == 51 ? 24 : 8, 0);
        h[0] = next;
        h[1] = types[i] == 51 ? 4 : 0;  // AH: 4-byte units less 2; others: 8-byte units less 1
        if (types[i] != 51) h[2] = 1, h[3] = 4;  // PadN
        ext.insert(ext.begin(), h.begin(), h.end());
        next = types[i];
    }
    pkt[6] = next;
    pkt.insert(pkt.begin() + 40, ext.begin(), ext.end());
    set16(pkt, 4, uint16_t(pkt.size() - 40));
    return pkt;
}

enum class Want { refusedRST, refusedICMP, passedSettled, passed, dropped };

struct Block6Case {
    const char* what;
    const char* peerLines;
    std::vector<uint8_t> pkt;
    uint16_t port;
    uint8_t proto;
    uint32_t owner;  // 0: no owner in the tables
    bool byEvent;    // the decision comes from a connect event (Windows), else the IPv6 table
    Want want;
};

TEST(SplitBlock6, TunnelledProgramsAreRefusedOthersGoOn) {
    const char* allow = "AllowedApps = curl\nDisallowedIPs = 2001:db8:9::1\n";
    const char* block = "DisallowedApps = firefox\n";
    const Block6Case cases[] = {
        {"listed, TCP SYN", allow, tcp6(40001, web6, tcpSYN), 40001, protoTCP, curlPid, false,
         Want::refusedRST},
        {"listed, UDP", allow, udp6(40002, web6), 40002, protoUDP, curlPid, false,
         Want::refusedICMP},
        {"listed by its connect event", allow, tcp6(40003, web6, tcpSYN), 40003, protoTCP, curlPid,
         true, Want::refusedRST},
        {"listed, its own reset", allow, tcp6(40004, web6, tcpRST | tcpACK), 40004, protoTCP,
         curlPid, false, Want::dropped},
        {"listed, to a disallowed address", allow, tcp6(40005, ip("2001:db8:9::1"), tcpSYN), 40005,
         protoTCP, curlPid, false, Want::passedSettled},
        {"unlisted, TCP", allow, tcp6(40006, web6, tcpSYN), 40006, protoTCP, otherPid, false,
         Want::passedSettled},
        {"unlisted, UDP (never settled)", allow, udp6(40007, web6), 40007, protoUDP, otherPid,
         false, Want::passed},
        {"allow-list, owner unknown", allow, tcp6(40008, web6, tcpSYN), 40008, protoTCP, 0, false,
         Want::passed},
        {"block-list, owner unknown", block, tcp6(40009, web6, tcpSYN), 40009, protoTCP, 0, false,
         Want::refusedRST},
        {"block-list, the excluded program", block, udp6(40010, web6), 40010, protoUDP, otherPid,
         false, Want::passed},
        {"listed, TCP behind an authentication header", allow,
         withHeaders(tcp6(40011, web6, tcpSYN), {0, 51}), 40011, protoTCP, curlPid, false,
         Want::refusedRST},
        {"listed, more extension headers than are read", allow,
         withHeaders(tcp6(40012, web6, tcpSYN), std::vector<uint8_t>(9, 60)), 40012, protoTCP,
         curlPid, false, Want::dropped},
        {"unlisted, more extension headers than are read", allow,
         withHeaders(udp6(40013, web6), std::vector<uint8_t>(9, 60)), 40013, protoUDP, otherPid,
         false, Want::dropped},
    };
    for (const Block6Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplitHarness m(c.peerLines, "BlockIPv6 = true\n");
        m.process(curlPid, "curl");
        m.process(otherPid, "firefox");
        ASSERT_FALSE(m.start());
        ASSERT_NE(m.block6, nullptr);
        if (c.byEvent) {
            m.socketEvent(DivertEvent::socketConnect, c.proto, c.port, c.owner, true);
        } else if (c.owner != 0) {
            m.owns(c.proto, c.port, 999);  // an IPv4 socket of another program on the same port
            m.owns6(c.proto, c.port, c.owner);
        }
        m.send6(c.pkt);
        auto passed = m.block6->sent();
        auto injected = m.injected();
        const bool refused = c.want == Want::refusedRST || c.want == Want::refusedICMP;
        EXPECT_EQ(m.engine->stats().v6Refused.load(), refused || c.want == Want::dropped ? 1u : 0u);
        if (c.want == Want::passed || c.want == Want::passedSettled) {
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].pkt, c.pkt);
            EXPECT_EQ(passed[0].addr.settled, c.want == Want::passedSettled);
            EXPECT_TRUE(injected.empty());
            continue;
        }
        EXPECT_TRUE(passed.empty()) << "the packet never leaves";
        EXPECT_TRUE(m.divert.wire().empty());
        if (c.want == Want::dropped) {
            EXPECT_TRUE(injected.empty()) << "a reset is never answered";
            continue;
        }
        ASSERT_EQ(injected.size(), 1u);
        const auto& r = injected[0];
        EXPECT_FALSE(r.addr.outbound);
        EXPECT_TRUE(r.addr.ipv6);
        EXPECT_EQ(r.addr.ifIdx, SplitHarness::ifIdx);
        EXPECT_EQ(r.addr.subIfIdx, SplitHarness::subIfIdx);
        ASSERT_GE(r.pkt.size(), 48u);
        EXPECT_EQ(r.pkt[0] >> 4, 6);
        EXPECT_EQ(addr6At(r.pkt, 8), addr6At(c.pkt, 24)) << "from the destination";
        EXPECT_EQ(addr6At(r.pkt, 24), local6) << "to the program";
        EXPECT_TRUE(l4ChecksumValid(r.pkt));
        if (c.want == Want::refusedRST) {
            EXPECT_EQ(r.pkt[6], protoTCP);
            EXPECT_EQ(r.pkt[40 + 13], tcpRST | tcpACK);
            EXPECT_EQ((r.pkt[42] << 8) | r.pkt[43], c.port);
        } else {
            EXPECT_EQ(r.pkt[6], protoICMPv6);
            EXPECT_EQ(r.pkt[40], 1);
            EXPECT_EQ(r.pkt[41], 1);
        }
        EXPECT_TRUE(m.tunnelled().empty()) << "IPv6 never enters the tunnel";
        m.stop();
    }
}

// ICMP has no port: an echo request's program is the owner of the echo socket whose identifier it
// carries. Only a known tunnelled program's request is refused; one whose sender cannot be told
// goes on in either list mode, so other programs' pings keep working, and no other ICMPv6 message
// is ever touched.
TEST(SplitBlock6, EchoRequestsOfTunnelledProgramsAreRefused) {
    const char* allow = "AllowedApps = curl\nDisallowedIPs = 2001:db8:9::1\n";
    const char* block = "DisallowedApps = firefox\n";
    constexpr uint8_t echoRequest = 128, echoReply = 129, neighbourSolicitation = 135;
    constexpr uint32_t noSocket = 0;
    struct Case {
        const char* what;
        const char* peerLines;
        std::vector<uint8_t> pkt;
        uint32_t owner;    // of the echo socket with identifier 0x4d01; noSocket: none
        bool ownersKnown;  // the back-end can tie echo requests to their senders
        bool refused;
    } cases[] = {
        {"listed", allow, icmp6(echoRequest, 0x4d01, web6), curlPid, true, true},
        {"listed, to a disallowed address", allow, icmp6(echoRequest, 0x4d01, ip("2001:db8:9::1")),
         curlPid, true, false},
        {"unlisted", allow, icmp6(echoRequest, 0x4d01, web6), otherPid, true, false},
        {"no echo socket has the identifier (a raw socket's)", allow,
         icmp6(echoRequest, 0x4d01, web6), noSocket, true, false},
        {"block-list, tunnelled", block, icmp6(echoRequest, 0x4d01, web6), curlPid, true, true},
        {"block-list, the excluded program", block, icmp6(echoRequest, 0x4d01, web6), otherPid,
         true, false},
        {"block-list, no echo socket has the identifier", block, icmp6(echoRequest, 0x4d01, web6),
         noSocket, true, false},
        {"block-list, the engine's own", block, icmp6(echoRequest, 0x4d01, web6), 4100, true,
         false},
        {"listed, but the back-end cannot tell senders", allow, icmp6(echoRequest, 0x4d01, web6),
         curlPid, false, false},
        {"block-list, the back-end cannot tell senders", block, icmp6(echoRequest, 0x4d01, web6),
         curlPid, false, false},
        {"listed, an echo reply", allow, icmp6(echoReply, 0x4d01, web6), curlPid, true, false},
        {"listed, a neighbour solicitation", allow, icmp6(neighbourSolicitation, 0x4d01, web6),
         curlPid, true, false},
        {"listed, an echo request cut short", allow, icmp6(echoRequest, 0x4d01, web6, 6), curlPid,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplitHarness m(c.peerLines, "BlockIPv6 = true\n");
        m.process(curlPid, "curl");
        m.process(otherPid, "firefox");
        m.procs.echoOwnersKnown = c.ownersKnown;
        if (c.owner != noSocket) m.procs.addEcho6(0x4d01, c.owner);
        m.procs.addUDP6(0x4d01, c.owner == curlPid ? otherPid : curlPid);  // ports are not asked
        ASSERT_FALSE(m.start());
        m.send6(c.pkt);
        auto passed = m.block6->sent();
        auto injected = m.injected();
        EXPECT_EQ(m.engine->stats().v6Refused.load(), c.refused ? 1u : 0u);
        EXPECT_EQ(m.engine->stats().v6Direct.load(), c.refused ? 0u : 1u);
        EXPECT_TRUE(m.tunnelled().empty()) << "IPv6 never enters the tunnel";
        if (!c.refused) {
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].pkt, c.pkt);
            EXPECT_FALSE(passed[0].addr.settled);
            EXPECT_TRUE(injected.empty());
            continue;
        }
        EXPECT_TRUE(passed.empty()) << "the request never leaves";
        EXPECT_TRUE(m.divert.wire().empty());
        // Destination unreachable, administratively prohibited, from the pinged address, quoting
        // the request (whose identifier takes the answer to the program's socket).
        ASSERT_EQ(injected.size(), 1u);
        const auto& r = injected[0];
        EXPECT_FALSE(r.addr.outbound);
        EXPECT_TRUE(r.addr.ipv6);
        ASSERT_EQ(r.pkt.size(), 40u + 8u + c.pkt.size());
        EXPECT_EQ(r.pkt[6], protoICMPv6);
        EXPECT_EQ(r.pkt[40], 1);
        EXPECT_EQ(r.pkt[41], 1);
        EXPECT_EQ(addr6At(r.pkt, 8), addr6At(c.pkt, 24));
        EXPECT_EQ(addr6At(r.pkt, 24), local6);
        EXPECT_TRUE(std::equal(c.pkt.begin(), c.pkt.end(), r.pkt.begin() + 48));
        EXPECT_TRUE(l4ChecksumValid(r.pkt));
        m.stop();
    }
}

// An IPv4 and an IPv6 socket on the same port may belong to two programs: each family's packets
// get the decision of their own socket, whichever family was decided first.
TEST(SplitBlock6, EachFamilyOfAPortHasADecisionOfItsOwn) {
    struct Case {
        const char* what;
        uint32_t owner4, owner6;
        bool byEvent;  // the decisions come from connect events, else from the owner tables
    } cases[] = {
        {"tunnelled IPv4, another program's IPv6", curlPid, otherPid, false},
        {"another program's IPv4, tunnelled IPv6", otherPid, curlPid, false},
        {"the same by socket events", curlPid, otherPid, true},
        {"the reverse by socket events", otherPid, curlPid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
        m.process(curlPid, "curl");
        m.process(otherPid, "firefox");
        ASSERT_FALSE(m.start());
        if (c.byEvent) {
            m.socketEvent(DivertEvent::socketConnect, protoTCP, 40100, c.owner4);
            m.socketEvent(DivertEvent::socketConnect, protoTCP, 40100, c.owner6, true);
        } else {
            m.owns(protoTCP, 40100, c.owner4);
            m.owns6(protoTCP, 40100, c.owner6);
        }
        m.send(tcpPacket(SplitHarness::localIP, 40100, webIP, 443, tcpSYN, 1460));
        m.send6(tcp6(40100, web6, tcpSYN));
        const bool v4Tunnelled = c.owner4 == curlPid;
        EXPECT_EQ(m.tunnelled().size(), v4Tunnelled ? 1u : 0u);
        EXPECT_EQ(m.engine->stats().v6Refused.load(), v4Tunnelled ? 0u : 1u);
        EXPECT_EQ(m.block6->sent().size(), v4Tunnelled ? 1u : 0u);
        m.stop();
    }
}

// A dual-stack socket's close may come under the other family: it forgets the port's decisions of
// both, and the next packet takes its decision from the owner tables again.
TEST(SplitBlock6, AClosedSocketLeavesNoDecisionInEitherFamily) {
    SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
    m.process(curlPid, "curl");
    m.process(otherPid, "firefox");
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 40200, curlPid, true);
    m.socketEvent(DivertEvent::socketClose, protoTCP, 40200, curlPid, false);
    m.owns6(protoTCP, 40200, otherPid);  // the port's next socket
    m.send6(tcp6(40200, web6, tcpSYN));
    EXPECT_EQ(m.engine->stats().v6Refused.load(), 0u);
    EXPECT_EQ(m.block6->sent().size(), 1u);
}

TEST(SplitBlock6, FilterAndHandleOnlyWithTheSwitch) {
    {
        SplitHarness m("AllowedApps = curl\n");
        ASSERT_FALSE(m.start());
        EXPECT_EQ(m.block6, nullptr);
        EXPECT_EQ(m.divert.handles().size(), 3u);
        EXPECT_EQ(m.engine->ipv6Filter(), "");
        // An IPv6 packet of a listed program goes its usual way: nothing captures it.
        m.divert.machineSends(tcp6(40001, web6, tcpSYN), m.outboundAddr());
        EXPECT_EQ(m.divert.wire().size(), 1u);
    }
    {
        SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = on\n");
        ASSERT_FALSE(m.start());
        ASSERT_NE(m.block6, nullptr);
        EXPECT_EQ(m.block6->filter,
                  "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 or icmpv6.Type == "
                  "128) and not loopback and ipv6.DstAddr < fc00::");
        EXPECT_EQ(m.block6->layer, DivertLayer::network);
        EXPECT_EQ(m.block6->flags, divertFlagNone);
        EXPECT_EQ(m.block6->priority, 0);
        // The IPv4 capture is the same as without the switch.
        EXPECT_EQ(m.net->filter,
                  "outbound and ip and (tcp or udp) and not loopback and "
                  "ip.DstAddr != 192.0.2.1");
        m.stop();
        EXPECT_TRUE(m.block6->isClosed());
        EXPECT_EQ(m.block6->callsAfterClose(), 0);
    }
    {
        // An IPv6 endpoint stays out of the IPv6 capture, as an IPv4 one stays out of the other.
        SplitHarness m("AllowedApps = curl\nEndpoint = [2001:db8:5::1]:51820\n",
                       "BlockIPv6 = on\n");
        EXPECT_EQ(m.engine->ipv6Filter(),
                  "outbound and ipv6 and (tcp.DstPort != 53 or udp.DstPort != 53 or icmpv6.Type == "
                  "128) and not loopback and ipv6.DstAddr < fc00:: and ipv6.DstAddr != "
                  "2001:db8:5::1");
        EXPECT_EQ(m.engine->networkFilter(), "outbound and ip and (tcp or udp) and not loopback");
    }
}

TEST(SplitBlock6, AHandleThatCannotBeOpenedFailsTheStart) {
    SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
    m.divert.failOpen("outbound and ipv6 and (tcp",
                      Error("The calling application does not have Administrator privileges",
                            ErrKind::permission, 5));
    Error err = m.engine->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              "open IPv6 handle: The calling application does not have Administrator privileges");
    auto hs = m.divert.handles();
    ASSERT_EQ(hs.size(), 3u);
    for (const auto& h : hs) EXPECT_TRUE(h->isClosed()) << h->filter;
    m.engine->Stop();
}

TEST(SplitBlock6, DebugLinePerEchoIdentifier) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
    m.process(curlPid, "curl");
    m.procs.addEcho6(7, curlPid);
    ASSERT_FALSE(m.start());
    m.send6(icmp6(128, 7, web6));
    m.send6(icmp6(128, 7, web6));  // the next ping of the same run: no second line
    size_t lines = 0;
    for (const std::string& l : con.out()) {
        if (l.find("BLOCK6 ICMPv6 echo to [2001:db8:2::80] with identifier 7 refused") !=
            std::string::npos) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(m.engine->stats().v6Refused.load(), 2u);
}

TEST(SplitBlock6, DebugLinePerConnection) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\n", "BlockIPv6 = true\n");
    m.process(curlPid, "curl");
    ASSERT_FALSE(m.start());
    m.owns6(protoTCP, 40001, curlPid);
    m.send6(tcp6(40001, web6, tcpSYN));
    m.send6(tcp6(40001, web6, tcpSYN));  // the SYN sent again: no second line
    size_t lines = 0;
    for (const std::string& l : con.out()) {
        if (l.find("BLOCK6 TCP [2001:db8:2::80]:443 from local port 40001 refused") !=
            std::string::npos) {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(m.engine->stats().v6Refused.load(), 2u);
    EXPECT_EQ(m.injected().size(), 2u);
}

}  // namespace
}  // namespace quellmark::testing
