// The outbound loop on the in-memory platform: DNS redirection and its restoration, the
// application rule through socket events, the port set and the owner fallback in both list
// modes, bypass and disallowed destinations, packets passed on unparsed, and the full queue.
// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

struct Outbound : ::testing::Test {
    // Debug output is switched on before the engine starts, as in production.
    ConsoleCapture con{true};
    // The disallowed address here is the one the bypass test expects to stay direct for a
    // tunnelled program.
    SplitHarness m{"AllowedApps = curl\nDisallowedIPs = 198.51.100.7\n"};
    void SetUp() override {
        m.process(curlPid, "curl");
        m.process(otherPid, "wget");
        ASSERT_FALSE(m.start());
    }
};

TEST_F(Outbound, DNSQueryOfADirectAppGoesToTheResolverAndItsAnswerComesBackRestored) {
    // The bind comes from wget, which is not listed, so the redirection below depends only on the
    // destination port 53 and not on the program's decision.
    m.socketEvent(DivertEvent::socketBind, protoUDP, 53000, otherPid);
    auto query = dnsQuery(7, "example.net", 1);
    // The query has id 7 and type 1 and goes to the LAN resolver. It is expected to leave through
    // the tunnel with its source changed to tunIP and its destination changed to resolverIP:53,
    // and its payload must stay byte for byte the same.
    m.send(udpPacket(SplitHarness::localIP, 53000, ip("192.168.1.1"), 53, query));

    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktSrc(out[0]), tunIP);
    EXPECT_EQ(pktDst(out[0]), resolverIP);
    EXPECT_EQ(pktDstPort(out[0]), 53);
    EXPECT_EQ(udpPayload(out[0]), query);
    EXPECT_TRUE(checksumsValid(out[0]));
    // The captured query is used up by the redirection, so nothing goes to the direct path.
    EXPECT_TRUE(m.passed().empty()) << "the captured query is not sent on directly";
    // The query counts once in out and once in outUDP, and direct stays at 0, because a redirected
    // query is tunnel traffic.
    const splitStats& s = m.engine->stats();
    EXPECT_EQ(s.out.load(), 1u);
    EXPECT_EQ(s.outUDP.load(), 1u);
    EXPECT_EQ(s.direct.load(), 0u);

    // The flow table is keyed by protocol and local port. Its entry keeps the original source and
    // destination that the answer needs in order to be restored.
    auto e = m.engine->flows().lookup(protoUDP, 53000);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->dns);
    EXPECT_EQ(e->origIP, SplitHarness::localIP);
    EXPECT_EQ(e->origDst, ip("192.168.1.1"));

    auto answer = dnsAnswer(7, "example.net", 1, {aRecord("example.net", webIP)});
    m.reply(udpPacket(resolverIP, 53, tunIP, 53000, answer));
    auto in = m.injected();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(pktSrc(in[0].pkt), ip("192.168.1.1"));
    EXPECT_EQ(pktDst(in[0].pkt), SplitHarness::localIP);
    EXPECT_EQ(udpPayload(in[0].pkt), answer);
    EXPECT_TRUE(checksumsValid(in[0].pkt));
    EXPECT_FALSE(in[0].addr.outbound);
    EXPECT_EQ(in[0].addr.ifIdx, SplitHarness::ifIdx);
    EXPECT_EQ(in[0].addr.subIfIdx, SplitHarness::subIfIdx);
}

TEST_F(Outbound, TCPSynToPort53IsRedirectedAndClamped) {
    // No socket event was sent for port 41000. A TCP SYN to port 53 is redirected all the same,
    // and its MSS of 1460 is lowered to 1380.
    m.send(tcpPacket(SplitHarness::localIP, 41000, ip("8.8.4.4"), 53, tcpSYN, 1460));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktDst(out[0]), resolverIP);
    EXPECT_EQ(pktSrc(out[0]), tunIP);
    EXPECT_EQ(pktMSS(out[0]), 1380);
    EXPECT_TRUE(checksumsValid(out[0]));
}

