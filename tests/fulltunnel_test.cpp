// The full-tunnel engine on the in-memory route table, adapter and device.
#include "fulltunnel/fulltunnel.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/config.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fulltunnel_rig.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::FakeRoutes;
using testing::fullTunnelConfig;
using testing::FullTunnelRig;

using testing::physIf;

using testing::ip;

// Tests the full-tunnel engine against in-memory routes, adapters and devices: first
// defaultGateway, which finds the physical interface and next hop toward a destination, then
// parseDNS, then startFullTunnel with the engine's Stop and followNetwork. defaultGateway takes
// the system's own lookup unless it fails, leads into the adapter, goes through loopback or is one
// of the run's own routes; otherwise it ranks the table by longest prefix holding the destination
// and then by route metric plus interface metric. Start is expected to add host bypass routes on
// the physical way before the adapter address and the /1 halves, and Stop deletes only bypass
// routes this run added. Failures before the adapter exists leave nothing behind; later ones close
// the device and adapter and take back the bypass routes.
struct GatewayCase {
    const char* name;
    // interface, destination, next hop, route metric, interface metric
    std::vector<std::tuple<uint64_t, const char*, const char*, uint32_t, uint32_t>> rows;
    uint64_t wantIf;  // 0: an error is expected
    // Compared with gateway.str(); nullptr in the error cases, where it is never read.
    const char* wantGw;
};

// The table ranked as the system ranks it, which is what decides when the system's own lookup
// cannot answer for the physical network. Most rows are ones where the smallest route metric
// alone picks the wrong route.
TEST(DefaultGateway, RanksTheTableAsTheSystemDoes) {
    const GatewayCase cases[] = {
        {"interface metric plus route metric, not the route metric alone",
         {{1, "0.0.0.0/0", "10.0.0.1", 0, 50}, {2, "0.0.0.0/0", "192.168.1.1", 10, 5}},
         2,
         "192.168.1.1"},
        {"a longer prefix holding the endpoint beats any metric",
         {{1, "0.0.0.0/0", "10.0.0.1", 1, 0}, {2, "203.0.113.0/24", "192.168.1.1", 500, 25}},
         2,
         "192.168.1.1"},
        {"a prefix that does not hold the endpoint takes no part",
         {{1, "0.0.0.0/0", "10.0.0.1", 30, 0}, {2, "203.0.114.0/24", "192.168.1.1", 1, 0}},
         1,
         "10.0.0.1"},
        {"equal sums: the first row",
         {{3, "0.0.0.0/0", "10.0.0.1", 20, 5}, {4, "0.0.0.0/0", "192.168.1.1", 5, 20}},
         3,
         "10.0.0.1"},
        {"on-link default: the endpoint is pinned on-link to that interface",
         {{5, "0.0.0.0/0", "", 0, 0}, {6, "0.0.0.0/0", "192.168.1.1", 50, 0}},
         5,
         "0.0.0.0"},
        {"IPv4-mapped next hop comes back as IPv4",
         {{9, "0.0.0.0/0", "::ffff:192.168.7.1", 1, 0}},
         9,
         "192.168.7.1"},
        {"no route holds the endpoint", {{5, "192.168.1.0/24", "", 0, 0}}, 0, nullptr},
        {"the largest metric can never be chosen",
         {{5, "0.0.0.0/0", "10.0.0.1", 4294967295u, 0}},
         0,
         nullptr},
    };
    const IPAddr endpoint = ip("203.0.113.7");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeRoutes r;
        // The system lookup is made to fail, so every case here is decided only by ranking the
        // table.
        r.bestError = errorf("GetBestRoute2 is not available on this system");
        for (const auto& [luid, dst, hop, metric, ifMetric] : tc.rows) {
            r.addRow(luid, dst, hop, metric, ifMetric);
        }
        Result<defaultRoute> got = defaultGateway(r, endpoint);
        if (tc.wantIf == 0) {
            ASSERT_FALSE(got.ok());
            // Both no matching row and a row at the largest metric yield this same message.
            EXPECT_EQ(got.error().message(), "no active default gateway");
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->ifLUID, tc.wantIf);
            EXPECT_EQ(got->gateway.str(), tc.wantGw);
            // Holds even for the IPv4-mapped next hop, which must be turned into a plain IPv4
            // address.
            EXPECT_TRUE(got->gateway.is4());
        }
    }
}

