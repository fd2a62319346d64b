// The full-tunnel engine on the in-memory route table, adapter and device.
#include "fulltunnel/fulltunnel.h"
#include "fulltunnel/runrecord.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/config.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::FakeAdapters;
using testing::FakeCommands;
using testing::FakeLeakGuard;
using testing::FakeRoutes;
using testing::FakeRunState;
using testing::FakeWgDevices;

constexpr const char* key1 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* key2 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
using testing::physIf;

using testing::ip;

Config baseConfig() {
    Config c;
    c.Address = ip("10.8.0.2");
    c.PrivateKey = key1;
    c.PublicKey = key2;
    c.Endpoint = "203.0.113.7:51820";
    c.EndpointIP = ip("203.0.113.7");
    c.EndpointPort = 51820;
    return c;
}

struct Rig {
    FakeRoutes routes;
    FakeAdapters adapters;
    FakeWgDevices devices;
    FakeCommands commands;
    FakeRunState state;
    Platform p;
    Rig() {
        p.state = &state;
        p.clock = &realClock();
        p.routes = &routes;
        p.adapter = &adapters;
        p.wireguard = &devices;
        p.commands = &commands;
        routes.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
        routes.addRow(physIf, "192.168.1.0/24", "", 0);
    }
};

struct GatewayCase {
    const char* name;
    // interface, destination, next hop, route metric, interface metric
    std::vector<std::tuple<uint64_t, const char*, const char*, uint32_t, uint32_t>> rows;
    uint64_t wantIf;  // 0: an error is expected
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
        r.bestError = errorf("GetBestRoute2 is not available on this system");
        for (const auto& [luid, dst, hop, metric, ifMetric] : tc.rows) {
            r.addRow(luid, dst, hop, metric, ifMetric);
        }
        Result<defaultRoute> got = defaultGateway(r, endpoint);
        if (tc.wantIf == 0) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), "no active default gateway");
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->ifLUID, tc.wantIf);
            EXPECT_EQ(got->gateway.str(), tc.wantGw);
            EXPECT_TRUE(got->gateway.is4());
        }
    }
}

TEST(DefaultGateway, RoutesOfADownLinkTakeNoPart) {
    FakeRoutes r;
    r.bestError = errorf("no lookup");
    r.addRow(1, "0.0.0.0/0", "10.0.0.1", 1);
    r.table.back().usable = false;
    r.addRow(2, "0.0.0.0/0", "192.168.1.1", 50);
    Result<defaultRoute> got = defaultGateway(r, ip("203.0.113.7"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ifLUID, 2u);
}

// The system's own lookup wins over the table, unless it leads into the adapter or is a route
// of this run's: those hide the physical way while the tunnel runs.
TEST(DefaultGateway, TakesTheSystemsAnswerUnlessTheTunnelHidesThePhysicalWay) {
    const uint64_t tun = 100;
    const IPAddr endpoint = ip("203.0.113.7");
    FakeRoutes r;
    r.addRow(1, "0.0.0.0/0", "10.0.0.1", 5);
    r.addRow(2, "0.0.0.0/0", "192.168.1.1", 50);

    // Before the tunnel: whatever the system says, even where the table would rank otherwise.
    r.bestAnswer = RouteRow{2, *parsePrefix("203.0.113.7/32"), ip("192.168.1.1"), 0};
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
    EXPECT_EQ(defaultGateway(r, ip("203.0.113.7")).error().message(), "access denied");
}

TEST(ParseDNS, KeepsPlainIPv4InOrder) {
    std::vector<IPAddr> got = parseDNS({"1.1.1.1", "2606:4700:4700::1111", "resolver",
                                        "::ffff:8.8.8.8", "9.9.9.9", "1.1.1.1", ""});
    EXPECT_EQ(addrList(got), "[1.1.1.1 9.9.9.9 1.1.1.1]");
}

TEST(FullTunnel, StartConfiguresInOrderAndStopRemovesOnlyItsOwnRoutes) {
    ConsoleCapture cap;
    Rig rig;
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8::9"), ip("::ffff:198.51.100.10")};
    cfg.DNS = {"1.1.1.1", "2606:4700:4700::1111", "resolver"};
    cfg.MTU = 1280;

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const uint64_t tunIf = 100;
    EXPECT_EQ(rig.adapters.created, std::vector<std::string>{"Quellmark 1280"});
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                                  "add 198.51.100.9/32 via 192.168.1.1 if 7 metric 5",
                                  "add 198.51.100.10/32 via 192.168.1.1 if 7 metric 5",
                                  "address 10.8.0.2/32 if 100",
                                  "add 0.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add 128.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                              }));
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.9 198.51.100.10]");
    EXPECT_TRUE(st->engine->epRoute);
    const InterfaceSettings& s = rig.routes.settings[tunIf];
    EXPECT_EQ(s.nlMTU, 1280u);
    EXPECT_FALSE(s.useAutomaticMetric);
    EXPECT_EQ(s.metric, 0u);
    EXPECT_EQ(addrList(rig.routes.dns[tunIf]), "[1.1.1.1]");
    ASSERT_EQ(rig.devices.devices.size(), 1u);
    auto dev = rig.devices.devices[0];
    EXPECT_TRUE(dev->isUp);
    EXPECT_NE(dev->setText.find("private_key="), std::string::npos);
    EXPECT_EQ(dev->tun, rig.adapters.lastTun);
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                                  "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                                  "delete 198.51.100.10/32 via 192.168.1.1 if 7",
                              }));
    EXPECT_EQ(dev->closes.load(), 1);
    EXPECT_TRUE(rig.adapters.lastTun->closed());
    rig.routes.log.clear();
    st->engine->Stop();
    EXPECT_TRUE(rig.routes.log.empty());
    EXPECT_EQ(dev->closes.load(), 1);
}