TEST_F(Outbound, ConnectEventOfAListedAppTunnelsItsFlowWithTheMSSClamped) {
    // A connect event from curl records the answer {true, true} for TCP port 50000 before any
    // packet arrives.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50000, curlPid);
    EXPECT_EQ(m.engine->portDecisions().get(family::v4, protoTCP, 50000),
              (portSet::answer{true, true}));
    m.send(tcpPacket(SplitHarness::localIP, 50000, webIP, 443, tcpSYN, 1460));
    // Two SYNs on the same port. The MSS of 1460 is clamped to 1380, while 1200 is already below
    // the clamp and is kept, so the clamp only ever lowers the value.
    m.send(tcpPacket(SplitHarness::localIP, 50000, webIP, 443, tcpSYN, 1200));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(pktMSS(out[0]), 1380);
    EXPECT_EQ(pktMSS(out[1]), 1200);
    EXPECT_EQ(pktSrc(out[0]), tunIP);
    EXPECT_EQ(pktDst(out[0]), webIP);
    EXPECT_TRUE(checksumsValid(out[0]));
    // The decision came from the event, so the owner tables are never asked.
    EXPECT_EQ(m.procs.tableCalls(), 0) << "the socket event made the owner lookup unnecessary";

    // A flow that is not DNS and not a site flow still keeps its original source and interface
    // index for the return path.
    auto e = m.engine->flows().lookup(protoTCP, 50000);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->dns);
    EXPECT_FALSE(e->site);
    EXPECT_EQ(e->origIP, SplitHarness::localIP);
    EXPECT_EQ(e->ifIdx, SplitHarness::ifIdx);
}

// One connect event and one bind event from curl make both the TCP packet and the UDP packet take
// the tunnel path.
TEST_F(Outbound, TheCaptureRecordSaysWhichChecksumsAreUpdatedAndWhichRecomputed) {
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50002, curlPid);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50003, curlPid);
    struct Case {
        const char* what;
        uint8_t proto;
        size_t spoil;  // the byte of the checksum that holds something else
        bool ip, tcp, udp;
        bool leavesValid;
    };
    // A checksum the record does not vouch for (left to offloading) is recomputed; one it vouches
    // for is only updated, so an error in it stays for the receiver to find.
    std::vector<Case> cases = {
        {"tcp left to offloading", protoTCP, 36, true, false, true, true},
        {"udp left to offloading", protoUDP, 26, true, true, false, true},
        {"ip header left to offloading", protoTCP, 10, false, true, true, true},
        {"tcp vouched for", protoTCP, 36, true, true, false, false},
        {"udp vouched for", protoUDP, 26, true, false, true, false},
    };
    // The offsets follow a 20-byte IPv4 header. Byte 10 is in the IP header checksum, byte 26 is
    // in the UDP checksum (20+6) and byte 36 is in the TCP checksum (20+16).
    for (auto& c : cases) {
        auto pkt = c.proto == protoTCP
                       ? tcpPacket(SplitHarness::localIP, 50002, webIP, 443, tcpACK, std::nullopt,
                                   {1, 2, 3, 4, 5})
                       : udpPacket(SplitHarness::localIP, 50003, webIP, 3478, {1, 2, 3, 4, 5});
        // XOR with 0x5A flips bits in a single byte, so only the chosen checksum is wrong before
        // capture.
        pkt[c.spoil] ^= 0x5A;
        DivertAddress a = m.outboundAddr();
        a.ipChecksum = c.ip;
        a.tcpChecksum = c.tcp;
        a.udpChecksum = c.udp;
        // The packet is captured through the network mock with the edited record. waitIdle must
        // report that the engine has handled it before the tunnel side is read.
        m.net->capture(std::move(pkt), a);
        ASSERT_TRUE(m.net->waitIdle());
        auto out = m.tunnelled();
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(pktSrc(out[0]), tunIP) << c.what;
        // Example: "tcp vouched for" has tcp=true, so the TCP checksum is only updated for the new
        // source and the spoiled byte stays. Its checksum check therefore fails, while every case
        // that is left to offloading comes out valid.
        EXPECT_EQ(checksumsValid(out[0]), c.leavesValid) << c.what;
    }
}