// An IPv6 destination takes only IPv6 routes whose next hop is IPv6 (or that are on-link), and
// an IPv4 one only IPv4 routes: a family's default route never stands in for the other's.
TEST(DefaultGateway, EachFamilyTakesOnlyItsOwnRoutes) {
    FakeRoutes r;
    r.bestError = errorf("no lookup");
    r.addRow(1, "0.0.0.0/0", "10.0.0.1", 1);
    r.addRow(2, "::/0", "fe80::1", 1024);
    // Route metric 1 would beat interface 2's 1024, so this row must be skipped for its family and
    // not merely outranked.
    r.addRow(3, "::/0", "192.168.9.1", 1);  // a next hop of the other family leads nowhere
    // An on-link IPv6 route: an empty next hop comes back as "::".
    r.addRow(4, "2001:db8:5::/64", "", 256);
    struct Case {
        const char* dest;
        uint64_t wantIf;
        const char* wantGw;
    };
    // 2001:db8:1::1 is outside the /64 and so takes interface 2's default; 2001:db8:5::9 is inside
    // it, and the longer prefix wins over every default; the IPv4 address sees only interface 1.
    const Case cases[] = {
        {"2001:db8:1::1", 2, "fe80::1"},
        {"2001:db8:5::9", 4, "::"},
        {"203.0.113.7", 1, "10.0.0.1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.dest);
        Result<defaultRoute> got = defaultGateway(r, ip(tc.dest));
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->ifLUID, tc.wantIf);
        EXPECT_EQ(got->gateway.str(), tc.wantGw);
    }
    // Only an IPv4 default exists here, so an IPv6 destination finds nothing rather than borrowing
    // it.
    FakeRoutes v4only;
    v4only.bestError = errorf("no lookup");
    v4only.addRow(1, "0.0.0.0/0", "10.0.0.1", 1);
    EXPECT_EQ(defaultGateway(v4only, ip("2001:db8:1::1")).error().message(),
              "no active default gateway");
}

TEST(DefaultGateway, RoutesOfADownLinkTakeNoPart) {
    FakeRoutes r;
    r.bestError = errorf("no lookup");
    r.addRow(1, "0.0.0.0/0", "10.0.0.1", 1);
    // Interface 1 would win on metric 1 against 50; marking its row unusable must leave interface
    // 2 as the answer.
    r.table.back().usable = false;
    r.addRow(2, "0.0.0.0/0", "192.168.1.1", 50);
    Result<defaultRoute> got = defaultGateway(r, ip("203.0.113.7"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 2u);
}

// The system's own lookup wins over the table, unless it leads into the adapter or is a route
// of this run's: those hide the physical way while the tunnel runs.
TEST(DefaultGateway, TakesTheSystemsAnswerUnlessTheTunnelHidesThePhysicalWay) {
    // The adapter's interface; the rig's adapter has this same value in the later tests ("if
    // 100").
    const uint64_t tun = 100;
    const IPAddr endpoint = ip("203.0.113.7");
    FakeRoutes r;
    r.addRow(1, "0.0.0.0/0", "10.0.0.1", 5);
    r.addRow(2, "0.0.0.0/0", "192.168.1.1", 50);

    // Before the tunnel: whatever the system says, even where the table would rank otherwise.
    r.bestAnswer = RouteRow{2, *parsePrefix("203.0.113.7/32"), ip("192.168.1.1"), 0};
    // The table ranks interface 1 (metric 5) above interface 2 (metric 50), yet with no tunnel
    // interface given the system's answer on interface 2 is returned as is.
    Result<defaultRoute> got = defaultGateway(r, endpoint);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 2u);

    // The system would send it into the adapter: the table without the adapter decides.
    r.addRow(tun, "0.0.0.0/1", "", 0);
    r.bestAnswer = RouteRow{tun, *parsePrefix("0.0.0.0/1"), ip("0.0.0.0"), 0};
    got = defaultGateway(r, endpoint, tun);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 1u);
    EXPECT_EQ(got->gateway.str(), "10.0.0.1");

    // The system uses this run's own host route via interface 2: that route is left out.
    RouteRow pin{2, *parsePrefix("203.0.113.7/32"), ip("192.168.1.1"), 5};
    r.table.push_back(pin);
    r.bestAnswer = pin;
    got = defaultGateway(r, endpoint, tun, {pin});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 1u);
    // Someone else's host route is the system's way and stays it.
    got = defaultGateway(r, endpoint, tun);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 2u);
}

