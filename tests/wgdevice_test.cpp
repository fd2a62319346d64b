// test-labels: tsan
//
// The device's life cycle on an in-memory TUN device: close, stopped signal, TUN errors, MTU,
// a UDP transport that fails under it, and the under-load decision of its handshake task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/memtun.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "wireguard/device_options.h"

namespace quellmark {
namespace {

using testing::eventually;

using testing::MemTun;

// The OS's transport with faults injected: receives that fail (a receive waiting when the
// failure is asked for fails once a datagram wakes it) and opens that fail.
class FlakyBind final : public Bind {
  public:
    std::atomic<int> failReceives{0};
    std::atomic<int> failOpens{0};
    std::atomic<int> opens{0};
    std::atomic<int> opened{0};  // opens that succeeded
    std::atomic<int> received{0};
    std::atomic<uint16_t> port{0};

    Result<uint16_t> open(uint16_t p) override {
        opens++;
        if (failOpens > 0) {
            failOpens--;
            return Error("listen on UDP port: network is down");
        }
        auto r = inner_->open(p);
        if (r.ok()) {
            port = *r;
            opened++;
        }
        return r;
    }
    void close() override { inner_->close(); }
    Error setMark(uint32_t mark) override { return inner_->setMark(mark); }
    Error bindToInterface(uint64_t ifId) override { return inner_->bindToInterface(ifId); }
    size_t batchSize() const override { return inner_->batchSize(); }
    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<WgEndpoint> from) override {
        Result<size_t> r =
            failReceives > 0 ? Result<size_t>(size_t(0)) : inner_->receive(bufs, sizes, from);
        if (r.ok() && failReceives > 0) {
            failReceives--;
            return Error("receive UDP: network is down");
        }
        if (r.ok()) received += int(*r);
        return r;
    }
    Error send(std::span<const std::span<const uint8_t>> bufs, const WgEndpoint& to) override {
        return inner_->send(bufs, to);
    }

  private:
    std::unique_ptr<Bind> inner_ = newDefaultBind();
};

// Sends one datagram to the device's port on loopback.
void poke(uint16_t port) {
    static auto sender = [] {
        auto b = newDefaultBind();
        EXPECT_TRUE(b->open(0).ok());
        return b;
    }();
    std::vector<uint8_t> d = {1, 2, 3};
    const std::span<const uint8_t> one[1] = {d};
    EXPECT_FALSE(sender->send(one, WgEndpoint{*parseAddr("127.0.0.1"), port}));
}

struct FlakyDevice {
    FlakyDevice() {
        auto b = std::make_unique<FlakyBind>();
        bind = b.get();
        dev = newWgDevice(tun, std::move(b), newWgErrorLogger(), clock);
        EXPECT_FALSE(dev->up());
    }
    // Moves the clock in steps of `step` until `cond` holds or `limit` has passed.
    template <typename Cond>
    bool advanceUntil(Duration step, Duration limit, Cond cond) {
        for (Duration t{0}; t < limit && !cond(); t += step) {
            // Every socket opened with receives failing has failed its receive and the device
            // has taken note (the receiver thread may start late), and the timer thread sleeps
            // again, unless the device closed.
            eventually([&] {
                return bind->failReceives == 0 ||
                       dev->receiveFailures() >= uint64_t(bind->opened.load());
            });
            if (!clock.waitUntilSettled(1, std::chrono::milliseconds(2000))) break;
            clock.advance(step);
        }
        return eventually(cond);
    }

