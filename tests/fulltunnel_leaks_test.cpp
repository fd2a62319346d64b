// The leak switches of the full tunnel (kill switch, IPv6 block) on the in-memory platform: what
// the platform's guard is asked at start, on a network change and at stop, the kill switch's
// policy, and a block that cannot be set.
#include "fulltunnel/leaks.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "fulltunnel/fulltunnel.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fulltunnel_rig.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::FakeLeakGuard;
using testing::FakeRoutes;
using testing::fullTunnelConfig;
using testing::FullTunnelRig;
using testing::ip;
using testing::physIf;

const std::string killLine =
    "kill switch if 100 endpoint 203.0.113.7:51820 dns [] on-link [192.168.1.0/24] disallowed []";

// The leak switches: what the guard is asked at start (right after the tunnel routes) and at
// stop (only after the device has closed). Without BlockIPv6 a block a killed run left goes.
TEST(LeakSwitches, LeakSwitchesSetTheirBlocksUntilTheDeviceHasClosed) {
    struct Case {
        bool kill, block6;
        std::vector<std::string> atStart, atStop;
    };
    const Case cases[] = {
        {false, false, {"unblock ipv6"}, {}},
        {true, false, {killLine, "unblock ipv6"}, {"kill switch off"}},
        {false, true, {"block ipv6 if 100"}, {"unblock ipv6"}},
        {true, true, {killLine, "block ipv6 if 100"}, {"kill switch off", "unblock ipv6"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(strprintf("kill %d block6 %d", tc.kill, tc.block6));
        FullTunnelRig rig;
        FakeLeakGuard guard;
        rig.p.leaks = &guard;
        Config cfg = fullTunnelConfig();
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

// What the kill switch lets through: the configured DNS servers of both families (names among
// the entries are no servers), the local networks of every interface but the tunnel's (on-link
// routes only: not a gateway's, not loopback, not an on-link default route, each prefix once,
// host bits cleared) and the DisallowedIPs addresses of both families.
TEST(LeakSwitches, KillSwitchPolicyNamesWhatMayLeaveOutsideTheTunnel) {
    constexpr uint64_t wifi = 9, ppp = 11, lo = 1, tun = 100;
    FakeRoutes routes;
    routes.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
    routes.addRow(physIf, "192.168.1.0/24", "", 0);
    routes.addRow(wifi, "10.9.0.7/16", "", 0);
    routes.addRow(wifi, "192.168.1.0/24", "", 40);
    routes.addRow(wifi, "172.16.0.0/12", "10.9.0.1", 0);
    routes.addRow(ppp, "0.0.0.0/0", "", 90);
    routes.addRow(lo, "127.0.0.0/8", "", 0);
    routes.table.back().loopback = true;
    routes.addRow(tun, "0.0.0.0/1", "", 0);
    routes.addRow(tun, "10.8.0.0/24", "", 0);
    Config cfg = fullTunnelConfig();
    cfg.DNS = {"10.8.0.1", "fd00:8::1", "corp.example", "::ffff:10.8.0.53"};
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("2001:db8::9")};
    Result<KillSwitchPolicy> p = killSwitchPolicy(cfg, routes, tun);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->tunLUID, tun);
    EXPECT_EQ(p->endpoint, ip("203.0.113.7"));
    EXPECT_EQ(p->endpointPort, 51820);
    EXPECT_EQ(addrList(p->dnsServers), "[10.8.0.1 10.8.0.53 fd00:8::1]");
    std::vector<std::string> onLink;
    for (const IPPrefix& x : p->onLink) onLink.push_back(x.str());
    EXPECT_EQ(onLink, (std::vector<std::string>{"192.168.1.0/24", "10.9.0.0/16"}));
    EXPECT_EQ(addrList(p->disallowed), "[198.51.100.9 2001:db8::9]");

    routes.listError = errorf("netlink: no buffer space");
    p = killSwitchPolicy(cfg, routes, tun);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "read the local network's routes: netlink: no buffer space");
}

// The on-link prefixes come from the routes of both families alike: IPv6 ones without a next hop
// on an interface other than the tunnel's; not through a router, not the default route, not a
// route of several next hops (no single interface), not loopback; link-local, multicast and
// broadcast prefixes of either family left out, since every guard lets those pass whole.
TEST(LeakSwitches, KillSwitchPolicyTakesTheOnLinkPrefixesOfBothFamilies) {
    constexpr uint64_t wifi = 9, lo = 1, tun = 100, multipath = 0;
    struct Row {
        uint64_t ifLUID;
        const char* dest;
        const char* nextHop;
    };
    const Row rows[] = {
        {physIf, "192.168.1.0/24", ""},
        {physIf, "2001:db8:1::/64", ""},
        {physIf, "2001:db8:1:0:5::/80", ""},
        {wifi, "2001:db8:3::7/128", ""},
        {wifi, "2001:db8:1::/64", ""},
        {physIf, "2001:db8:2::9/64", "::"},
        {physIf, "::/0", "fe80::1"},
        {physIf, "fd00:7::/64", "fe80::1"},
        {physIf, "fe80::/64", ""},
        {physIf, "ff00::/8", ""},
        {tun, "fd00:8::/64", ""},
        {tun, "::/1", ""},
        {lo, "::1/128", ""},
        {multipath, "fd00:9::/64", ""},
        {wifi, "169.254.0.0/16", ""},
        {wifi, "224.0.0.0/4", ""},
        {wifi, "255.255.255.255/32", ""},
        {wifi, "10.9.0.0/16", ""},
    };
    FakeRoutes routes;
    for (const Row& r : rows) {
        routes.addRow(r.ifLUID, r.dest, r.nextHop, 0);
        routes.table.back().loopback = r.ifLUID == lo;
    }
    Result<KillSwitchPolicy> p = killSwitchPolicy(fullTunnelConfig(), routes, tun);
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::vector<std::string> got;
    for (const IPPrefix& x : p->onLink) got.push_back(x.str());
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0/24", "10.9.0.0/16", "2001:db8:1::/64",
                                             "2001:db8:1:0:5::/80", "2001:db8:3::7/128",
                                             "2001:db8:2::/64"}));
}