TEST(DefaultGateway, TableReadFailurePassesThrough) {
    FakeRoutes r;
    r.bestError = errorf("no lookup");
    r.listError = errorf("access denied");
    // The table read error is passed through unchanged and not replaced by the no-gateway message.
    EXPECT_EQ(defaultGateway(r, ip("203.0.113.7")).error().message(), "access denied");
}

TEST(ParseDNS, KeepsPlainIPv4InOrder) {
    std::vector<IPAddr> got = parseDNS({"1.1.1.1", "2606:4700:4700::1111", "resolver",
                                        "::ffff:8.8.8.8", "9.9.9.9", "1.1.1.1", ""});
    EXPECT_EQ(addrList(got), "[1.1.1.1 9.9.9.9 1.1.1.1]");
}

TEST(FullTunnel, StartConfiguresInOrderAndStopRemovesOnlyItsOwnRoutes) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    Config cfg = fullTunnelConfig();
    // The config has no IPv6 address, so the IPv6 entry gets no route, while the IPv4-mapped one
    // is routed as 198.51.100.10.
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8::9"), ip("::ffff:198.51.100.10")};
    cfg.DNS = {"1.1.1.1", "2606:4700:4700::1111", "resolver"};
    // The MTU shows up both in the adapter name and in the interface's nlMTU.
    cfg.MTU = 1280;

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const uint64_t tunIf = 100;
    EXPECT_EQ(rig.adapters.created, std::vector<std::string>{"Quellmark 1280"});
    // Bypass host routes come first, endpoint and then disallowed addresses in config order, all
    // via the physical gateway on interface 7 at metric 5; only then the adapter address and the
    // two /1 halves at metric 0. Together the halves cover all of IPv4 and, being longer than /0,
    // outrank any default route. The bypass routes are already in place when they take over.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                                  "add 198.51.100.9/32 via 192.168.1.1 if 7 metric 5",
                                  "add 198.51.100.10/32 via 192.168.1.1 if 7 metric 5",
                                  "address 10.8.0.2/32 if 100",
                                  "add 0.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add 128.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                              }));
    // Lists only addresses whose route this run added; the IPv6 one is absent because it got none.
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.9 198.51.100.10]");
    // True means this run added the endpoint route and so owns its removal.
    EXPECT_TRUE(st->engine->epRoute);
    const InterfaceSettings& s = rig.routes.settings[tunIf];
    EXPECT_EQ(s.nlMTU, 1280u);
    // Automatic metric off with metric 0 on the adapter.
    EXPECT_FALSE(s.useAutomaticMetric);
    EXPECT_EQ(s.metric, 0u);
    // Only the IPv4 server reaches the adapter, since this tunnel carries no IPv6.
    EXPECT_EQ(addrList(rig.routes.dns[tunIf]), "[1.1.1.1]");
    ASSERT_EQ(rig.devices.devices.size(), 1u);
    auto dev = rig.devices.devices[0];
    EXPECT_TRUE(dev->isUp);
    EXPECT_NE(dev->setText.find("private_key="), std::string::npos);
    // The device is handed the tun this adapter opened.
    EXPECT_EQ(dev->tun, rig.adapters.lastTun);
    // A clean start prints nothing.
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
    // Only the three bypass routes are deleted, in the order they were added; no delete is logged
    // for the address or the /1 halves.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                                  "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                                  "delete 198.51.100.10/32 via 192.168.1.1 if 7",
                              }));
    EXPECT_EQ(dev->closes.load(), 1);
    EXPECT_TRUE(rig.adapters.lastTun->closed());
    rig.routes.log.clear();
    // A second Stop makes no route calls and does not close the device again.
    st->engine->Stop();
    EXPECT_TRUE(rig.routes.log.empty());
    EXPECT_EQ(dev->closes.load(), 1);
}