    ManualClock clock;
    std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
    FlakyBind* bind;
    std::unique_ptr<WgDevice> dev;
};

TEST(WgDevice, ReceiveErrorReopensTheSocketWithBackOff) {
    testing::ConsoleCapture console;
    FlakyDevice d;
    uint16_t port = d.bind->port;
    d.bind->failOpens = 4;  // two attempts: the old port, then any port (none configured)
    d.bind->failReceives = 1;
    poke(port);
    ASSERT_TRUE(eventually([&] { return d.dev->receiveFailures() == 1; }));
    // The timer thread has seen the outage (it began now) and sleeps until its first attempt.
    ASSERT_TRUE(d.clock.waitForSleeperUntil(d.clock.now() + 250ms));

    // Attempts after 250 ms (fails), 500 ms more (fails), 1 s more (opens the same port).
    struct Step {
        Duration advance;
        int opens;
    } steps[] = {{200ms, 1}, {50ms, 3}, {450ms, 3}, {50ms, 5}, {950ms, 5}, {50ms, 6}};
    for (const Step& s : steps) {
        ASSERT_TRUE(d.clock.waitUntilSettled(1));
        d.clock.advance(s.advance);
        ASSERT_TRUE(d.clock.waitUntilSettled(1));
        EXPECT_EQ(d.bind->opens, s.opens);
    }
    EXPECT_EQ(d.bind->port, port);
    poke(port);
    EXPECT_TRUE(eventually([&] { return d.bind->received >= 1; }));
    EXPECT_FALSE(d.dev->stopped().fired());
    auto errors = console.linesWith("ERROR: [wg] ");
    ASSERT_EQ(errors.size(), 1u) << console.outText();
    EXPECT_NE(errors[0].find("Failed to receive packet: receive UDP: network is down"),
              std::string::npos);
    EXPECT_NE(d.dev->ipcGet()->find("listen_port=" + std::to_string(port)), std::string::npos);
}

TEST(WgDevice, SocketThatKeepsFailingStopsTheDevice) {
    struct Case {
        const char* name;
        bool opensFail;  // otherwise every receive on a re-opened socket fails
        const char* why;
    } cases[] = {
        {"opens fail", true, "listen on UDP port: network is down"},
        {"receives fail", false, "receive keeps failing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ConsoleCapture console;
        FlakyDevice d;
        if (c.opensFail) d.bind->failOpens = 1000;
        d.bind->failReceives = c.opensFail ? 1 : 1000;
        poke(d.bind->port);
        ASSERT_TRUE(eventually([&] { return d.dev->receiveFailures() == 1; }));
        Duration start = d.clock.now();
        // The outage began now: the timer thread sleeps until its first attempt.
        ASSERT_TRUE(d.clock.waitForSleeperUntil(start + 250ms));
        ASSERT_TRUE(d.advanceUntil(1s, 120s, [&] { return d.dev->stopped().fired(); }))
            << console.outText() << " opens " << d.bind->opens;
        Duration took = d.clock.now() - start;
        EXPECT_GE(took, 60s);
        EXPECT_LE(took, 70s);
        EXPECT_GT(d.bind->opens, 5);  // it kept trying
        EXPECT_TRUE(d.tun->isClosed());
        auto errors = console.linesWith("ERROR: [wg] ");
        ASSERT_EQ(errors.size(), 2u) << console.outText();
        EXPECT_NE(errors[0].find("Failed to receive packet"), std::string::npos);
        EXPECT_NE(
            errors[1].find("UDP socket failing for 60 s, closing device: " + std::string(c.why)),
            std::string::npos);
    }
}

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

// A flood that the cookie replies keep just below the mark stays under load for the hold after
// the queue was last that long; only a quiet second ends it.
TEST(WgLoadGauge, UnderLoadFromTheMarkUntilTheHoldHasPassed) {
    using std::chrono::milliseconds;
    struct Step {
        size_t waiting;
        int atMs;
        bool want;
    };
    const Step steps[] = {
        {0, 0, false},    {127, 10, false},  {128, 20, true},   {3, 500, true},  {127, 1019, true},
        {0, 1020, false}, {500, 1100, true}, {128, 1900, true}, {0, 2899, true}, {0, 2900, false},
    };
    WgLoadGauge g(128, milliseconds(1000));
    for (const Step& st : steps) {
        EXPECT_EQ(g.underLoad(st.waiting, milliseconds(st.atMs)), st.want)
            << st.waiting << " waiting at " << st.atMs << " ms";
    }
    WgLoadGauge always(0, milliseconds(1000));
    EXPECT_TRUE(always.underLoad(0, milliseconds(0)));
}

}  // namespace
}  // namespace quellmark
