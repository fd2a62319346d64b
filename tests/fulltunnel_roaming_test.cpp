// The full tunnel following the network: route changes reported by the watcher, debounced on a
// manual clock, move the bypass routes and ask the device for a new handshake.
// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "config/config.h"
#include "fulltunnel/fulltunnel.h"
#include "fulltunnel/roaming.h"
#include "session/reresolve.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_system.h"
#include "tests/support/fulltunnel_rig.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::eventually;

constexpr uint64_t linkA = 7, linkB = 8;

using testing::ip;

struct RoamRig {
    testing::FakeRoutes routes;
    testing::FakeAdapters adapters;
    testing::FakeWgDevices devices;
    testing::FakeRouteWatch watch;
    testing::FakeLeakGuard leaks;
    testing::FakeRunState state;
    ManualClock clock;
    Platform p;
    Config cfg;
    std::unique_ptr<fullTunnel> ft;

    RoamRig() {
        p.clock = &clock;
        p.routes = &routes;
        p.routeWatch = &watch;
        p.adapter = &adapters;
        p.wireguard = &devices;
        p.leaks = &leaks;
        routes.addRow(linkA, "0.0.0.0/0", "192.168.1.1", 25);
        routes.addRow(linkA, "192.168.1.0/24", "", 0);
        cfg = testing::fullTunnelConfig();
        cfg.DisallowedIPs = {ip("198.51.100.9")};
    }
    void start() {
        Result<fullTunnelStart> st = startFullTunnel(cfg, p);
        ASSERT_TRUE(st.ok()) << st.error().message();
        ft = std::move(st->engine);
        ASSERT_NE(ft->roamer, nullptr);
        // The device's socket is kept on the interface of the endpoint's way from the start.
        EXPECT_EQ(devices.devices.at(0)->boundInterface.load(), linkA);
        std::lock_guard<std::recursive_mutex> lk(routes.mu);
        routes.log.clear();
    }
    // Reports a change, lets the burst settle and waits until the roamer has handled it.
    void settle() {
        uint64_t before = ft->roamer->rounds();
        watch.change();
        ASSERT_TRUE(clock.waitUntilSettled(1));
        clock.advance(roamQuiet);
        ASSERT_TRUE(eventually([&] { return ft->roamer->rounds() > before; }));
    }
    // Moves the clock on by d in steps of the re-resolver's poll, letting it run after each (the
    // roamer sleeps on the clock only after a change).
    void run(Duration d) {
        for (Duration t{0}; t < d; t += reresolvePoll) {
            ASSERT_TRUE(clock.waitUntilSettled(1));
            clock.advance(reresolvePoll);
        }
        ASSERT_TRUE(clock.waitUntilSettled(1));
    }
    int handshakes() { return devices.devices.at(0)->handshakeRequests.load(); }
    std::vector<std::string> log() {
        std::lock_guard<std::recursive_mutex> lk(routes.mu);
        return routes.log;
    }
};

struct MoveCase {
    const char* name;
    std::function<void(testing::FakeRoutes&)> change;
    uint64_t wantIf;
    const char* wantGw;
    const char* wantLine;
};

