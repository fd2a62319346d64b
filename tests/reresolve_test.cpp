// Looking the endpoint's host name up again while no handshake succeeds: when, how often, what
// the device is told, and never for an address literal. Driven on a manual clock.
// test-labels: tsan
#include "wireguard/reresolve.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_system.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;

constexpr const char* peerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

IPAddr ip(const char* s) {
    return *parseAddr(s);
}

struct Rig {
    ManualClock clock;
    testing::FakeSystem sys;
    testing::FakeWgDevices devices;
    std::unique_ptr<WgDevice> dev = devices.newDevice(std::make_shared<testing::FakeTun>(1420));
    std::shared_ptr<testing::FakeDeviceState> state = devices.devices.at(0);
    Config cfg;
    std::vector<std::string> moves;
    std::unique_ptr<endpointReresolver> r;

    explicit Rig(const std::string& host) {
        cfg.PublicKey = peerKey;
        cfg.EndpointHost = host;
        cfg.EndpointIP = ip("203.0.113.7");
        cfg.EndpointPort = 51820;
        sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("203.0.113.7")});
    }
    void start(Duration after = reresolveAfter) {
        r = std::make_unique<endpointReresolver>(
            cfg, *dev, sys, clock,
            [this](const IPAddr& from, const IPAddr& to) {
                moves.push_back(from.str() + " -> " + to.str());
            },
            after);
    }
    // Moves the clock on by d in poll steps, letting the task run after each.
    void run(Duration d) {
        for (Duration t{0}; t < d; t += reresolvePoll) {
            ASSERT_TRUE(clock.waitUntilSettled(1));
            clock.advance(reresolvePoll);
        }
        ASSERT_TRUE(clock.waitUntilSettled(1));
    }
    size_t lookups() const { return sys.resolved.size(); }
};

TEST(Reresolve, AfterTwoMinutesWithoutAHandshakeThenBackingOff) {
    ConsoleCapture cap;
    Rig rig("vpn.example.net");
    rig.start();
    rig.run(115s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(5s);  // 120 s without a handshake
    EXPECT_EQ(rig.lookups(), 1u);
    EXPECT_TRUE(rig.state->setText.empty()) << "the same address changes nothing";
    // Then 240 s, then 480 s later.
    rig.run(235s);
    EXPECT_EQ(rig.lookups(), 1u);
    rig.run(5s);
    EXPECT_EQ(rig.lookups(), 2u);
    rig.run(480s);
    EXPECT_EQ(rig.lookups(), 3u);
    EXPECT_EQ(cap.outText(), "");
    EXPECT_TRUE(rig.moves.empty());

    // The name now points elsewhere: the device follows, the runner moves its route, one line.
    rig.sys.hosts.insert_or_assign("vpn.example.net",
                                   std::vector<IPAddr>{ip("2001:db8::1"), ip("198.51.100.4")});
    rig.run(960s);
    EXPECT_EQ(rig.lookups(), 4u);
    Result<std::string> hex = keyBase64ToHex(peerKey);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(rig.state->setText,
              "public_key=" + *hex + "\nupdate_only=true\nendpoint=198.51.100.4:51820\n");
    EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.4"});
    EXPECT_EQ(rig.state->handshakeRequests.load(), 1);
    EXPECT_EQ(cap.outText(),
              "[core] endpoint vpn.example.net now resolves to 198.51.100.4 (was 203.0.113.7)\n");
    rig.r->stop();
}

TEST(Reresolve, AFreshHandshakeHoldsItOff) {
    ConsoleCapture cap;
    Rig rig("vpn.example.net");
    rig.start();
    rig.run(100s);
    rig.state->handshake = rig.clock.wallUnix();  // a handshake now
    rig.run(115s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(10s);  // 120 s after that handshake
    EXPECT_EQ(rig.lookups(), 1u);
    rig.r->stop();
}

TEST(Reresolve, AFailedLookupIsAWarningAndLaterOnesFollow) {
    ConsoleCapture cap;
    Rig rig("vpn.example.net");
    rig.sys.hosts.insert_or_assign("vpn.example.net", Error("no such host"));
    rig.start();
    rig.run(120s);
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not look up endpoint host vpn.example.net again: no such "
              "host\n");
    EXPECT_TRUE(rig.moves.empty());
    rig.r->stop();
}

// The test knob: whole seconds up to the normal wait shorten it; nothing lengthens it.
TEST(Reresolve, TheTestKnobOnlyShortensTheWait) {
    const struct {
        std::optional<std::string> value;
        Duration want;
    } cases[] = {
        {std::nullopt, reresolveAfter},
        {"", reresolveAfter},
        {"10", 10s},
        {"1", 1s},
        {"120", reresolveAfter},
        {"121", reresolveAfter},
        {"3600", reresolveAfter},
        {"99999", reresolveAfter},
        {"0", reresolveAfter},
        {"-5", reresolveAfter},
        {"10s", reresolveAfter},
        {" 10", reresolveAfter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reresolveAfterSetting(c.value), c.want) << c.value.value_or("(unset)");
    }
}

TEST(Reresolve, AShortenedWaitLooksUpSoonerAndBacksOffInProportion) {
    ConsoleCapture cap;
    Rig rig("vpn.example.net");
    rig.start(10s);
    rig.run(5s);
    EXPECT_EQ(rig.lookups(), 0u);
    rig.run(5s);  // 10 s without a handshake
    EXPECT_EQ(rig.lookups(), 1u);
    // Then 20 s, 40 s, and at most 80 s (eight times the wait, as 960 s is to 120 s) apart.
    const size_t gaps[] = {20, 40, 80, 80};
    for (size_t gap : gaps) {
        const size_t before = rig.lookups();
        rig.run(std::chrono::seconds(gap - 5));
        EXPECT_EQ(rig.lookups(), before) << "gap " << gap;
        rig.run(5s);
        EXPECT_EQ(rig.lookups(), before + 1) << "gap " << gap;
    }
    rig.sys.hosts.insert_or_assign("vpn.example.net", std::vector<IPAddr>{ip("198.51.100.4")});
    rig.run(80s);
    EXPECT_EQ(rig.moves, std::vector<std::string>{"203.0.113.7 -> 198.51.100.4"});
    rig.r->stop();
}

TEST(Reresolve, AnAddressLiteralIsNeverLookedUp) {
    Rig rig("");
    rig.start();
    EXPECT_FALSE(rig.r->running());
    rig.clock.advance(3600s);
    EXPECT_EQ(rig.lookups(), 0u);
}

}  // namespace
}  // namespace quellmark