TEST(FullTunnel, ExistingAndFailingBypassRoutesAreLoggedAndLeftAlone) {
    ConsoleCapture cap;
    Rig rig;
    rig.routes.addRow(physIf, "203.0.113.7/32", "192.168.1.1", 5);  // left by an earlier run
    rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);
    rig.routes.addErrors["198.51.100.10/32"] = errorf("the parameter is incorrect");
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("198.51.100.10"), ip("198.51.100.11")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(),
              "[core] endpoint bypass route already present\n"
              "[core] disallowed IP bypass route for 198.51.100.9 already present\n"
              "[core] warning: could not add disallowed IP bypass route for 198.51.100.10: the "
              "parameter is incorrect\n");
    EXPECT_FALSE(st->engine->epRoute);
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.11]");

    st->engine->Stop();
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.11/32"));
}

TEST(FullTunnel, EndpointRouteFailureIsAWarning) {
    ConsoleCapture cap;
    Rig rig;
    rig.routes.addErrors["203.0.113.7/32"] = errorf("network unreachable");
    Result<fullTunnelStart> st = startFullTunnel(baseConfig(), rig.p);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not add endpoint bypass route: network unreachable\n");
    EXPECT_FALSE(st->engine->epRoute);
    st->engine->Stop();
}

TEST(FullTunnel, RefusesBeforeCreatingAnything) {
    struct Case {
        const char* name;
        std::function<void(Rig&, Config&)> setup;
        const char* want;
    };
    const Case cases[] = {
        {"IPv6 endpoint", [](Rig&, Config& c) { c.EndpointIP = ip("2001:db8::7"); },
         "invalid endpoint IP 2001:db8::7"},
        {"no route to the endpoint",
         [](Rig& r, Config&) {
             r.routes.table.clear();
             r.routes.addRow(physIf, "192.168.1.0/24", "", 0);
         },
         "find default gateway: no active default gateway"},
        {"adapter cannot be created",
         [](Rig& r, Config&) {
             r.adapters.createError = errorf("Error creating interface: access denied");
         },
         "create wintun adapter: Error creating interface: access denied"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig;
        Config cfg = baseConfig();
        tc.setup(rig, cfg);
        size_t rows = rig.routes.table.size();
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), tc.want);
        EXPECT_TRUE(rig.adapters.created.empty());
        EXPECT_TRUE(rig.devices.devices.empty());
        EXPECT_TRUE(rig.routes.log.empty());
        EXPECT_EQ(rig.routes.table.size(), rows);
    }
}