TEST_F(Outbound, PacketOfAnUnlistedAppGoesOnUnchangedWithItsRecord) {
    // The connect event comes from wget, so the port is decided as direct.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50001, otherPid);
    auto pkt = tcpPacket(SplitHarness::localIP, 50001, webIP, 443, tcpSYN, 1460);
    m.send(pkt);
    auto passed = m.passed();
    ASSERT_EQ(passed.size(), 1u);
    // The packet goes on unchanged, with its outbound flag and interface index, and is counted in
    // direct and not in out.
    EXPECT_EQ(passed[0].pkt, pkt);
    EXPECT_TRUE(passed[0].addr.outbound);
    EXPECT_EQ(passed[0].addr.ifIdx, SplitHarness::ifIdx);
    EXPECT_TRUE(m.tunnelled().empty());
    EXPECT_EQ(m.engine->stats().direct.load(), 1u);
    EXPECT_EQ(m.engine->stats().out.load(), 0u);
}

TEST_F(Outbound, SocketEventsThatChangeNothing) {
    // A bind to port 0 records nothing.
    m.socketEvent(DivertEvent::socketBind, protoTCP, 0, curlPid);  // port 0
    // A connect event with protocol 1 (ICMP) is built by hand. It names a port, yet it must not
    // create a decision.
    DivertAddress icmp;
    icmp.event = DivertEvent::socketConnect;
    icmp.protocol = 1;
    icmp.localPort = 50002;
    icmp.processId = curlPid;
    m.sock->event(icmp);
    // A listen event is ignored as well. After all three events the decision set must still be
    // empty.
    m.socketEvent(DivertEvent::socketListen, protoTCP, 50003, curlPid);
    ASSERT_TRUE(m.sock->waitIdle());
    EXPECT_EQ(m.engine->portDecisions().size(), 0u);
}

TEST_F(Outbound, CloseEventForgetsADecisionTheOwnerFallbackRecorded) {
    // No socket event is sent for UDP 50004. The tables name curl as its owner, so the first
    // packet is tunnelled through the owner fallback, and the fallback records {true, true}.
    m.owns(protoUDP, 50004, curlPid);
    m.send(udpPacket(SplitHarness::localIP, 50004, webIP, 443));
    EXPECT_EQ(m.tunnelled().size(), 1u);
    EXPECT_EQ(m.engine->portDecisions().get(family::v4, protoUDP, 50004),
              (portSet::answer{true, true}));
    // Closing the socket removes the decision, and the port reads {false, false} again.
    m.socketEvent(DivertEvent::socketClose, protoUDP, 50004, curlPid);
    EXPECT_EQ(m.engine->portDecisions().get(family::v4, protoUDP, 50004),
              (portSet::answer{false, false}));
}

// Lost socket events may hide the close of a port's socket and the port's reuse by another
// program: every decision is taken again from the owner tables, but the engine's own.
TEST_F(Outbound, LostSocketEventsMakeEveryPortBeClassifiedAgain) {
    struct Case {
        const char* name;
        uint8_t proto;
        uint16_t port;
        bool fromEvent;     // the first decision came from a connect event of curl, else from the
                            // owner tables, which named no owner then
        uint32_t reusedBy;  // the owner the tables name after the loss
        bool tunnelAfter;
    };
    const Case cases[] = {
        {"TCP, decided by an event", protoTCP, 50010, true, otherPid, false},
        {"UDP, decided by an event", protoUDP, 50011, true, otherPid, false},
        {"TCP, decided by the owner tables", protoTCP, 50012, false, curlPid, true},
        {"UDP, decided by the owner tables", protoUDP, 50013, false, curlPid, true},
    };
    auto packet = [](const Case& c) {
        return c.proto == protoTCP ? tcpPacket(SplitHarness::localIP, c.port, webIP, 443, tcpACK)
                                   : udpPacket(SplitHarness::localIP, c.port, webIP, 443);
    };
    // This port is bound by the engine's own process. After the loss it is the only decision left,
    // and it reads {false, true, true}.
    const uint16_t selfPort = 50019;
    m.socketEvent(DivertEvent::socketBind, protoUDP, selfPort, m.procs.selfPid);
    // Ports decided by an event tunnel at once. Ports decided by the tables have no owner yet and
    // go direct. owns then gives each port the opposite owner, so a fresh classification would
    // show up as a changed outcome.
    for (const auto& c : cases) {
        if (c.fromEvent) m.socketEvent(DivertEvent::socketConnect, c.proto, c.port, curlPid);
        m.send(packet(c));
        EXPECT_EQ(m.tunnelled().size(), c.fromEvent ? 1u : 0u) << c.name;
        m.owns(c.proto, c.port, c.reusedBy);
    }
    // Until the loss is reported, the recorded decisions stand.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.send(packet(c));
        EXPECT_EQ(m.tunnelled().size(), c.fromEvent ? 1u : 0u);
    }

    DivertAddress lost;
    lost.event = DivertEvent::socketEventsLost;
    // A hand-built event with only socketEventsLost set; it carries no port or protocol.
    m.sock->event(lost);
    ASSERT_TRUE(m.sock->waitIdle());
    // The loss is reported in exactly one EVENTS debug line, and every decision except the
    // engine's own port is dropped.
    EXPECT_EQ(con.linesWith("[dbg] EVENTS").size(), 1u);
    EXPECT_EQ(m.engine->portDecisions().size(), 1u);
    EXPECT_EQ(m.engine->portDecisions().get(family::v4, protoUDP, selfPort),
              (portSet::answer{false, true, true}));

    // Each port is classified again from the tables. For example, 50010 was tunnelled through
    // curl's event, but wget now owns it, so it goes direct and passed grows by one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t passedBefore = m.passed().size();
        m.send(packet(c));
        EXPECT_EQ(m.tunnelled().size(), c.tunnelAfter ? 1u : 0u);
        EXPECT_EQ(m.passed().size(), passedBefore + (c.tunnelAfter ? 0u : 1u));
        EXPECT_EQ(m.engine->portDecisions().get(family::v4, c.proto, c.port).tunnel, c.tunnelAfter);
    }
}