// A network change sets the kill switch again after a move, and on the way the tunnel already
// takes when the local networks changed; a policy that cannot be set leaves the old one in force.
TEST(LeakSwitches, NetworkChangeSetsTheKillSwitchAgainForNewLocalNetworks) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    FakeLeakGuard guard;
    rig.p.leaks = &guard;
    Config cfg = fullTunnelConfig();
    cfg.KillSwitch = true;
    cfg.BlockIPv6 = true;
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    fullTunnel& ft = *st->engine;
    guard.log.clear();

    EXPECT_TRUE(ft.followNetwork());
    EXPECT_TRUE(guard.log.empty()) << "nothing changed: nothing set again";

    rig.routes.addRow(9, "10.9.0.0/16", "", 0);
    EXPECT_TRUE(ft.followNetwork());
    const std::string withWifi =
        "kill switch if 100 endpoint 203.0.113.7:51820 dns [] on-link [192.168.1.0/24 "
        "10.9.0.0/16] disallowed []";
    EXPECT_EQ(guard.log, std::vector<std::string>{withWifi}) << "the way stayed: no IPv6 block";

    guard.log.clear();
    rig.routes.dropInterface(9);
    guard.blockError = errorf("iptables: resource busy");
    EXPECT_TRUE(ft.followNetwork());
    EXPECT_EQ(guard.log, std::vector<std::string>{killLine}) << "no removal: the old one stays";
    EXPECT_EQ(cap.outText(),
              "[core] warning: kill switch on the new network: iptables: resource "
              "busy\n");
    guard.blockError = Error();
    guard.log.clear();
    EXPECT_TRUE(ft.followNetwork());
    EXPECT_EQ(guard.log, std::vector<std::string>{killLine}) << "tried again, as it differs";

    // Another gateway on the same LAN: a move, so both blocks are set again (the IPv6 prefixes,
    // which the guard reads itself, may have changed with it).
    guard.log.clear();
    std::erase_if(rig.routes.table, [](const RouteRow& r) { return r.dest.bits == 0; });
    rig.routes.addRow(physIf, "0.0.0.0/0", "192.168.1.254", 25);
    EXPECT_TRUE(ft.followNetwork());
    EXPECT_EQ(guard.log, (std::vector<std::string>{killLine, "block ipv6 if 100"}));

    // The way to the endpoint moves to another link: both blocks for the new network.
    guard.log.clear();
    rig.routes.dropInterface(physIf);
    rig.routes.addRow(9, "0.0.0.0/0", "10.9.0.1", 30);
    rig.routes.addRow(9, "10.9.0.0/16", "", 0);
    EXPECT_TRUE(ft.followNetwork());
    EXPECT_EQ(guard.log,
              (std::vector<std::string>{"kill switch if 100 endpoint 203.0.113.7:51820 dns [] "
                                        "on-link [10.9.0.0/16] disallowed []",
                                        "block ipv6 if 100"}));
    guard.log.clear();
    ft.Stop();
    EXPECT_EQ(guard.log, (std::vector<std::string>{"kill switch off", "unblock ipv6"}));
}

