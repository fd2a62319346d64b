// The handshake monitor and the device's handshake time it reads.
// test-labels: tsan
#include "session/monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_platform.h"
#include "wireguard/bind.h"
#include "wireguard/crypto.h"

namespace quellmark {
namespace {

using testing::eventually;
using testing::FakeDeviceState;
using testing::FakeTun;
using testing::FakeWgDevices;

// Two real devices over loopback UDP: the time the monitor reads is the device's own stamp of the
// handshake, the one its UAPI text shows.
TEST(DeviceHandshakeTime, NoneBeforeTheFirstHandshakeThenTheStampOfIt) {
    WgKey aKey = wgGeneratePrivateKey(), bKey = wgGeneratePrivateKey();
    auto device = [](const WgKey& own, const WgKey& other, const std::string& more) {
        std::unique_ptr<WgDevice> d =
            newWgDevice(std::make_shared<FakeTun>(1420), newDefaultBind(), newWgErrorLogger());
        EXPECT_FALSE(d->ipcSet("private_key=" + keyHex(own) + "\nlisten_port=0\npublic_key=" +
                               keyHex(wgPublicKey(other)) + "\n" + more));
        EXPECT_FALSE(d->up());
        return d;
    };
    auto field = [](WgDevice& d, const std::string& key) {
        std::string text = *d.ipcGet();
        size_t at = text.find("\n" + key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 2));
    };
    std::unique_ptr<WgDevice> b = device(bKey, aKey, "allowed_ip=10.66.0.1/32\n");
    std::unique_ptr<WgDevice> a =
        device(aKey, bKey,
               "endpoint=127.0.0.1:" + std::to_string(field(*b, "listen_port")) +
                   "\nallowed_ip=10.66.0.2/32\n");
    Result<std::optional<WgWallTime>> none = a->lastHandshake();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    const WgWallTime before(Duration(realClock().wallNanos()));
    a->initiateHandshakes();
    ASSERT_TRUE(eventually([&] {
        Result<std::optional<WgWallTime>> t = a->lastHandshake();
        return t.ok() && t->has_value();
    }));
    const WgWallTime after(Duration(realClock().wallNanos()));
    const WgWallTime at = a->lastHandshake()->value();
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count(),
              field(*a, "last_handshake_time_sec"));
    a->close();
    b->close();
}

// A monitor on a scripted device and a manual clock; health changes are recorded.
class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        dev_ = devices_.newDevice(std::make_shared<FakeTun>(1420));
        s_ = devices_.devices[0];
    }
    void TearDown() override { stop(); }

    void start(std::function<void(bool)> extra = nullptr) {
        task_ = std::jthread([this, extra] {
            monitorHandshake(
                *dev_, stopped_,
                [this, extra](bool up) {
                    {
                        std::lock_guard<std::mutex> lk(mu_);
                        changes_.push_back(up);
                    }
                    if (extra) extra(up);
                },
                clock_);
        });
        ASSERT_TRUE(clock_.waitForSleepers(1));
    }
    void stop() {
        stopped_.fire();
        if (task_.joinable()) task_.join();
    }
    // Moves the clock by d and waits until the monitor has polled and sleeps again.
    void tick(Duration d = 2s) {
        int before = s_->polls;
        clock_.advance(d);
        ASSERT_TRUE(eventually([&] { return s_->polls > before; }));
        ASSERT_TRUE(clock_.waitForSleepers(1));
    }
    void handshakeAgo(int64_t seconds) { s_->handshake = clock_.wallUnix() - seconds; }
    std::vector<bool> changes() {
        std::lock_guard<std::mutex> lk(mu_);
        return changes_;
    }

    ManualClock clock_;
    FakeWgDevices devices_;
    std::unique_ptr<WgDevice> dev_;
    std::shared_ptr<FakeDeviceState> s_;
    Signal stopped_;
    std::jthread task_;
    std::mutex mu_;
    std::vector<bool> changes_;  // guarded by mu_
};

TEST_F(Monitor, FirstPollComesAfterTwoSecondsAndNoHandshakeReportsNothing) {
    start();
    clock_.advance(1900ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s_->polls.load(), 0);
    tick(100ms);
    EXPECT_EQ(s_->polls.load(), 1);
    for (int i = 0; i < 5; i++) tick();
    EXPECT_EQ(s_->polls.load(), 6);
    EXPECT_TRUE(changes().empty());
}

TEST_F(Monitor, FreshIsLessThan180Seconds) {
    start();
    // At the coming poll the handshake is 179 s old: fresh.
    s_->handshake = clock_.wallUnix() + 2 - 179;
    tick();
    EXPECT_EQ(changes(), std::vector<bool>{true});
    // A stamp exactly 180 s old at the next poll: stale.
    s_->handshake = clock_.wallUnix() + 2 - 180;
    tick();
    EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
}

TEST_F(Monitor, DownAndUpAgainAlternates) {
    start();
    handshakeAgo(-2);  // the peer's stamp: handshake at the coming poll
    tick();
    for (int i = 0; i < 89; i++) tick();  // 178 s later: still fresh
    EXPECT_EQ(changes(), std::vector<bool>{true});
    tick();  // 180 s of silence
    EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
    tick();
    EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
    handshakeAgo(1);
    tick();
    EXPECT_EQ(changes(), (std::vector<bool>{true, false, true}));
}

TEST_F(Monitor, AFailedReadSkipsThePoll) {
    start();
    handshakeAgo(0);
    tick();
    s_->failGet = true;
    s_->handshake = 0;
    tick();
    tick();
    EXPECT_EQ(changes(), std::vector<bool>{true});
    s_->failGet = false;
    tick();
    EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
}

TEST_F(Monitor, TicksDueDuringASlowReportDoNotPileUp) {
    Signal release;
    start([&](bool) { release.wait(); });
    handshakeAgo(0);
    clock_.advance(2s);  // poll 1 at start+2 s; its report blocks
    ASSERT_TRUE(eventually([&] { return changes().size() == 1; }));
    clock_.advance(10s);  // start+12 s: five ticks fall due meanwhile
    release.fire();
    ASSERT_TRUE(eventually([&] { return s_->polls == 2; }));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s_->polls.load(), 2);  // one immediate poll for all of them
    clock_.advance(1900ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s_->polls.load(), 2);
    tick(100ms);  // the ticks stay on the 2 s grid: start+14 s
    EXPECT_EQ(s_->polls.load(), 3);
}

TEST_F(Monitor, StopEndsTheWaitAtOnce) {
    start();
    auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(s_->polls.load(), 0);
}

}  // namespace
}  // namespace quellmark