TEST_F(Outbound, OwnerIsLookedUpOncePerPortUntilAnEventChangesTheDecision) {
    // wget owns the port, so the first packet goes direct through the owner fallback and asks the
    // tables at least once.
    m.owns(protoTCP, 50005, otherPid);
    m.send(tcpPacket(SplitHarness::localIP, 50005, webIP, 80, tcpACK));
    const int afterFirst = m.procs.tableCalls();
    EXPECT_GT(afterFirst, 0);
    // Two more packets on the same port reuse the recorded decision, so the table call count stays
    // at afterFirst.
    for (int i = 0; i < 2; ++i) m.send(tcpPacket(SplitHarness::localIP, 50005, webIP, 80, tcpACK));
    EXPECT_EQ(m.procs.tableCalls(), afterFirst);
    EXPECT_EQ(m.passed().size(), 3u);
    // The connect event from curl replaces the decision without a table lookup, and the next
    // packet is tunnelled.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50005, curlPid);
    m.send(tcpPacket(SplitHarness::localIP, 50005, webIP, 80, tcpACK));
    EXPECT_EQ(m.tunnelled().size(), 1u);
    EXPECT_EQ(m.procs.tableCalls(), afterFirst);
}

TEST_F(Outbound, TunnelledAppToLocalOrDisallowedDestinationStaysDirect) {
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50006, curlPid);
    for (const char* dst : {"10.0.0.5", "10.0.0.5", "198.51.100.7"}) {
        m.send(tcpPacket(SplitHarness::localIP, 50006, ip(dst), 443, tcpSYN));
    }
    EXPECT_TRUE(m.tunnelled().empty());
    EXPECT_EQ(m.passed().size(), 3u);
    EXPECT_EQ(m.engine->stats().bypass.load(), 3u);
    EXPECT_EQ(m.engine->stats().out.load(), 0u);
    EXPECT_EQ(con.linesWith("[dbg] LOCAL  TCP").size(), 2u) << "one line per destination address";
    EXPECT_EQ(con.linesWith("[dbg] LOCAL  TCP")[0],
              "[dbg] LOCAL  TCP 10.0.0.5:443  (kept direct, not through VPN)\n");
}

// The tests a filter compiles to: its keywords and its field comparisons.
int filterTests(std::string f) {
    // Parentheses become spaces so that "(outbound" splits into a bare keyword. A word like
    // "ip.DstAddr" matches nothing, so a range clause "(ip.DstAddr < a or ip.DstAddr > b)" counts
    // 2 and "ip.DstAddr != a" counts 1.
    std::replace(f.begin(), f.end(), '(', ' ');
    std::replace(f.begin(), f.end(), ')', ' ');
    std::istringstream words(f);
    int n = 0;
    // Words are split on whitespace and compared exactly against each keyword and operator.
    for (std::string w; words >> w;) {
        for (const char* t : {"outbound", "ip", "ipv6", "tcp", "udp", "loopback", "==", "!=", "<",
                              "<=", ">", ">="}) {
            if (w == t) ++n;
        }
    }
    return n;
}