TEST(FullTunnelRoaming, FollowsTheEndpointsWayAndOnlyIt) {
    const MoveCase cases[] = {
        {"default moved to link B, link A gone",
         [](testing::FakeRoutes& r) {
             r.dropInterface(linkA);
             r.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 50);
         },
         linkB, "10.0.0.1", "[core] network changed: endpoint route now via 10.0.0.1 (if8)\n"},
        {"link B preferred while link A stays up",
         [](testing::FakeRoutes& r) { r.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 10); }, linkB,
         "10.0.0.1", "[core] network changed: endpoint route now via 10.0.0.1 (if8)\n"},
        {"a new gateway on the same link",
         [](testing::FakeRoutes& r) {
             r.dropInterface(linkA);
             r.addRow(linkA, "0.0.0.0/0", "192.168.1.254", 25);
         },
         linkA, "192.168.1.254",
         "[core] network changed: endpoint route now via 192.168.1.254 (if7)\n"},
        {"a change that leaves the endpoint's way alone",
         [](testing::FakeRoutes& r) {
             r.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 90);
             r.addRow(linkB, "172.16.0.0/12", "10.0.0.1", 0);
         },
         linkA, "192.168.1.1", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConsoleCapture cap;
        RoamRig rig;
        rig.cfg.BlockIPv6 = true;
        rig.start();
        {
            std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
            tc.change(rig.routes);
        }
        rig.settle();
        const bool moved = tc.wantIf != linkA || std::string(tc.wantGw) != "192.168.1.1";
        EXPECT_EQ(cap.outText(), tc.wantLine);
        EXPECT_EQ(rig.handshakes(), moved ? 1 : 0);
        EXPECT_EQ(rig.devices.devices.at(0)->boundInterface.load(), tc.wantIf);
        EXPECT_EQ(rig.ft->physLUID, tc.wantIf);
        EXPECT_EQ(rig.ft->gateway.str(), tc.wantGw);
        // The IPv6 block is set again on the new network, for its local destinations.
        EXPECT_EQ(std::count(rig.leaks.log.begin(), rig.leaks.log.end(), "block ipv6 if 100"),
                  moved ? 2 : 1);
        std::vector<std::string> log = rig.log();
        if (!moved) {
            EXPECT_TRUE(log.empty()) << log.size();
        } else {
            // New routes first, then the old ones this run added.
            std::string via =
                strprintf("via %s if %llu", tc.wantGw, static_cast<unsigned long long>(tc.wantIf));
            ASSERT_EQ(log.size(), 4u);
            EXPECT_EQ(log[0], "add 203.0.113.7/32 " + via + " metric 5");
            EXPECT_EQ(log[1], "add 198.51.100.9/32 " + via + " metric 5");
            EXPECT_EQ(log[2], "delete 203.0.113.7/32 via 192.168.1.1 if 7");
            EXPECT_EQ(log[3], "delete 198.51.100.9/32 via 192.168.1.1 if 7");
        }
        // Stop removes the routes that are current now, wherever they are.
        rig.ft->Stop();
        EXPECT_FALSE(rig.routes.hasRoute(tc.wantIf, "203.0.113.7/32"));
        EXPECT_FALSE(rig.routes.hasRoute(tc.wantIf, "198.51.100.9/32"));
        EXPECT_FALSE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
        EXPECT_FALSE(rig.watch.subscribed());
    }
}

// A tunnel that carries IPv6 watches IPv6 changes too (one that does not, only IPv4 ones), and a
// change of the IPv6 way alone moves the IPv6 endpoint's and disallowed address's host routes to
// the new router, new routes first; the IPv4 disallowed address's route stays.
TEST(FullTunnelRoaming, TheIPv6RoutesFollowTheIPv6Way) {
    ConsoleCapture cap;
    RoamRig plain;
    plain.start();
    EXPECT_FALSE(plain.watch.ipv6.load());
    plain.ft->Stop();

    RoamRig rig;
    rig.routes.addRow(linkA, "::/0", "fe80::1", 1024);
    rig.cfg.Address6 = ip("fc00:bbbb::2");
    rig.cfg.EndpointIP = ip("2001:db8:1::1");
    rig.cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8:77::9")};
    rig.start();
    EXPECT_TRUE(rig.watch.ipv6.load());
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.addRow(linkB, "::/0", "fe80::2", 100);
    }
    rig.settle();
    EXPECT_EQ(cap.outText(), "[core] network changed: endpoint route now via fe80::2 (if8)\n");
    EXPECT_EQ(rig.log(), (std::vector<std::string>{
                             "add 2001:db8:1::1/128 via fe80::2 if 8 metric 5",
                             "add 2001:db8:77::9/128 via fe80::2 if 8 metric 5",
                             "delete 2001:db8:1::1/128 via fe80::1 if 7",
                             "delete 2001:db8:77::9/128 via fe80::1 if 7",
                         }));
    EXPECT_EQ(rig.devices.devices.at(0)->boundInterface.load(), linkB);
    EXPECT_EQ(rig.handshakes(), 1);
    rig.ft->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(linkB, "2001:db8:1::1/128"));
    EXPECT_FALSE(rig.routes.hasRoute(linkA, "198.51.100.9/32"));
}