// With the kill switch on, the tunnel watches IPv6 changes even when it carries only IPv4, and a
// change of the IPv6 on-link prefixes alone sets the switch again; an IPv6 route that is no
// local network (link-local, through a router) changes nothing.
TEST(LeakSwitches, AnIPv6OnlyChangeOfTheLocalNetworkSetsTheKillSwitchAgain) {
    FullTunnelRig rig;
    FakeLeakGuard guard;
    testing::FakeRouteWatch watch;
    rig.p.leaks = &guard;
    rig.p.routeWatch = &watch;
    rig.routes.addRow(physIf, "2001:db8:1::/64", "", 256);
    Config cfg = fullTunnelConfig();
    cfg.KillSwitch = true;
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(watch.ipv6.load());
    fullTunnel& ft = *st->engine;
    const auto killWith = [](const char* onLink) {
        return std::vector<std::string>{
            strprintf("kill switch if 100 endpoint 203.0.113.7:51820 dns [] on-link [%s] "
                      "disallowed []",
                      onLink)};
    };
    EXPECT_EQ(guard.log, (std::vector<std::string>{killWith("192.168.1.0/24 2001:db8:1::/64")[0],
                                                   "unblock ipv6"}));

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> want;
    };
    const Step steps[] = {
        {"a link-local and a routed IPv6 prefix",
         [&] {
             rig.routes.addRow(9, "fe80::/64", "", 256);
             rig.routes.addRow(physIf, "fd00:7::/64", "fe80::1", 1024);
         },
         {}},
        {"a second IPv6 prefix on the LAN",
         [&] { rig.routes.addRow(9, "2001:db8:2::/64", "", 256); },
         killWith("192.168.1.0/24 2001:db8:1::/64 2001:db8:2::/64")},
        {"the first one gone",
         [&] {
             std::erase_if(rig.routes.table, [](const RouteRow& r) {
                 return r.dest == *parsePrefix("2001:db8:1::/64");
             });
         },
         killWith("192.168.1.0/24 2001:db8:2::/64")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        guard.log.clear();
        step.change();
        EXPECT_TRUE(ft.followNetwork());
        EXPECT_EQ(guard.log, step.want);
    }
    ft.Stop();
}

// A block that cannot be set ends the start: a switch is never left off silently.
TEST(LeakSwitches, ABlockThatCannotBeSetFailsTheStart) {
    struct Case {
        const char* name;
        bool withGuard, block6, routesFail;
        const char* want;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"kill switch fails", true, false, false, "kill switch: iptables: no such table",
         std::vector<std::string>{killLine}},
        {"no guard on the platform",
         false,
         false,
         false,
         "kill switch: no firewall binding on this platform",
         {}},
        {"the local networks cannot be read",
         true,
         false,
         true,
         "kill switch: read the local network's routes: netlink: no buffer space",
         {}},
        {"IPv6 block fails: the kill switch goes again",
         true,
         true,
         false,
         "block IPv6: ip: no such table",
         {killLine, "block ipv6 if 100", "kill switch off"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FullTunnelRig rig;
        FakeLeakGuard guard;
        if (tc.block6) {
            guard.block6Error = errorf("ip: no such table");
        } else {
            guard.blockError = errorf("iptables: no such table");
        }
        if (tc.withGuard) rig.p.leaks = &guard;
        Config cfg = fullTunnelConfig();
        cfg.KillSwitch = true;
        cfg.BlockIPv6 = tc.block6;
        // The system's own route lookup still finds the way; the table cannot be listed.
        if (tc.routesFail) rig.routes.listError = errorf("netlink: no buffer space");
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

}  // namespace
}  // namespace quellmark
