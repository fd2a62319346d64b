// The rtnetlink network watcher against the kernel, inside a network namespace of the test's own:
// IPv4 route changes always reach the subscriber, IPv6 ones only when it asked for them.
#include "platform/linux/routewatch_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tests/support/fake_platform.h"
#include "tests/support/netns_linux.h"

namespace quellmark {
namespace {

class LinuxRouteWatchNetns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        netns_.emplace();
        ready_ = netns_->why().empty() &&
                 !testing::runNetTools({
                     {"ip", "link", "add", "qmrw0", "type", "veth", "peer", "name", "qmrw1"},
                     // No link-local addresses: their duplicate address detection ends with a
                     // link message, which every subscriber hears.
                     {"ip", "link", "set", "qmrw0", "addrgenmode", "none"},
                     {"ip", "link", "set", "qmrw1", "addrgenmode", "none"},
                     {"sysctl", "-qw", "net.ipv6.conf.qmrw0.disable_ipv6=0"},
                     {"ip", "addr", "add", "192.0.2.1/24", "dev", "qmrw0"},
                     {"ip", "-6", "addr", "add", "2001:db8:7::1/64", "dev", "qmrw0", "nodad"},
                     {"ip", "link", "set", "qmrw0", "up"},
                     {"ip", "link", "set", "qmrw1", "up"},
                 });
    }
    static void TearDownTestSuite() { netns_.reset(); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs root for a network namespace";
    }

    static inline std::optional<testing::NetnsScope> netns_;
    static inline bool ready_ = false;
};

// Waits (at most 2 s of real time) until count has grown past before; true when it has.
bool grew(const std::atomic<int>& count, int before) {
    return testing::eventually([&] { return count.load() > before; }, std::chrono::seconds(2));
}

TEST_F(LinuxRouteWatchNetns, IPv6ChangesOnlyWhenAskedFor) {
    LinuxRouteWatch watcher;
    {
        // The links' start (carrier) is reported for a while after the set-up: wait until quiet.
        std::atomic<int> settling{0};
        Result<std::unique_ptr<RouteWatch>> probe = watcher.watch([&] { settling++; }, true);
        ASSERT_TRUE(probe.ok()) << probe.error().message();
        for (int i = 0, seen = -1; i < 20 && seen != settling.load(); ++i) {
            seen = settling.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "with IPv6" : "IPv4 only");
        std::atomic<int> changes{0};
        Result<std::unique_ptr<RouteWatch>> w = watcher.watch([&] { changes++; }, ipv6);
        ASSERT_TRUE(w.ok()) << w.error().message();

        ASSERT_FALSE(testing::runNetTools(
            {{"ip", "-6", "route", "add", "2001:db8:99::/64", "via", "2001:db8:7::2"}}));
        if (ipv6) {
            EXPECT_TRUE(grew(changes, 0));
        } else {
            // What a subscriber of IPv4 alone would have heard by now, had it been told.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(changes.load(), 0);
        }
        const int before = changes.load();
        ASSERT_FALSE(
            testing::runNetTools({{"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.2"}}));
        EXPECT_TRUE(grew(changes, before));

        w->reset();
        ASSERT_FALSE(testing::runNetTools({{"ip", "-6", "route", "del", "2001:db8:99::/64"},
                                           {"ip", "route", "del", "198.51.100.0/24"}}));
    }
}

}  // namespace
}  // namespace quellmark