TEST(FullTunnel, DeviceStartFailuresCloseTheDeviceAndAdapter) {
    struct Case {
        const char* name;
        std::function<void(Rig&, Config&)> setup;
        const char* wantPrefix;
    };
    const Case cases[] = {
        {"bad private key", [](Rig&, Config& c) { c.PrivateKey = "not-a-key"; },
         "bad PrivateKey: "},
        {"device rejects the text",
         [](Rig& r, Config&) { r.devices.setError = errorf("invalid UAPI operation"); },
         "configure wireguard: invalid UAPI operation"},
        {"device cannot come up",
         [](Rig& r, Config&) { r.devices.upError = errorf("listen udp: address already in use"); },
         "bring up wireguard: listen udp: address already in use"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig;
        Config cfg = baseConfig();
        tc.setup(rig, cfg);
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message().rfind(tc.wantPrefix, 0), 0u) << st.error().message();
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        EXPECT_EQ(rig.devices.devices[0]->closes.load(), 1);
        EXPECT_TRUE(rig.adapters.lastTun->closed());
        EXPECT_TRUE(rig.routes.log.empty());
    }
}

TEST(FullTunnel, ConfigureFailuresStopTheEngine) {
    struct Case {
        const char* name;
        std::function<void(Rig&, Config&)> setup;
        const char* want;
    };
    const Case cases[] = {
        {"second tunnel route",
         [](Rig& r, Config&) { r.routes.addErrors["128.0.0.0/1"] = errorf("the object is busy"); },
         "add tunnel routes: the object is busy"},
        {"adapter address",
         [](Rig& r, Config&) { r.routes.addressError = errorf("the parameter is incorrect"); },
         "set adapter IP: the parameter is incorrect"},
        {"no IPv4 interface address", [](Rig&, Config& c) { c.Address.reset(); },
         "invalid interface address invalid IP"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig;
        Config cfg = baseConfig();
        cfg.DisallowedIPs = {ip("198.51.100.9")};
        tc.setup(rig, cfg);
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), tc.want);
        EXPECT_FALSE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
        EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        EXPECT_EQ(rig.devices.devices[0]->closes.load(), 1);
        EXPECT_TRUE(rig.adapters.lastTun->closed());
    }
}

// The leak switches: what the guard is asked at start (right after the tunnel routes) and at
// stop (only after the device has closed). Without BlockIPv6 a block a killed run left goes.
TEST(FullTunnel, LeakSwitchesSetTheirBlocksUntilTheDeviceHasClosed) {
    struct Case {
        bool kill, block6, canBlock6;
        std::vector<std::string> atStart, atStop;
    };
    const std::string dns = "block dns if 100 endpoint 203.0.113.7:51820";
    const Case cases[] = {
        {false, false, true, {"unblock ipv6"}, {}},
        {true, false, true, {dns, "unblock ipv6"}, {"unblock dns"}},
        {false, true, true, {"block ipv6 if 100"}, {"unblock ipv6"}},
        {true, true, true, {dns, "block ipv6 if 100"}, {"unblock dns", "unblock ipv6"}},
        // A platform without the IPv6 block: the start has warned, nothing is asked.
        {false, true, false, {}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(strprintf("kill %d block6 %d can %d", tc.kill, tc.block6, tc.canBlock6));
        Rig rig;
        FakeLeakGuard guard;
        guard.ipv6 = tc.canBlock6;
        rig.p.leaks = &guard;
        Config cfg = baseConfig();
        cfg.KillSwitch = tc.kill;
        cfg.BlockIPv6 = tc.block6;
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_TRUE(rig.routes.hasRoute(100, "128.0.0.0/1"));
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        auto dev = rig.devices.devices[0];
        bool closedFirst = false;
        guard.onUnblock = [&] { closedFirst = dev->closes.load() == 1; };
        EXPECT_EQ(guard.log, tc.atStart);
        guard.log.clear();
        st->engine->Stop();
        st->engine->Stop();
        EXPECT_EQ(guard.log, tc.atStop);
        if (tc.kill) {
            EXPECT_TRUE(closedFirst);
        }
    }
}

// A block that cannot be set ends the start: a switch is never left off silently.
TEST(FullTunnel, ABlockThatCannotBeSetFailsTheStart) {
    struct Case {
        const char* name;
        bool withGuard, block6;
        const char* want;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"DNS block fails",
         true,
         false,
         "kill switch: iptables: no such table",
         {"block dns if 100 endpoint 203.0.113.7:51820"}},
        {"no guard on the platform",
         false,
         false,
         "kill switch: no firewall binding on this platform",
         {}},
        {"IPv6 block fails: the DNS block goes again",
         true,
         true,
         "block IPv6: ip: no such table",
         {"block dns if 100 endpoint 203.0.113.7:51820", "block ipv6 if 100", "unblock dns"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig;
        FakeLeakGuard guard;
        if (tc.block6) {
            guard.block6Error = errorf("ip: no such table");
        } else {
            guard.blockError = errorf("iptables: no such table");
        }
        if (tc.withGuard) rig.p.leaks = &guard;
        Config cfg = baseConfig();
        cfg.KillSwitch = true;
        cfg.BlockIPv6 = tc.block6;
        Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), tc.want);
        EXPECT_FALSE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
        ASSERT_EQ(rig.devices.devices.size(), 1u);
        EXPECT_EQ(rig.devices.devices[0]->closes.load(), 1);
        EXPECT_TRUE(rig.adapters.lastTun->closed());
        EXPECT_EQ(guard.log, tc.log);
    }
}