// The driver compiles at most 256 tests per filter. A thousand disallowed addresses: runs of
// consecutive ones share a clause, and those the filter has no room for the engine sends on
// itself, as if they had never been captured.
TEST(ManyDisallowed, FilterStaysWithinTheDriversLimitAndTheRestStaysDirect) {
    // 100 runs of 4 consecutive addresses (20.0.k.1-4), then 600 single addresses two apart
    // (20.1.0-5.x, x even from 10): 1000 addresses, 800 tests if each had its own clause.
    std::vector<std::string> addrs;
    // Runs 20.0.k.1 to 20.0.k.4 for k from 0 to 99, each of which can fold into one two-comparison
    // range clause: 200 tests.
    for (int k = 0; k < 100; ++k) {
        for (int i = 1; i <= 4; ++i) {
            addrs.push_back("20.0." + std::to_string(k) + "." + std::to_string(i));
        }
    }
    for (int k = 0; k < 600; ++k) {
        addrs.push_back("20.1." + std::to_string(k / 100) + "." +
                        std::to_string(10 + 2 * (k % 100)));
    }
    std::string list;
    // The addresses are joined with ", " into one DisallowedIPs value.
    for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + a;
    SplitHarness m("AllowedApps = curl\nDisallowedIPs = " + list + "\n");
    m.process(curlPid, "curl");
    ASSERT_FALSE(m.start());

    const std::string filter = m.engine->networkFilter();
    // The filter the engine reports must be the one it installed on the network mock.
    EXPECT_EQ(m.net->filter, filter);
    EXPECT_LE(filterTests(filter), 256);
    EXPECT_GE(filterTests(filter), 250) << "the room there is is used";
    // The first run appears as a range clause and the first single as a != clause, while the last
    // address does not fit and is absent.
    EXPECT_NE(filter.find(" and (ip.DstAddr < 20.0.0.1 or ip.DstAddr > 20.0.0.4)"),
              std::string::npos);
    EXPECT_NE(filter.find(" and ip.DstAddr != 20.1.0.10"), std::string::npos);
    const std::string last = addrs.back();  // 20.1.5.208
    EXPECT_EQ(filter.find(last), std::string::npos);

    // Both ports are decided as tunnelled, so only the missing filter clause explains why their
    // packets stay direct.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50020, curlPid);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50021, curlPid);
    // Left out of the filter: the tunnelled program's SYN and a DNS query (which would otherwise
    // go to the tunnel resolver) go on unchanged and count nowhere, as uncaptured packets.
    const auto syn = tcpPacket(SplitHarness::localIP, 50020, ip(last.c_str()), 443, tcpSYN);
    const auto query = udpPacket(SplitHarness::localIP, 50021, ip(last.c_str()), 53,
                                 dnsQuery(9, "example.net", 1));
    m.send(syn);
    m.send(query);
    auto passed = m.passed();
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0].pkt, syn);
    EXPECT_EQ(passed[1].pkt, query);
    EXPECT_TRUE(m.tunnelled().empty());
    const splitStats& st = m.engine->stats();
    // None of out, direct or bypass moves for the two packets the engine sent on itself.
    EXPECT_EQ(st.out.load() + st.direct.load() + st.bypass.load(), 0u);

    // Its neighbour is not disallowed: the tunnelled program's packet goes through the tunnel.
    m.send(tcpPacket(SplitHarness::localIP, 50020, ip("20.1.5.209"), 443, tcpSYN));
    auto out = m.tunnelled();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pktDst(out[0]), ip("20.1.5.209"));
    // The engine still holds the last address as disallowed, even though the filter has no room
    // for it.
    EXPECT_TRUE(m.engine->isDisallowedIP(ip(last.c_str())));
    EXPECT_FALSE(m.engine->isDisallowedIP(ip("20.1.5.209")));
}

