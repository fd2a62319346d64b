// The engine's own sockets in split mode: its WireGuard device sends to the peer's address, and
// when the peer has moved away from the configured endpoint (the device follows it), the capture
// filter no longer keeps those datagrams out. Whatever the list mode and whatever the engine's
// own name, they go on directly and never back into the tunnel.
// test-labels: tsan
#include <gtest/gtest.h>

#include "tests/support/console_capture.h"
#include "tests/support/splitharness.h"
#include "wire/dnsmsg.h"
#include "wire/packet.h"

namespace quellmark::testing {
namespace {

constexpr uint16_t devicePort = 51820;
const IPAddr movedPeer = IPAddr::v4(203, 0, 113, 99);  // not the configured endpoint

struct SelfCase {
    const char* name;
    const char* peerLines;
    bool byEvent;  // the port is learnt from a bind event, else from the owner table
};

TEST(SplitSelf, TheEnginesOwnDatagramsNeverEnterTheTunnel) {
    const SelfCase cases[] = {
        {"block-list, owner table", "DisallowedApps = firefox\n", false},
        {"block-list, bind event", "DisallowedApps = firefox\n", true},
        {"allow-list naming the engine itself, owner table", "AllowedApps = quellmark-core\n",
         false},
        {"allow-list naming the engine itself, bind event", "AllowedApps = quellmark-core\n", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConsoleCapture con;
        SplitHarness m(tc.peerLines);
        m.process(m.procs.selfPid, "quellmark-core");
        m.process(otherPid, "quellmark-core");  // another program of the same name
        ASSERT_FALSE(m.start());
        if (tc.byEvent) {
            m.socketEvent(DivertEvent::socketBind, protoUDP, devicePort, m.procs.selfPid);
            m.socketEvent(DivertEvent::socketBind, protoUDP, 40000, otherPid);
        } else {
            m.owns(protoUDP, devicePort, m.procs.selfPid);
            m.owns(protoUDP, 40000, otherPid);
        }
        // An encrypted datagram of the device to the peer's new address: sent on unchanged.
        auto datagram = udpPacket(SplitHarness::localIP, devicePort, movedPeer, 51820);
        m.send(datagram);
        m.send(datagram);
        auto passed = m.passed();
        ASSERT_EQ(passed.size(), 2u);
        EXPECT_EQ(passed[0].pkt, datagram);
        EXPECT_EQ(m.engine->stats().out.load(), 0u);
        EXPECT_TRUE(m.tunnelled().empty());
        // The same name in another process is that mode's usual case: tunnelled.
        m.send(udpPacket(SplitHarness::localIP, 40000, movedPeer, 51820));
        EXPECT_EQ(m.tunnelled().size(), 1u);
        m.stop();
    }
}

// The engine's own DNS queries to a server outside the tunnel (the endpoint's look-up) go on
// directly; its queries to the tunnel's resolver (the address refresh) and every other program's
// queries still go to the tunnel's resolver.
TEST(SplitSelf, OwnDNSQueriesGoDirectUnlessAddressedToTheTunnelsResolver) {
    const IPAddr localServer = IPAddr::v4(192, 168, 1, 1);
    struct DnsCase {
        const char* name;
        bool own;
        bool byEvent;
        IPAddr server;
        bool tunnelled;
    };
    const DnsCase cases[] = {
        {"own query to a local server, owner table", true, false, localServer, false},
        {"own query to a local server, bind event", true, true, localServer, false},
        {"own query to the tunnel's resolver", true, false, resolverIP, true},
        {"another program's query to a local server", false, false, localServer, true},
        {"another program's query to a local server, bind event", false, true, localServer, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SplitHarness m("DisallowedApps = firefox\n");
        m.process(m.procs.selfPid, "quellmark-core");
        m.process(otherPid, "curl");
        ASSERT_FALSE(m.start());
        const uint32_t pid = tc.own ? m.procs.selfPid : otherPid;
        constexpr uint16_t port = 41000;
        if (tc.byEvent) {
            m.socketEvent(DivertEvent::socketBind, protoUDP, port, pid);
        } else {
            m.owns(protoUDP, port, pid);
        }
        auto query = udpPacket(SplitHarness::localIP, port, tc.server, 53,
                               dnsQuery(0x4242, "peer.example", dnsTypeA));
        m.send(query);
        auto tun = m.tunnelled();
        if (tc.tunnelled) {
            ASSERT_EQ(tun.size(), 1u);
            auto h = parseIPv4(tun[0]);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->srcIP(), tunIP);
            EXPECT_EQ(h->dstIP(), resolverIP);
            EXPECT_TRUE(m.passed().empty());
        } else {
            EXPECT_TRUE(tun.empty());
            auto passed = m.passed();
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].pkt, query);
        }
        m.stop();
    }
}

}  // namespace
}  // namespace quellmark::testing