// A configuration with an IPv6 address: the adapter gets both addresses (the IPv6 one with the
// prefix length written), the /1 halves of both families and the IPv6 interface settings and DNS
// servers; the IPv6 endpoint and each disallowed address of either family keep a host route on
// the way to their own destination (a link-local gateway, or the local link), recorded, and
// removed at stop.
TEST(FullTunnel, DualStackConfiguresBothFamilies) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    // Gives the physical interface an IPv6 default via fe80::1 and an on-link /64, so IPv6
    // destinations have a way.
    rig.routes.addRow(physIf, "::/0", "fe80::1", 1024);
    rig.routes.addRow(physIf, "2001:db8:5::/64", "", 256);
    Config cfg = fullTunnelConfig();
    cfg.Address6 = ip("fc00:bbbb::2");
    cfg.Address6Bits = 64;
    cfg.EndpointIP = ip("2001:db8:1::1");
    cfg.Endpoint = "[2001:db8:1::1]:51820";
    // 2001:db8:77::9 falls to the IPv6 default via fe80::1, while 2001:db8:5::9 is inside the
    // on-link /64 and gets "::" as its gateway.
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8:77::9"), ip("2001:db8:5::9")};
    cfg.DNS = {"10.64.0.1", "fc00:bbbb::1", "resolver"};
    cfg.MTU = 1380;

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const uint64_t tunIf = 100;
    // Addresses go IPv4 then IPv6 (written with /64), and the IPv4 halves come before ::/1 and
    // 8000::/1.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "add 2001:db8:1::1/128 via fe80::1 if 7 metric 5",
                                  "add 198.51.100.9/32 via 192.168.1.1 if 7 metric 5",
                                  "add 2001:db8:77::9/128 via fe80::1 if 7 metric 5",
                                  "add 2001:db8:5::9/128 via :: if 7 metric 5",
                                  "address 10.8.0.2/32 if 100",
                                  "address fc00:bbbb::2/64 if 100",
                                  "add 0.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add 128.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add ::/1 via :: if 100 metric 0",
                                  "add 8000::/1 via :: if 100 metric 0",
                              }));
    EXPECT_TRUE(st->engine->epRoute);
    EXPECT_EQ(addrList(st->engine->disallowedHeld()),
              "[198.51.100.9 2001:db8:77::9 2001:db8:5::9]");
    // The IPv4 and IPv6 interface settings both get the MTU, zero duplicate-address-detection
    // transmits and manual metric.
    for (const auto* settings : {&rig.routes.settings, &rig.routes.settings6}) {
        const InterfaceSettings& s = settings->at(tunIf);
        EXPECT_EQ(s.nlMTU, 1380u);
        EXPECT_EQ(s.dadTransmits, 0u);
        EXPECT_FALSE(s.useAutomaticMetric);
    }
    // Unlike parseDNS alone, the IPv6 server is kept once the tunnel carries IPv6; the name is
    // still dropped.
    EXPECT_EQ(addrList(rig.routes.dns[tunIf]), "[10.64.0.1 fc00:bbbb::1]");
    // The device is bound to the physical interface the endpoint's way uses.
    EXPECT_EQ(rig.devices.devices.at(0)->boundInterface.load(), physIf);
    const std::string& record = rig.state.records.at("fulltunnel-4242");
    // Each record line reads route, prefix, interface and gateway, so a later run can find and
    // remove these routes.
    EXPECT_NE(record.find("route 2001:db8:1::1/128 7 fe80::1\n"), std::string::npos) << record;
    EXPECT_NE(record.find("route 2001:db8:5::9/128 7 ::\n"), std::string::npos) << record;
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "delete 2001:db8:1::1/128 via fe80::1 if 7",
                                  "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                                  "delete 2001:db8:77::9/128 via fe80::1 if 7",
                                  "delete 2001:db8:5::9/128 via :: if 7",
                              }));
    // Stop removes the record along with the routes.
    EXPECT_TRUE(rig.state.records.empty());
}