TEST_F(Outbound, FragmentsAndUnparsablePacketsGoOnUnchangedAndCountNowhere) {
    m.socketEvent(DivertEvent::socketConnect, protoUDP, 50007, curlPid);
    PacketFields frag;
    frag.proto = protoUDP;
    frag.src = SplitHarness::localIP;
    frag.srcPort = 50007;
    frag.dst = webIP;
    frag.dstPort = 443;
    // 0x2000 in the fragment field is the IPv4 more-fragments flag with offset 0, so this is a
    // first fragment.
    frag.fragment = 0x2000;  // more fragments
    frag.payload.assign(100, 1);
    // Three cases: a fragment, a 3-byte packet whose first byte says IPv4, and a 4-byte packet
    // whose first byte says IPv6. None of them has a complete header.
    std::vector<std::vector<uint8_t>> odd = {buildPacket(frag), {0x45, 0, 0}, {0x60, 1, 2, 3}};
    for (const auto& p : odd) m.send(p);
    auto passed = m.passed();
    ASSERT_EQ(passed.size(), odd.size());
    // Each packet passes in order and unchanged, even though port 50007 is decided as tunnelled.
    for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(passed[i].pkt, odd[i]);
    const splitStats& s = m.engine->stats();
    EXPECT_EQ(s.out.load() + s.direct.load() + s.bypass.load(), 0u);
}

TEST_F(Outbound, FullTunnelQueueSendsTunnelledPacketsDirectButCountsThem) {
    m.socketEvent(DivertEvent::socketConnect, protoUDP, 50008, curlPid);
    // The tunnel queue is filled to outboundCapacity with 20-byte dummies, so the next
    // queueOutbound is refused.
    for (size_t i = 0; i < virtualTun::outboundCapacity; ++i) {
        ASSERT_TRUE(m.vtun->queueOutbound(std::vector<uint8_t>(20, 0)));
    }
    auto pkt = udpPacket(SplitHarness::localIP, 50008, webIP, 443, {1, 2, 3});
    // The refused packet leaves directly as the captured bytes. It is still counted in out and
    // still gets a flow entry.
    m.send(pkt);
    auto passed = m.passed();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].pkt, pkt) << "the captured, unrewritten bytes go on";
    EXPECT_EQ(m.engine->stats().out.load(), 1u);
    EXPECT_TRUE(m.engine->flows().lookup(protoUDP, 50008).has_value());
}

// What becomes of a tunnel-path packet the tunnel queue refuses (queue full, or the device
// closed), with the kill switch off and on: a tunnelled program's packet and a DNS query of an
// unlisted one go on directly only without the switch; a site flow's packet is always lost.
TEST(OutboundKillSwitch, RefusedTunnelPacketsGoDirectOnlyWithoutTheSwitch) {
    struct Case {
        const char* what;
        uint16_t port;
        uint32_t pid;
        IPAddr dst;
        uint16_t dstPort;
    };
    const std::vector<Case> packets = {
        {"tunnelled program", 50040, curlPid, webIP, 443},
        {"DNS of an unlisted program", 50041, otherPid, ip("192.168.1.1"), 53},
        {"site flow of an unlisted program", 50042, otherPid, ip("203.0.113.9"), 443},
    };
    // Four setups in all: the kill switch off or on, combined with the queue full or the device
    // closed.
    for (bool killSwitch : {false, true}) {
        for (bool closed : {false, true}) {
            ConsoleCapture con(true);
            SplitHarness m("AllowedApps = curl\nAllowedCIDRs = 203.0.113.0/24\n",
                           killSwitch ? "KillSwitch = on\n" : "");
            m.process(curlPid, "curl");
            m.process(otherPid, "wget");
            ASSERT_FALSE(m.start());
            if (closed) {
                (void)m.vtun->Close();
            } else {
                for (size_t i = 0; i < virtualTun::outboundCapacity; ++i) {
                    ASSERT_TRUE(m.vtun->queueOutbound(std::vector<uint8_t>(20, 0)));
                }
            }
            const std::string ctx = std::string(killSwitch ? "switch on" : "switch off") +
                                    (closed ? ", device closed" : ", queue full");
            for (const Case& c : packets) {
                m.socketEvent(DivertEvent::socketBind, protoUDP, c.port, c.pid);
                auto pkt = udpPacket(SplitHarness::localIP, c.port, c.dst, c.dstPort, {1, 2, 3});
                // Twice: the debug line comes once per flow.
                m.send(pkt);
                m.send(pkt);
            }
            auto passed = m.passed();
            const splitStats& st = m.engine->stats();
            EXPECT_EQ(st.out.load(), 6u) << ctx;
            EXPECT_EQ(st.siteOut.load(), 2u) << ctx;
            auto killLines = con.linesWith("[dbg] KILL   UDP");
            // With the switch on, the 4 packets of the first two flows are counted as killed, and
            // each flow prints one KILL line. The site flow's packets are lost in both modes.
            if (killSwitch) {
                EXPECT_TRUE(passed.empty()) << ctx << ": nothing leaves directly";
                EXPECT_EQ(st.killed.load(), 4u) << ctx;
                EXPECT_EQ(killLines,
                          (std::vector<std::string>{
                              "[dbg] KILL   UDP 93.184.216.34:443 from local port 50040 dropped: "
                              "the tunnel cannot take it and the kill switch keeps it off the "
                              "direct path\n",
                              "[dbg] KILL   UDP 192.168.1.1:53 from local port 50041 dropped: the "
                              "tunnel cannot take it and the kill switch keeps it off the direct "
                              "path\n"}))
                    << ctx;
            } else {
                // Without the switch, passed holds two copies each of 50040 and 50041, so indices
                // 0 and 2 are the first packet of each flow.
                ASSERT_EQ(passed.size(), 4u) << ctx;
                EXPECT_EQ(passed[0].pkt,
                          udpPacket(SplitHarness::localIP, 50040, webIP, 443, {1, 2, 3}))
                    << ctx << ": the captured, unrewritten bytes go on";
                EXPECT_EQ(passed[2].pkt,
                          udpPacket(SplitHarness::localIP, 50041, ip("192.168.1.1"), 53, {1, 2, 3}))
                    << ctx;
                EXPECT_EQ(st.killed.load(), 0u) << ctx;
                EXPECT_TRUE(killLines.empty()) << ctx;
            }
            // Refused tunnel packets are never counted as direct traffic.
            EXPECT_EQ(st.direct.load(), 0u) << ctx;
        }
    }
}

