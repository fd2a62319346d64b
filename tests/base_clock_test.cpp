// The manual clock and the real clock: sleeps that time or a stop signal end.
// test-labels: tsan
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quellmark {
namespace {

TEST(ManualClock, SleepersWakeOnAdvanceOrStop) {
    ManualClock clock;
    Signal stop;
    Duration start = clock.now();
    std::atomic<int> woke{0};
    bool stoppedResult = false;
    std::thread a([&] {
        clock.sleepUntil(start + 5s, nullptr);
        woke = 1;
    });
    std::thread b([&] { stoppedResult = clock.sleepFor(1h, &stop); });
    ASSERT_TRUE(clock.waitForSleepers(2));
    clock.advance(4999ms);
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1ms);
    a.join();
    EXPECT_EQ(woke.load(), 1);
    stop.fire();
    b.join();
    EXPECT_TRUE(stoppedResult);
    EXPECT_EQ(clock.now() - start, 5s);
    // A stop that has already fired ends a sleep at once.
    EXPECT_TRUE(clock.sleepFor(1s, &stop));
}

TEST(RealClock, StopSignalEndsSleep) {
    Signal stop;
    stop.fire();
    EXPECT_TRUE(realClock().sleepFor(std::chrono::hours(1), &stop));
    EXPECT_FALSE(realClock().sleepFor(1ms, nullptr));
}

}  // namespace
}  // namespace quellmark