// BlockIPv6 refuses IPv6 that would leave outside a tunnel that does not carry it; a tunnel that
// carries IPv6 sets no block (IPv6 goes through it) and removes one a killed run left.
TEST(FullTunnel, BlockIPv6SetsNoBlockWhenTheTunnelCarriesIPv6) {
    for (bool carries : {false, true}) {
        SCOPED_TRACE(carries ? "IPv6 carried" : "IPv4 only");
        ConsoleCapture cap;
        FullTunnelRig rig;
        testing::FakeLeakGuard leaks;
        rig.p.leaks = &leaks;
        Config cfg = fullTunnelConfig();
        cfg.BlockIPv6 = true;
        if (carries) cfg.Address6 = ip("fc00:bbbb::2");
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_TRUE(st.ok()) << st.error().message();
        // Without an IPv6 address the leak guard blocks IPv6 on interface 100; with one it only
        // clears a leftover block and sets none.
        EXPECT_EQ(leaks.log,
                  std::vector<std::string>{carries ? "unblock ipv6" : "block ipv6 if 100"});
        // The IPv6 /1 half exists only when the tunnel carries IPv6.
        EXPECT_EQ(rig.routes.hasRoute(100, "::/1"), carries);
        st->engine->Stop();
    }
}

TEST(FullTunnel, ExistingAndFailingBypassRoutesAreLoggedAndLeftAlone) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    // A host route already present for the endpoint, so this run must neither own nor delete it.
    rig.routes.addRow(physIf, "203.0.113.7/32", "192.168.1.1", 5);  // left by an earlier run
    rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);
    // Adding this route fails, which must only warn and not stop the start.
    rig.routes.addErrors["198.51.100.10/32"] = errorf("the parameter is incorrect");
    Config cfg = fullTunnelConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("198.51.100.10"), ip("198.51.100.11")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(),
              "[core] endpoint bypass route already present\n"
              "[core] disallowed IP bypass route for 198.51.100.9 already present\n"
              "[core] warning: could not add disallowed IP bypass route for 198.51.100.10: the "
              "parameter is incorrect\n");
    // The endpoint route was already present, so the engine does not own it.
    EXPECT_FALSE(st->engine->epRoute);
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.11]");

    st->engine->Stop();
    // Stop leaves the routes it did not add and deletes the one it did.
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.11/32"));
}

TEST(FullTunnel, EndpointRouteFailureIsAWarning) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    rig.routes.addErrors["203.0.113.7/32"] = errorf("network unreachable");
    Result<fullTunnelStart> st = startFullTunnel(fullTunnelConfig(), rig.p);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not add endpoint bypass route: network unreachable\n");
    // A failed endpoint route is only a warning, and the engine then does not own one.
    EXPECT_FALSE(st->engine->epRoute);
    st->engine->Stop();
}

TEST(FullTunnel, RefusesBeforeCreatingAnything) {
    struct Case {
        const char* name;
        std::function<void(FullTunnelRig&, Config&)> setup;
        const char* want;
    };
    // An IPv6 endpoint is refused outright when the tunnel carries no IPv6; when it does, the
    // refusal comes from the IPv6 gateway search instead, since the rig has no IPv6 route. Adapter
    // errors get the "create wintun adapter: " prefix.
    const Case cases[] = {
        {"IPv6 endpoint", [](FullTunnelRig&, Config& c) { c.EndpointIP = ip("2001:db8::7"); },
         "invalid endpoint IP 2001:db8::7"},
        {"IPv6 endpoint of a tunnel that carries IPv6, with no IPv6 route",
         [](FullTunnelRig&, Config& c) {
             c.Address6 = ip("fc00:bbbb::2");
             c.EndpointIP = ip("2001:db8::7");
         },
         "find default gateway: no active default gateway"},
        {"no route to the endpoint",
         [](FullTunnelRig& r, Config&) {
             r.routes.table.clear();
             r.routes.addRow(physIf, "192.168.1.0/24", "", 0);
         },
         "find default gateway: no active default gateway"},
        {"adapter cannot be created",
         [](FullTunnelRig& r, Config&) {
             r.adapters.createError = errorf("Error creating interface: access denied");
         },
         "create wintun adapter: Error creating interface: access denied"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FullTunnelRig rig;
        Config cfg = fullTunnelConfig();
        tc.setup(rig, cfg);
        // Counted after setup, so the check below proves start added no table row of its own.
        size_t rows = rig.routes.table.size();
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), tc.want);
        // Refusal happens before the adapter, device or any route exists.
        EXPECT_TRUE(rig.adapters.created.empty());
        EXPECT_TRUE(rig.devices.devices.empty());
        EXPECT_TRUE(rig.routes.log.empty());
        EXPECT_EQ(rig.routes.table.size(), rows);
    }
}

