// test-labels: tsan
//
// The device's life cycle on an in-memory TUN device: close, stopped signal, TUN errors, MTU.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/memtun.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace quellmark {
namespace {

using testing::MemTun;

TEST(WgDevice, CloseIsRepeatableClosesTheTunAndFiresStopped) {
    testing::ConsoleCapture console;
    auto tun = std::make_shared<MemTun>();
    auto dev = newWgDevice(tun, newDefaultBind(), newWgErrorLogger(), realClock());
    ASSERT_FALSE(dev->up());
    EXPECT_FALSE(dev->stopped().fired());
    std::thread other([&] { dev->close(); });
    dev->close();
    other.join();
    dev->close();
    EXPECT_TRUE(dev->stopped().fired());
    EXPECT_TRUE(tun->isClosed());
    EXPECT_EQ(tun->closeCalls(), 1);
    EXPECT_TRUE(dev->up().is(ErrKind::closed));
    EXPECT_TRUE(console.linesWith("ERROR:").empty()) << console.outText();
}

TEST(WgDevice, TunReadErrors) {
    struct Case {
        Error err;
        bool closes;
        bool logged;
    } cases[] = {
        {Error("too many segments", ErrKind::tooManySegments), false, false},
        {errFileClosed(), true, false},
        {Error("input/output error"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err.message());
        testing::ConsoleCapture console;
        auto tun = std::make_shared<MemTun>();
        auto dev = newWgDevice(tun, newDefaultBind(), newWgErrorLogger(), realClock());
        tun->failNextRead(c.err);
        EXPECT_EQ(dev->stopped().waitFor(std::chrono::milliseconds(c.closes ? 5000 : 200)),
                  c.closes);
        EXPECT_EQ(tun->isClosed(), c.closes);
        auto errors = console.linesWith("ERROR: [wg] ");
        if (c.logged) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("input/output error"), std::string::npos);
        } else {
            EXPECT_TRUE(errors.empty()) << console.outText();
        }
        dev->close();
    }
}

TEST(WgDevice, MtuFallsBackWhenUnreadable) {
    testing::ConsoleCapture console;
    auto broken = std::make_shared<MemTun>(1420, true, /*mtuError=*/true);
    auto dev = newWgDevice(broken, newDefaultBind(), newWgErrorLogger(), realClock());
    auto errors = console.linesWith("ERROR: [wg] ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no such device"), std::string::npos);
    dev->close();
}

}  // namespace
}  // namespace quellmark