TEST(FullTunnelRoaming, WithoutAWaySaysSoOnceThenResumes) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.start();
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.dropInterface(linkA);  // the link goes and takes this run's routes with it
    }
    rig.settle();
    rig.settle();
    EXPECT_EQ(cap.outText(),
              "[core] network changed: no route to 203.0.113.7 outside the tunnel, waiting for "
              "one\n");
    EXPECT_EQ(rig.handshakes(), 0);

    // The same link comes back: the routes the system dropped are put back.
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.addRow(linkA, "0.0.0.0/0", "192.168.1.1", 25);
    }
    rig.settle();
    EXPECT_EQ(cap.outText(),
              "[core] network changed: no route to 203.0.113.7 outside the tunnel, waiting for "
              "one\n"
              "[core] network changed: endpoint route now via 192.168.1.1 (if7)\n");
    EXPECT_TRUE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
    EXPECT_TRUE(rig.routes.hasRoute(linkA, "198.51.100.9/32"));
    EXPECT_EQ(rig.handshakes(), 1);
    rig.ft->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
}

TEST(FullTunnelRoaming, ABurstIsHandledOnceAfterItSettles) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.start();
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.dropInterface(linkA);
        rig.routes.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 50);
    }
    // Changes 0.9 s apart keep the burst open...
    for (int i = 0; i < 2; i++) {
        rig.watch.change();
        rig.watch.change();
        ASSERT_TRUE(rig.clock.waitUntilSettled(1));
        rig.clock.advance(900ms);
    }
    ASSERT_TRUE(rig.clock.waitUntilSettled(1));
    EXPECT_EQ(rig.ft->roamer->rounds(), 0u);
    EXPECT_EQ(rig.ft->physLUID, linkA);
    // ...until a quiet second has passed: one move for the whole burst.
    rig.clock.advance(roamQuiet);
    ASSERT_TRUE(eventually([&] { return rig.ft->roamer->rounds() == 1; }));
    EXPECT_EQ(rig.ft->physLUID, linkB);
    EXPECT_EQ(rig.handshakes(), 1);

    // A stream of changes never quieter than a second is handled within three seconds.
    for (int i = 0; i < 4; i++) {
        rig.watch.change();
        ASSERT_TRUE(rig.clock.waitUntilSettled(1));
        rig.clock.advance(900ms);
    }
    ASSERT_TRUE(eventually([&] { return rig.ft->roamer->rounds() == 2; }));
    rig.ft->Stop();
}

TEST(FullTunnelRoaming, StopDuringABurstMovesNothing) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.start();
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 10);
    }
    rig.watch.change();
    ASSERT_TRUE(rig.clock.waitUntilSettled(1));
    rig.ft->Stop();
    EXPECT_EQ(rig.ft->roamer->rounds(), 0u);
    EXPECT_EQ(rig.log(), (std::vector<std::string>{
                             "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                             "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                         }));
    EXPECT_EQ(cap.outText(), "");
}

TEST(FullTunnelRoaming, ASocketThatCannotBeBoundIsAWarning) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.devices.bindError = errorf("operation not supported");
    Result<fullTunnelStart> st = startFullTunnel(rig.cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not keep the tunnel's socket on if7: operation not "
              "supported\n");
    EXPECT_TRUE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
    st->engine->Stop();
}