// Decisions for an owner found through the connection tables, in both list modes.
struct ModeCase {
    const char* peer;
    const char* exe;  // "" : the owner cannot be found
    bool tunnelled;
};

class OwnerRule : public ::testing::TestWithParam<ModeCase> {};

// Example: under DisallowedApps, an owner that cannot be found is tunnelled, while under
// AllowedApps it stays direct.
TEST_P(OwnerRule, DecidesByTheOwnersName) {
    const ModeCase& c = GetParam();
    SplitHarness m(c.peer);
    ASSERT_FALSE(m.start());
    // An empty name skips both the process entry and the port ownership, so the table lookup finds
    // no owner.
    if (*c.exe != '\0') {
        m.process(300, c.exe);
        m.owns(protoTCP, 51000, 300);
    }
    m.send(tcpPacket(SplitHarness::localIP, 51000, webIP, 443, tcpSYN));
    EXPECT_EQ(m.tunnelled().size(), c.tunnelled ? 1u : 0u);
    EXPECT_EQ(m.passed().size(), c.tunnelled ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnerRule,
                         ::testing::Values(ModeCase{"AllowedApps = curl\n", "curl", true},
                                           ModeCase{"AllowedApps = curl\n", "wget", false},
                                           ModeCase{"AllowedApps = curl\n", "", false},
                                           ModeCase{"DisallowedApps = curl\n", "curl", false},
                                           ModeCase{"DisallowedApps = curl\n", "wget", true},
                                           ModeCase{"DisallowedApps = curl\n", "", true}));

TEST(OutboundEvents, BlockListRecordsAnUnnamedOwnerAsTunnelled) {
    SplitHarness m("DisallowedApps = curl\n");
    ASSERT_FALSE(m.start());
    // No process is registered for pid 4. Under a block list an owner with no name is not on the
    // list, so the port is recorded as tunnelled.
    m.socketEvent(DivertEvent::socketBind, protoUDP, 52000, 4);  // the system process: no name
    EXPECT_EQ(m.engine->portDecisions().get(family::v4, protoUDP, 52000),
              (portSet::answer{true, true}));
}

TEST(OutboundDebug, AppLineOncePerTunnelledAppAndNeverForADirectOne) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl, größe.exe\n");
    m.process(curlPid, "curl");
    m.process(otherPid, "wget");
    m.process(300, "größe.exe");
    ASSERT_FALSE(m.start());
    // Two connects from curl still give only one APP line for curl. wget is direct and prints
    // none.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50010, curlPid);
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50011, curlPid);
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50012, otherPid);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50013, 300);
    auto lines = con.linesWith("[dbg] APP    ");
    // Lines containing " = " are removed, so only the per-program lines are compared.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find(" = ") != std::string::npos; }),
        lines.end());
    // The name is padded to 20 characters, not bytes.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[dbg] APP    curl                 → traffic will go through the VPN\n",
                         "[dbg] APP    größe.exe            → traffic will go through the VPN\n"}));
}

