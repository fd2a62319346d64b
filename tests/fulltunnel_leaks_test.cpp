// The leak switches of the full tunnel (kill switch, IPv6 block) on the in-memory platform: what
// the platform's guard is asked at start and stop, and a block that cannot be set.
#include "fulltunnel/leaks.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "fulltunnel/fulltunnel.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fulltunnel_rig.h"

namespace quellmark {
namespace {

using testing::FakeLeakGuard;
using testing::fullTunnelConfig;
using testing::FullTunnelRig;
using testing::physIf;

// The leak switches: what the guard is asked at start (right after the tunnel routes) and at
// stop (only after the device has closed). Without BlockIPv6 a block a killed run left goes.
TEST(LeakSwitches, LeakSwitchesSetTheirBlocksUntilTheDeviceHasClosed) {
    struct Case {
        bool kill, block6;
        std::vector<std::string> atStart, atStop;
    };
    const std::string dns = "block dns if 100 endpoint 203.0.113.7:51820";
    const Case cases[] = {
        {false, false, {"unblock ipv6"}, {}},
        {true, false, {dns, "unblock ipv6"}, {"unblock dns"}},
        {false, true, {"block ipv6 if 100"}, {"unblock ipv6"}},
        {true, true, {dns, "block ipv6 if 100"}, {"unblock dns", "unblock ipv6"}},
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

// A block that cannot be set ends the start: a switch is never left off silently.
TEST(LeakSwitches, ABlockThatCannotBeSetFailsTheStart) {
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
