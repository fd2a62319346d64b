// Bounded queues and one-shot signals across threads.
// test-labels: tsan
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quellmark {
namespace {

TEST(Sync, QueueNeverWaitsOnPushAndCloseEndsWaiters) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPush(2));
    // With capacity 2, a third push is refused at once instead of waiting; after one pop there is
    // room again, and pops come out in push order 1, 2, 3.
    EXPECT_FALSE(q.tryPush(3));
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
    // got starts out filled, so the check below shows that pop itself returned empty once close
    // ran.
    std::optional<int> got = 42;
    std::thread t([&] { got = q.pop(); });
    q.close();
    t.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(q.tryPush(4));
}

TEST(Sync, SignalWakesEveryWaiter) {
    Signal s;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.emplace_back([&] { s.wait(); });
    }
    // Only the first fire reports true. Each waiter returns whether it began waiting before or
    // after the fire, which the joins require.
    EXPECT_TRUE(s.fire());
    EXPECT_FALSE(s.fire());
    for (auto& t : ts) t.join();
    EXPECT_TRUE(s.fired());
}

}  // namespace
}  // namespace quellmark