TEST(FullTunnel, SettingsAndDNSAreBestEffort) {
    ConsoleCapture cap;
    Rig rig;
    rig.routes.settings[100].nlMTU = 1500;  // what the adapter reports
    rig.routes.dnsError = errorf("resolver refused");
    Config cfg = baseConfig();
    cfg.MTU = 0;
    cfg.DNS = {"9.9.9.9"};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rig.adapters.created, std::vector<std::string>{"Quellmark 1420"});
    EXPECT_EQ(rig.routes.settings[100].nlMTU, 1500u);  // left as the adapter has it
    EXPECT_EQ(cap.outText(), "[core] warning: could not set adapter DNS: resolver refused\n");
    st->engine->Stop();

    ConsoleCapture quiet;
    Rig rig2;
    rig2.routes.getIfError = errorf("element not found");
    Config noDNS = baseConfig();
    Result<fullTunnelStart> st2 = startFullTunnel(noDNS, rig2.p);
    ASSERT_TRUE(st2.ok());
    EXPECT_TRUE(rig2.routes.dns.empty());
    EXPECT_EQ(quiet.outText(), "");
    st2->engine->Stop();
}

// Records as an earlier run wrote them.
std::string recordOf(uint32_t pid, const std::vector<std::string>& dests) {
    std::vector<RecordedRoute> routes;
    for (const std::string& d : dests) {
        routes.push_back(RecordedRoute{physIf, *parsePrefix(d), ip("192.168.1.1")});
    }
    return formatRecord(pid, routes);
}

TEST(FullTunnel, EachBypassRouteIsRecordedBeforeItIsAddedAndStopLeavesNoRecord) {
    ConsoleCapture cap;
    Rig rig;
    rig.state.log = &rig.routes.log;
    rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);  // not this run's
    rig.routes.addErrors["198.51.100.10/32"] = errorf("the parameter is incorrect");
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("198.51.100.10"), ip("198.51.100.11")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "record 203.0.113.7/32",
                                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                                  "record 203.0.113.7/32 198.51.100.9/32",
                                  "record 203.0.113.7/32",
                                  "record 203.0.113.7/32 198.51.100.10/32",
                                  "record 203.0.113.7/32",
                                  "record 203.0.113.7/32 198.51.100.11/32",
                                  "add 198.51.100.11/32 via 192.168.1.1 if 7 metric 5",
                                  "address 10.8.0.2/32 if 100",
                                  "add 0.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add 128.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                              }));
    EXPECT_EQ(rig.state.records.at("fulltunnel-4242"),
              recordOf(4242, {"203.0.113.7/32", "198.51.100.11/32"}));

    st->engine->Stop();
    EXPECT_TRUE(rig.state.records.empty());
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
}