// The endpoint's name resolves elsewhere: its host route follows, on the current way, and a
// later move of the way takes the new address along.
TEST(FullTunnelRoaming, TheEndpointsRouteFollowsANewAddress) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.start();
    rig.ft->moveEndpoint(ip("198.51.100.4"));
    EXPECT_EQ(rig.log(), (std::vector<std::string>{
                             "add 198.51.100.4/32 via 192.168.1.1 if 7 metric 5",
                             "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                         }));
    {
        std::lock_guard<std::recursive_mutex> lk(rig.routes.mu);
        rig.routes.dropInterface(linkA);
        rig.routes.addRow(linkB, "0.0.0.0/0", "10.0.0.1", 50);
    }
    rig.settle();
    EXPECT_TRUE(rig.routes.hasRoute(linkB, "198.51.100.4/32"));
    rig.ft->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(linkB, "198.51.100.4/32"));
    EXPECT_FALSE(rig.routes.hasRoute(linkB, "198.51.100.9/32"));
}

// The endpoint's name looked up again while the tunnel is dead: an answer that is the tunnel's own
// DNS server gets no route outside the tunnel, and a plausible one gets its route only once a
// handshake there has succeeded; until then the device tries it over its bound socket and the old
// route stays.
TEST(FullTunnelRoaming, ANewAddressGetsItsRouteOnlyAfterAHandshakeThere) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.cfg.EndpointHost = "vpn.example.net";
    rig.cfg.DNS = {"10.64.0.1"};
    testing::FakeSystem sys;
    sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("10.64.0.1")});
    rig.start();
    testing::FakeDeviceState& dev = *rig.devices.devices.at(0);
    endpointReresolver r(rig.cfg, *rig.ft->dev, sys, rig.clock,
                         [&rig](const IPAddr&, const IPAddr& to) { rig.ft->moveEndpoint(to); });
    rig.run(120s);
    EXPECT_EQ(sys.resolved.size(), 1u);
    EXPECT_EQ(dev.setText.find("endpoint=10.64.0.1"), std::string::npos);
    EXPECT_TRUE(rig.log().empty());

    sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
    rig.run(240s);
    EXPECT_EQ(sys.resolved.size(), 2u);
    EXPECT_NE(dev.setText.find("endpoint=198.51.100.4:51820"), std::string::npos);
    EXPECT_EQ(rig.handshakes(), 1);
    EXPECT_EQ(dev.boundInterface.load(), linkA);
    rig.run(60s);
    EXPECT_TRUE(rig.log().empty()) << "no route before a handshake there";
    EXPECT_TRUE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));

    rig.clock.advance(1s);
    dev.handshake = rig.clock.wallUnix();
    rig.run(reresolvePoll);
    EXPECT_EQ(rig.log(), (std::vector<std::string>{
                             "add 198.51.100.4/32 via 192.168.1.1 if 7 metric 5",
                             "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                         }));
    r.stop();
    rig.ft->Stop();
    EXPECT_EQ(cap.outText(),
              "[core] warning: endpoint host vpn.example.net resolved to 10.64.0.1, which is one "
              "of the tunnel's DNS servers, ignored\n"
              "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n");
}

// The run record follows the endpoint's moves: a route is named before it is added and dropped
// once deleted. A DisallowedIPs route that the endpoint lands on stays that route, named in the
// record, and is not deleted when the endpoint moves on.
TEST(FullTunnelRoaming, TheRecordFollowsTheEndpointsMoves) {
    const struct {
        const char* name;
        std::vector<const char*> moves;
        std::vector<std::string> wantLog;
        std::vector<std::string> wantHeld;  // host routes afterwards
    } cases[] = {
        {"onto a new address",
         {"198.51.100.4"},
         {
             "record 203.0.113.7/32 198.51.100.9/32 198.51.100.4/32",
             "add 198.51.100.4/32 via 192.168.1.1 if 7 metric 5",
             "delete 203.0.113.7/32 via 192.168.1.1 if 7",
             "record 198.51.100.9/32 198.51.100.4/32",
         },
         {"198.51.100.9/32", "198.51.100.4/32"}},
        {"onto a disallowed address, then on",
         {"198.51.100.9", "198.51.100.4"},
         {
             "delete 203.0.113.7/32 via 192.168.1.1 if 7",
             "record 198.51.100.9/32",
             "record 198.51.100.9/32 198.51.100.4/32",
             "add 198.51.100.4/32 via 192.168.1.1 if 7 metric 5",
         },
         {"198.51.100.9/32", "198.51.100.4/32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture cap;
        RoamRig rig;
        rig.p.state = &rig.state;
        rig.state.log = &rig.routes.log;
        rig.start();
        for (const char* to : c.moves) rig.ft->moveEndpoint(ip(to));
        EXPECT_EQ(rig.log(), c.wantLog);
        std::vector<std::string> named;
        for (const recordedRoute& r : rig.ft->record.routes()) named.push_back(r.dest.str());
        EXPECT_EQ(named, c.wantHeld);
        for (const std::string& d : c.wantHeld) EXPECT_TRUE(rig.routes.hasRoute(linkA, d)) << d;
        EXPECT_FALSE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
        rig.ft->Stop();
        for (const std::string& d : c.wantHeld) EXPECT_FALSE(rig.routes.hasRoute(linkA, d)) << d;
        EXPECT_TRUE(rig.state.records.empty());
        EXPECT_EQ(cap.outText(), "");
    }
}

TEST(FullTunnelRoaming, WithoutAWatcherTheTunnelStaysWhereItStarted) {
    ConsoleCapture cap;
    RoamRig rig;
    rig.watch.watchError = errorf("operation not permitted");
    Result<fullTunnelStart> st = startFullTunnel(rig.cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->engine->roamer, nullptr);
    EXPECT_EQ(cap.outText(),
              "[core] warning: cannot watch the network (the tunnel will not follow it): "
              "operation not permitted\n");
    st->engine->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(linkA, "203.0.113.7/32"));
}

}  // namespace
}  // namespace quellmark