TEST(FullTunnel, DeviceStartFailuresCloseTheDeviceAndAdapter) {
    struct Case {
        const char* name;
        std::function<void(FullTunnelRig&, Config&)> setup;
        const char* wantPrefix;
    };
    // These failures come once the device exists: the private key is checked when the device is
    // configured, and the messages carry stage prefixes.
    const Case cases[] = {
        {"bad private key", [](FullTunnelRig&, Config& c) { c.PrivateKey = "not-a-key"; },
         "bad PrivateKey: "},
        {"device rejects the text",
         [](FullTunnelRig& r, Config&) { r.devices.setError = errorf("invalid UAPI operation"); },
         "configure wireguard: invalid UAPI operation"},
        {"device cannot come up",
         [](FullTunnelRig& r, Config&) {
             r.devices.upError = errorf("listen udp: address already in use");
         },
         "bring up wireguard: listen udp: address already in use"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FullTunnelRig rig;
        Config cfg = fullTunnelConfig();
        tc.setup(rig, cfg);
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        // A starts-with check: only the prefix of the message is compared.
        EXPECT_EQ(st.error().message().rfind(tc.wantPrefix, 0), 0u) << st.error().message();
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        EXPECT_EQ(rig.devices.devices[0]->closes.load(), 1);
        EXPECT_TRUE(rig.adapters.lastTun->closed());
        // No route call at all: these failures come before any bypass route is added.
        EXPECT_TRUE(rig.routes.log.empty());
    }
}

TEST(FullTunnel, ConfigureFailuresStopTheEngine) {
    struct Case {
        const char* name;
        std::function<void(FullTunnelRig&, Config&)> setup;
        const char* want;
    };
    // These fail after the bypass routes exist; even a missing IPv4 interface address is found
    // only after the device is made.
    const Case cases[] = {
        {"second tunnel route",
         [](FullTunnelRig& r, Config&) {
             r.routes.addErrors["128.0.0.0/1"] = errorf("the object is busy");
         },
         "add tunnel routes: the object is busy"},
        {"adapter address",
         [](FullTunnelRig& r, Config&) {
             r.routes.addressError = errorf("the parameter is incorrect");
         },
         "set adapter IP: the parameter is incorrect"},
        {"no IPv4 interface address", [](FullTunnelRig&, Config& c) { c.Address.reset(); },
         "invalid interface address invalid IP"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FullTunnelRig rig;
        Config cfg = fullTunnelConfig();
        cfg.DisallowedIPs = {ip("198.51.100.9")};
        tc.setup(rig, cfg);
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), tc.want);
        // The bypass routes added before the failure must be taken back.
        EXPECT_FALSE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
        EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        EXPECT_EQ(rig.devices.devices[0]->closes.load(), 1);
        EXPECT_TRUE(rig.adapters.lastTun->closed());
    }
}

TEST(FullTunnel, SettingsAndDNSAreBestEffort) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    // The MTU the adapter already reports before start.
    rig.routes.settings[100].nlMTU = 1500;  // what the adapter reports
    rig.routes.dnsError = errorf("resolver refused");
    Config cfg = fullTunnelConfig();
    // With MTU 0 the adapter is named with 1420 and the interface MTU is not written.
    cfg.MTU = 0;
    cfg.DNS = {"9.9.9.9"};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rig.adapters.created, std::vector<std::string>{"Quellmark 1420"});
    EXPECT_EQ(rig.routes.settings[100].nlMTU, 1500u);  // left as the adapter has it
    // A DNS failure is only a warning.
    EXPECT_EQ(cap.outText(), "[core] warning: could not set adapter DNS: resolver refused\n");
    st->engine->Stop();

    ConsoleCapture quiet;
    FullTunnelRig rig2;
    // Reading the interface settings fails; start must still succeed without any output.
    rig2.routes.getIfError = errorf("element not found");
    Config noDNS = fullTunnelConfig();
    Result<fullTunnelStart> st2 = startFullTunnel(noDNS, rig2.p);
    ASSERT_TRUE(st2.ok());
    // This config adds no DNS servers, so no DNS call is recorded.
    EXPECT_TRUE(rig2.routes.dns.empty());
    EXPECT_EQ(quiet.outText(), "");
    st2->engine->Stop();
}

