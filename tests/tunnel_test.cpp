// The handshake monitor and the handshake-time reader.
// test-labels: tsan
#include "wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_platform.h"

namespace quellmark {
namespace {

using testing::eventually;
using testing::FakeDeviceState;
using testing::FakeTun;
using testing::FakeWgDevices;

TEST(LastHandshakeUnix, ReadsTheFirstHandshakeLine) {
    const struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"public_key=ab\nlast_handshake_time_sec=1767225500\nlast_handshake_time_nsec=5\n",
         1767225500},
        {"  last_handshake_time_sec= 42 \r\n", 42},
        {"last_handshake_time_sec=7\nlast_handshake_time_sec=9\n", 7},
        {"last_handshake_time_sec=-3\n", -3},
        {"last_handshake_time_sec=0\n", 0},
        {"last_handshake_time_sec=soon\nlast_handshake_time_sec=9\n", 0},
        {"last_handshake_time_sec=99999999999999999999\n", 0},
        {"last_handshake_time_sec=\n", 0},
        {"x_last_handshake_time_sec=5\n", 0},
        {"public_key=ab\nerrno=0\n", 0},
        {"", 0},
        {"last_handshake_time_sec=12", 12},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(lastHandshakeUnix(tc.text), tc.want) << tc.text;
    }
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