TEST(FullTunnel, StartRemovesExactlyTheRoutesOfDeadRunsRecords) {
    ConsoleCapture cap;
    Rig rig;
    // A killed run (pid 17) left its routes; a live run (pid 23) has one of its own; an unrelated
    // host route via the same gateway belongs to no record.
    for (const char* d :
         {"203.0.113.7/32", "198.51.100.9/32", "198.51.100.50/32", "198.51.100.60/32"}) {
        rig.routes.addRow(physIf, d, "192.168.1.1", 5);
    }
    rig.state.records["fulltunnel-17"] = recordOf(17, {"203.0.113.7/32", "198.51.100.9/32"});
    rig.state.records["fulltunnel-23"] = recordOf(23, {"198.51.100.60/32"});
    rig.state.records["fulltunnel-4242"] = recordOf(4242, {"198.51.100.70/32"});  // pid reused
    rig.state.alive = {23};
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(), "");  // nothing is "already present"
    EXPECT_EQ(std::vector<std::string>(rig.routes.log.begin(), rig.routes.log.begin() + 5),
              (std::vector<std::string>{
                  "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                  "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                  "delete 198.51.100.70/32 via 192.168.1.1 if 7",
                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                  "add 198.51.100.9/32 via 192.168.1.1 if 7 metric 5",
              }));
    EXPECT_TRUE(st->engine->epRoute);
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.50/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.60/32"));
    EXPECT_EQ(rig.state.records.count("fulltunnel-17"), 0u);
    EXPECT_EQ(rig.state.records.at("fulltunnel-23"), recordOf(23, {"198.51.100.60/32"}));
    EXPECT_EQ(rig.state.records.at("fulltunnel-4242"),
              recordOf(4242, {"203.0.113.7/32", "198.51.100.9/32"}));
    st->engine->Stop();
    EXPECT_EQ(rig.state.records.size(), 1u);  // the live run's
}

TEST(FullTunnel, AnUnreadableRecordIsReportedAndRemoved) {
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    const std::string good = recordOf(17, {"198.51.100.9/32"});
    const std::vector<Case> cases = {
        {"empty", "", "unknown format"},
        {"other format", "quellmark-routes 2\npid 17\n", "unknown format"},
        {"no pid", "quellmark-routes 1\n", "no pid"},
        {"pid not a number", "quellmark-routes 1\npid 1x\n", "bad pid line \"pid 1x\""},
        {"cut route line", good.substr(0, good.size() - 13),
         "bad route line \"route 198.51.100.9/32 7\""},
        {"bad prefix", "quellmark-routes 1\npid 17\nroute 198.51.100.9/33 7 192.168.1.1\n",
         "bad route line \"route 198.51.100.9/33 7 192.168.1.1\""},
        {"extra word", good + "route 198.51.100.8/32 7 192.168.1.1 5\n",
         "bad route line \"route 198.51.100.8/32 7 192.168.1.1 5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture cap;
        Rig rig;
        rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);
        rig.state.records["fulltunnel-17"] = c.text;
        cleanLeftovers(rig.routes, rig.state);
        EXPECT_EQ(cap.outText(), strprintf("[core] warning: removed unreadable record of an "
                                           "earlier run fulltunnel-17: %s\n",
                                           c.why));
        EXPECT_TRUE(rig.state.records.empty());
        EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
    }
}

TEST(FullTunnel, ARecordThatCannotBeWrittenIsOneWarning) {
    ConsoleCapture cap;
    Rig rig;
    rig.state.writeError = errorf("open /run/quellmark/x.run.tmp: read-only file system");
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9")};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not keep the record of added routes: open "
              "/run/quellmark/x.run.tmp: read-only file system\n");
    EXPECT_TRUE(st->engine->epRoute);
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.9]");
    st->engine->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
}

// Each bypass route takes the way the system sends its own destination: with the endpoint on the
// local link (a server at home), a disallowed address behind the gateway is still routed via the
// gateway, and one on the link stays on the link.
TEST(FullTunnel, EachBypassRouteTakesTheWayOfItsOwnDestination) {
    ConsoleCapture cap;
    Rig rig;
    rig.state.log = &rig.routes.log;
    Config cfg = baseConfig();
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
    Rig rig;
    Config cfg = baseConfig();
    cfg.DisallowedIPs = {ip("198.51.100.20"), ip("198.51.200.1")};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();

    rig.routes.addRow(physIf, "198.51.100.0/24", "192.168.1.254", 0);
    rig.routes.log.clear();
    ASSERT_TRUE(st->engine->followNetwork());
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "add 198.51.100.20/32 via 192.168.1.254 if 7 metric 5",
                                  "delete 198.51.100.20/32 via 192.168.1.1 if 7",
                              }));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "203.0.113.7/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.200.1/32"));
    EXPECT_EQ(cap.outText(), "");

    rig.routes.log.clear();
    st->engine->Stop();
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
        Rig rig;
        rig.routes.table.clear();
        rig.routes.addRow(lo, "0.0.0.0/0", "", 0);
        rig.routes.table.back().loopback = true;
        Config cfg = baseConfig();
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