// Each bypass route takes the way the system sends its own destination: with the endpoint on the
// local link (a server at home), a disallowed address behind the gateway is still routed via the
// gateway, and one on the link stays on the link.
TEST(FullTunnel, EachBypassRouteTakesTheWayOfItsOwnDestination) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    // Record writes join the route log, so their order against the route adds can be checked.
    rig.state.log = &rig.routes.log;
    Config cfg = fullTunnelConfig();
    cfg.Endpoint = "192.168.1.50:51820";
    cfg.EndpointIP = ip("192.168.1.50");
    cfg.DisallowedIPs = {ip("198.51.100.20"), ip("192.168.1.60")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(std::vector<std::string>(rig.routes.log.begin(), rig.routes.log.begin() + 6),
              (std::vector<std::string>{
                  "record 192.168.1.50/32",
                  "add 192.168.1.50/32 via 0.0.0.0 if 7 metric 5",
                  "record 192.168.1.50/32 198.51.100.20/32",
                  "add 198.51.100.20/32 via 192.168.1.1 if 7 metric 5",
                  "record 192.168.1.50/32 198.51.100.20/32 192.168.1.60/32",
                  "add 192.168.1.60/32 via 0.0.0.0 if 7 metric 5",
              }));
    EXPECT_EQ(rig.state.records.at("fulltunnel-4242"),
              formatRecord(4242, {{physIf, *parsePrefix("192.168.1.50/32"), ip("0.0.0.0")},
                                  {physIf, *parsePrefix("198.51.100.20/32"), ip("192.168.1.1")},
                                  {physIf, *parsePrefix("192.168.1.60/32"), ip("0.0.0.0")}}));
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
    // The record is removed only after every route is deleted.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "delete 192.168.1.50/32 via 0.0.0.0 if 7",
                                  "delete 198.51.100.20/32 via 192.168.1.1 if 7",
                                  "delete 192.168.1.60/32 via 0.0.0.0 if 7",
                                  "record removed",
                              }));
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.20/32"));
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "192.168.1.60/32"));
}

// Following the network moves a disallowed address's route when the way to that address changes,
// even where the endpoint's stays.
TEST(FullTunnel, ADisallowedRouteFollowsTheWayToItsOwnDestination) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    Config cfg = fullTunnelConfig();
    cfg.DisallowedIPs = {ip("198.51.100.20"), ip("198.51.200.1")};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();

    rig.routes.addRow(physIf, "198.51.100.0/24", "192.168.1.254", 0);
    rig.routes.log.clear();
    ASSERT_TRUE(st->engine->followNetwork());
    // The new route is added before the old one is deleted, so the address keeps a host route
    // throughout; the other two stay put.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "add 198.51.100.20/32 via 192.168.1.254 if 7 metric 5",
                                  "delete 198.51.100.20/32 via 192.168.1.1 if 7",
                              }));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.200.1/32"));
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
    // Stop deletes the moved route at its new gateway.
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                                  "delete 198.51.100.20/32 via 192.168.1.254 if 7",
                                  "delete 198.51.200.1/32 via 192.168.1.1 if 7",
                              }));
}

// A way through a loopback interface leads nowhere outside the machine: it is no way.
TEST(FullTunnel, AWayThroughLoopbackIsNone) {
    const uint64_t lo = 1;
    {
        FullTunnelRig rig;
        // The only default route goes through loopback, so start must find no way and create
        // nothing.
        rig.routes.table.clear();
        rig.routes.addRow(lo, "0.0.0.0/0", "", 0);
        rig.routes.table.back().loopback = true;
        Config cfg = fullTunnelConfig();
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "find default gateway: no active default gateway");
        EXPECT_TRUE(rig.adapters.created.empty());
        EXPECT_TRUE(rig.routes.log.empty());
    }
    // The system's lookup answers loopback: the table's physical route is the way.
    FakeRoutes r;
    r.addRow(lo, "0.0.0.0/0", "", 0);
    r.table.back().loopback = true;
    r.bestAnswer = r.table.back();
    r.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
    Result<defaultRoute> got = defaultGateway(r, ip("203.0.113.7"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ifLUID, physIf);
    EXPECT_EQ(got->gateway.str(), "192.168.1.1");
}

}  // namespace
}  // namespace quellmark