TEST(OutboundDebug, FirstLinesPerKeyAndMisroute) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\n");
    m.process(curlPid, "curl");
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50020, curlPid);
    m.socketEvent(DivertEvent::socketBind, protoUDP, 50021, curlPid);
    // Each key is sent twice, so each expected line proves the once-per-key rule.
    for (int i = 0; i < 2; ++i) {
        m.send(tcpPacket(SplitHarness::localIP, 50020, webIP, 443, tcpSYN));
        m.send(udpPacket(SplitHarness::localIP, 50021, webIP, 443));
        // Port 50022 has no event and no owner, yet its queries to port 53 are redirected. Both
        // print the one DNS line.
        m.send(udpPacket(SplitHarness::localIP, 50022, ip("9.9.9.9"), 53));
    }
    // The decision recorded for 50023 says direct, but the port's owner now is curl.
    m.engine->portDecisions().set(family::v4, protoUDP, 50023, false);
    m.owns(protoUDP, 50023, curlPid);
    m.send(udpPacket(SplitHarness::localIP, 50023, webIP, 3478));
    m.send(udpPacket(SplitHarness::localIP, 50023, webIP, 3478));
    EXPECT_EQ(
        con.linesWith("[dbg] VPN    TCP"),
        std::vector<std::string>{"[dbg] VPN    TCP 93.184.216.34:443  (routed through the VPN)\n"});
    EXPECT_EQ(
        con.linesWith("[dbg] VPN    UDP"),
        std::vector<std::string>{"[dbg] VPN    UDP 93.184.216.34:443  (routed through the VPN)\n"});
    EXPECT_EQ(con.linesWith("[dbg] DNS    all"),
              std::vector<std::string>{
                  "[dbg] DNS    all DNS lookups are now cleaned through the VPN (→ 198.51.100.53), "
                  "so filtered sites resolve to their real address\n"});
    EXPECT_EQ(con.linesWith("[dbg] MISROUTE UDP"),
              std::vector<std::string>{"[dbg] MISROUTE UDP → 93.184.216.34:3478  owner=curl  went "
                                       "DIRECT but SHOULD be tunneled\n"});
}

TEST(OutboundDebug, NothingIsPrintedOrLookedUpForDebugWhenItIsOff) {
    ConsoleCapture con(false);
    SplitHarness m("AllowedApps = curl\n");
    m.process(curlPid, "curl");
    ASSERT_FALSE(m.start());
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50030, curlPid);
    // The same mismatch as in the misroute test, but with debug off it must not lead to a table
    // lookup.
    m.engine->portDecisions().set(family::v4, protoUDP, 50031, false);
    m.owns(protoUDP, 50031, curlPid);
    // A DNS query's owner is asked for whatever the debug switch (the engine's own queries go
    // direct); this port's owner is known already.
    m.engine->portDecisions().set(family::v4, protoUDP, 50032, true);
    m.send(tcpPacket(SplitHarness::localIP, 50030, webIP, 443, tcpSYN));
    // A bypassed destination would print a LOCAL line if debug were on.
    m.send(tcpPacket(SplitHarness::localIP, 50030, ip("10.1.1.1"), 443, tcpSYN));
    m.send(udpPacket(SplitHarness::localIP, 50031, webIP, 3478));
    m.send(udpPacket(SplitHarness::localIP, 50032, ip("9.9.9.9"), 53));
    // A reply to port 59999, which has no flow entry.
    m.reply(udpPacket(webIP, 9, tunIP, 59999));
    m.clock.advance(std::chrono::seconds(5));
    // After five simulated seconds, the tables still have not been asked.
    EXPECT_EQ(m.procs.tableCalls(), 0) << "the misroute check asks the tables only for debug";
    // Stopping first means any output printed at shutdown is also held to the empty-output check.
    m.stop();
    EXPECT_EQ(con.outText(), "");
}

}  // namespace
}  // namespace quellmark::testing
