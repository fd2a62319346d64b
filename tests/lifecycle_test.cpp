// The tunnel lifecycle on the in-memory platform: status words, handshake health, DNS flush and
// the ways a run ends.
// test-labels: tsan
#include <gtest/gtest.h>

#include <thread>

#include "base/console.h"
#include "base/format.h"
#include "config/config.h"
#include "core/main.h"
#include "core/modes.h"
#include "session/runner.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_system.h"
#include "tests/support/loopback.h"
#include "tests/support/memdivert.h"
#include "tests/support/memprocinfo.h"
#include "wireguard/bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::eventually;
using testing::FakeAdapters;
using testing::FakeCommands;
using testing::FakeDeviceState;
using testing::FakeRoutes;
using testing::FakeSystem;
using testing::FakeWgDevices;
using testing::MemDivert;
using testing::MemUdpNet;

using testing::physIf;

// Tests the full-tunnel runner, the session on a scripted engine and the split-tunnel runner, each
// wired to in-memory fakes through a Platform. Fixtures start a runner on its own thread and wait
// until it has registered with the commands fake, which is how shutdown is requested. They then
// step a ManualClock and wait for the runner's next check before looking at console lines,
// commands run and device closes. `commands.interrupt()` ends a run, and each fixture's destructor
// interrupts and joins so that a failed assertion never leaves a thread running.
const char* kFullConfig =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.66.0.2/32\n"
    "DNS = 1.1.1.1\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedDomains = example.com\n";

// Captured console lines keep their trailing newline, so every expected line here ends in one.
const std::string kDown = "[STATUS] TUNNEL_DOWN\n";
const std::string kUp = "[STATUS] TUNNEL_UP\n";
const std::string kStarted =
    "[core] full-tunnel engine started (all traffic), waiting for handshake with 203.0.113.7\n";
const std::string kHealthy = "[core] handshake ok, tunnel healthy\n";
const std::string kUnhealthy = "[core] tunnel unhealthy (no fresh handshake)\n";
const std::string kFlushed = "[core] system DNS cache flushed\n";

using Lines = std::vector<std::string>;

// Runs runFullTunnel against fake routes, adapters, WireGuard devices and commands, and steps its
// monitor with a manual clock.
class Lifecycle : public ::testing::Test {
  protected:
    Lifecycle() {
        p.clock = &clock;
        p.routes = &routes;
        p.adapter = &adapters;
        p.wireguard = &devices;
        p.commands = &commands;
        routes.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
    }
    // Interrupting first wakes a runner that is waiting for shutdown; without it the join would
    // block, and a still-joinable std::thread destroyed at the end would call std::terminate.
    ~Lifecycle() override {
        commands.interrupt();
        if (runner.joinable()) runner.join();
    }

    Config config() {
        Result<Config> c = ParseConfig(kFullConfig, nullptr);
        EXPECT_TRUE(c.ok()) << c.error().message();
        return *c;
    }
    // Runs the full tunnel on its own thread until it waits for shutdown with the monitor asleep.
    void startFull() {
        // `registered()` turning true means the runner is up and waiting for shutdown; `done`
        // turning true first means the start failed, and the message is shown. Waiting for one
        // sleeper then makes sure the monitor is parked on the clock before any test advances it.
        cfg = config();
        runner = std::thread([this] {
            result = runFullTunnel(cfg, p);
            done = true;
        });
        ASSERT_TRUE(eventually([&] { return commands.registered() || done; }));
        ASSERT_FALSE(done) << result.message();
        ASSERT_TRUE(clock.waitForSleepers(1));
        dev = devices.devices.at(0);
    }
    // One monitor period: advance 2 s, wait until the device has been polled once more, then wait
    // until the monitor sleeps again. If a tick did not wait for the sleeper, the next advance
    // could happen before the monitor sleeps, and that check would be lost.
    void tick() {
        int before = dev->polls;
        clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return dev->polls > before; }));
        ASSERT_TRUE(clock.waitForSleepers(1));
    }
    // Blocks until the runner returns, so the run must already have been interrupted or have ended
    // by itself.
    Error finish() {
        runner.join();
        return result;
    }

    ConsoleCapture cap;
    ManualClock clock;
    FakeRoutes routes;
    FakeAdapters adapters;
    FakeWgDevices devices;
    FakeCommands commands;
    Platform p;
    Config cfg;
    std::thread runner;
    // Written by the runner thread and read only after join; `done` is atomic because startFull
    // polls it while the thread runs.
    Error result;
    std::atomic<bool> done{false};
    std::shared_ptr<FakeDeviceState> dev;
};

// Three startup lines, then two ticks with no handshake add nothing, because down is reported only
// once. A fresh handshake gives up, healthy and one flush. 90 ticks later the handshake is stale,
// which gives down and unhealthy, and a new handshake gives up and a second flush. Teardown then
// closes the device once, closes the TUN and removes the endpoint's /32 route.
TEST_F(Lifecycle, UpDownAndUpAgainThenShutdown) {
    startFull();
    EXPECT_EQ(cap.out(), (Lines{kDown, kStarted,
                                "[core] sites: list ignored in full-tunnel mode "
                                "(every site already goes through the tunnel)\n"}));
    tick();
    tick();
    EXPECT_EQ(cap.out().size(), 3u);

    dev->handshake = clock.wallUnix();
    tick();
    EXPECT_EQ(commands.ran(), Lines{"dnsflush --all"});
    for (int i = 0; i < 90; i++) tick();  // the handshake is now 180 s old
    dev->handshake = clock.wallUnix();
    tick();

    ASSERT_TRUE(commands.interrupt());
    EXPECT_FALSE(finish());
    Lines out = cap.out();
    // Drops the three startup lines (down, started, sites) so that only the health transitions are
    // compared.
    out.erase(out.begin(), out.begin() + 3);
    EXPECT_EQ(out, (Lines{kUp, kHealthy, kFlushed, kDown, kUnhealthy, kUp, kHealthy, kFlushed,
                          "[core] shutdown requested\n"}));
    EXPECT_EQ(commands.ran().size(), 2u);
    EXPECT_EQ(dev->closes.load(), 1);
    EXPECT_FALSE(dev->readAfterClose.load());
    EXPECT_TRUE(adapters.lastTun->closed());
    EXPECT_FALSE(routes.hasRoute(physIf, "203.0.113.7/32"));
}

// Neither a missing handshake nor one exactly 180 s old ever reports up, so the initial
// TUNNEL_DOWN stays the only status word and no flush runs.
TEST_F(Lifecycle, NoHandshakeEverGivesOneDownAndNoFlush) {
    startFull();
    for (int i = 0; i < 5; i++) tick();
    dev->handshake = clock.wallUnix() - 180;  // a stale handshake is no better
    tick();
    ASSERT_TRUE(commands.interrupt());
    EXPECT_FALSE(finish());
    Lines out = cap.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), kDown), 1);
    EXPECT_EQ(out.back(), "[core] shutdown requested\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), kUp), 0);
    EXPECT_TRUE(commands.ran().empty());
}

// The flush command blocks until `release` fires and then fails. The run has to print the shutdown
// line but keep the device open until that report finishes, and only then log the flush error and
// close the device.
TEST_F(Lifecycle, TeardownWaitsForAReportUnderWayBeforeClosingTheDevice) {
    Signal release;
    commands.whileRunning = [&] { release.wait(); };
    commands.runError = errorf("exit status 1");
    startFull();
    dev->handshake = clock.wallUnix();
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return commands.ran().size() == 1; }));  // flush under way

    ASSERT_TRUE(commands.interrupt());
    ASSERT_TRUE(eventually([&] { return cap.out().back() == "[core] shutdown requested\n"; }));
    // Gives teardown 50 ms in which to close the device too early; this can catch a close that
    // does not wait, but it cannot prove there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dev->closes.load(), 0);
    EXPECT_FALSE(done);

    release.fire();
    EXPECT_FALSE(finish());
    EXPECT_EQ(dev->closes.load(), 1);
    EXPECT_FALSE(dev->readAfterClose.load());
    Lines out = cap.out();
    out.erase(out.begin(), out.begin() + 3);
    EXPECT_EQ(out, (Lines{kUp, kHealthy, "[core] shutdown requested\n",
                          "[core] flushdns failed: exit status 1\n"}));
}

// Runs on the test thread. A gateway lookup with an empty route table fails before any status word
// is printed or any shutdown handler is registered.
TEST_F(Lifecycle, StartFailureIsReturnedWithoutStatusWords) {
    routes.table.clear();
    Config c = config();
    Error e = runFullTunnel(c, p);
    EXPECT_EQ(e.message(), "find default gateway: no active default gateway");
    EXPECT_TRUE(cap.out().empty());
    EXPECT_FALSE(commands.registered());
}

// Goes through processMain with argv, and the relative "my.conf" is found at
// /opt/quellmark/my.conf in the fake filesystem. Closing the device from outside ends the run with
// status 0 and "wireguard device stopped" as the last line. The run's output lands in sys.out(),
// and the console sink is pointed back at cap afterwards.
TEST_F(Lifecycle, DeviceStoppingByItselfEndsTheRunWithStatusZero) {
    FakeSystem sys;
    sys.files["/opt/quellmark/my.conf"] = kFullConfig;
    p.system = &sys;
    int status = -1;
    std::thread proc([&] {
        const char* argv[] = {"quellmark-core", "run", "-config", "my.conf", nullptr};
        status = processMain(4, const_cast<char**>(argv), p);
    });
    ASSERT_TRUE(eventually([&] { return commands.registered(); }));
    devices.devices.at(0)->close();
    proc.join();
    setConsoleSink(&cap);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sys.err(), "");
    std::string out = sys.out();
    EXPECT_NE(out.find(kDown + kStarted), std::string::npos) << out;
    const std::string last = "[core] wireguard device stopped\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_EQ(devices.devices[0]->closes.load(), 1);
    EXPECT_TRUE(adapters.lastTun->closed());
}

// Two real devices in this process over loopback UDP: the runner's, on the adapter's TUN device,
// and its peer. The handshake comes from the protocol, not from a script.
TEST_F(Lifecycle, RealDevicesShakeHandsAndTheTunnelComesUp) {
    // The peer gets a fresh key, allows only the client's tunnel address, and uses listen_port=0
    // so that a port is picked at bind time. The chosen port is then read back from ipcGet after
    // the 12 characters of "listen_port=".
    WgKey clientKey = wgGeneratePrivateKey(), peerKey = wgGeneratePrivateKey();
    std::unique_ptr<WgDevice> peer =
        newWgDevice(std::make_shared<testing::FakeTun>(1420), newDefaultBind(), newWgErrorLogger());
    ASSERT_FALSE(peer->ipcSet("private_key=" + keyHex(peerKey) + "\nlisten_port=0\npublic_key=" +
                              keyHex(wgPublicKey(clientKey)) + "\nallowed_ip=10.66.0.2/32\n"));
    ASSERT_FALSE(peer->up());
    std::string get = *peer->ipcGet();
    size_t at = get.find("listen_port=");
    ASSERT_NE(at, std::string::npos);
    int port = std::stoi(get.substr(at + 12));

    Result<Config> c = ParseConfig(
        "[Interface]\nPrivateKey = " + keyBase64(clientKey) +
            "\nAddress = 10.66.0.2/32\n[Peer]\nPublicKey = " + keyBase64(wgPublicKey(peerKey)) +
            "\nEndpoint = 127.0.0.1:" + std::to_string(port) + "\nPersistentKeepalive = 25\n",
        nullptr);
    ASSERT_TRUE(c.ok()) << c.error().message();
    cfg = *c;
    p.wireguard = nullptr;  // the built-in device
    // The device keeps its socket on the interface of the endpoint's way: loopback here.
    routes.table.clear();
    routes.addRow(testing::loopbackInterfaceId(), "127.0.0.0/8", "", 0);
    // The real handshake is stamped with real wall time, and the monitor compares it against this
    // clock's wall time, so both must start from the same instant or the handshake would look
    // stale or in the future.
    clock.setWallNanos(realClock().wallNanos());
    runner = std::thread([this] { result = runFullTunnel(cfg, p); });
    ASSERT_TRUE(eventually([&] { return commands.registered(); }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Polls every 2 s of the monitor's clock until the handshake has happened in real time.
    ASSERT_TRUE(eventually([&] {
        clock.advance(2s);
        return cap.out().size() >= 5;
    }));
    ASSERT_TRUE(commands.interrupt());
    runner.join();
    EXPECT_FALSE(result);
    Lines out = cap.out();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(Lines(out.begin(), out.begin() + 2),
              (Lines{kDown,
                     "[core] full-tunnel engine started (all traffic), waiting for handshake "
                     "with 127.0.0.1\n"}));
    EXPECT_EQ(Lines(out.begin() + 2, out.begin() + 5), (Lines{kUp, kHealthy, kFlushed}));
    EXPECT_EQ(out.back(), "[core] shutdown requested\n");
    EXPECT_TRUE(adapters.lastTun->closed());
    peer->close();
}

// The session on a scripted engine: what it asks of the engine, and when, whoever owns the device.
class ScriptedEngine : public tunnelEngine {
  public:
    // When `owns` is true, the engine closes the device itself in stop(); otherwise the session is
    // expected to close it.
    ScriptedEngine(FakeWgDevices& devices, ConsoleCapture& cap, bool owns)
        : devices_(devices), cap_(cap), owns_(owns) {}

    Result<std::shared_ptr<WgDevice>> start() override {
        record("start");
        if (startError) return startError;
        dev_ = devices_.newDevice(std::make_shared<testing::FakeTun>(1420));
        return dev_;
    }
    bool ownsDevice() const override { return owns_; }
    void tunnelUp(bool up) override {
        // Records how many console lines exist when it is called, so a test can see where in the
        // output the engine was told of the tunnel's health.
        record(strprintf("%s after %zu lines", up ? "up" : "down", cap_.out().size()));
    }
    void endpointMoved(const IPAddr& to) override { record("moved to " + to.str()); }
    const char* startedText() const override { return "scripted engine started"; }
    std::string sitesLine() const override { return "sites: scripted"; }
    // An engine that owns the device closes it when it stops.
    void stop() override {
        // The close count is recorded before an owning engine closes the device. It reads 0 for an
        // owner, and 1 when the session has already closed the device before calling stop.
        record(strprintf("stop, device closes %d", devices_.devices.at(0)->closes.load()));
        if (owns_) dev_->close();
    }

    Lines calls() {
        std::lock_guard<std::mutex> lk(mu_);
        return calls_;
    }
    // When set, start() returns this error and creates no device.
    Error startError;

  private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lk(mu_);
        calls_.push_back(call);
    }
    FakeWgDevices& devices_;
    ConsoleCapture& cap_;
    const bool owns_;
    std::shared_ptr<WgDevice> dev_;
    std::mutex mu_;
    // Appended to by the session's thread and read by the test thread, so both paths take the
    // lock.
    Lines calls_;  // guarded by mu_
};

// In both cases the device ends up closed exactly once, either by the engine or by the session,
// never by both.
TEST(Session, TellsTheEngineOfHealthAndClosesTheDeviceOnlyWhenTheEngineDoesNot) {
    const struct {
        bool owns;
        const char* stop;  // how the engine finds the device when it is told to stop
    } cases[] = {
        {true, "stop, device closes 0"},
        {false, "stop, device closes 1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.owns ? "the engine owns the device" : "the session closes the device");
        ConsoleCapture cap;
        ManualClock clock;
        FakeWgDevices devices;
        FakeCommands commands;
        Platform p;
        p.clock = &clock;
        p.commands = &commands;
        Result<Config> cfg = ParseConfig(kFullConfig, nullptr);
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        ScriptedEngine engine(devices, cap, tc.owns);
        Error result;
        std::thread run([&] { result = runSession(*cfg, p, engine); });
        ASSERT_TRUE(eventually([&] { return commands.registered(); }));
        ASSERT_TRUE(clock.waitForSleepers(1));
        std::shared_ptr<FakeDeviceState> dev = devices.devices.at(0);
        dev->handshake = clock.wallUnix();
        clock.advance(2s);
        // Two calls are "start" and the "up" report; the test waits for them before interrupting,
        // so that stop comes third.
        ASSERT_TRUE(eventually([&] { return engine.calls().size() == 2; }));
        ASSERT_TRUE(commands.interrupt());
        run.join();

        EXPECT_FALSE(result);
        // "up after 6 lines" shows the engine hears of the tunnel only after up, healthy and
        // flushed have been printed below the three startup lines.
        EXPECT_EQ(engine.calls(), (Lines{"start", "up after 6 lines", tc.stop}));
        EXPECT_EQ(cap.out(), (Lines{kDown,
                                    "[core] scripted engine started, waiting for handshake with "
                                    "203.0.113.7\n",
                                    "[core] sites: scripted\n", kUp, kHealthy, kFlushed,
                                    "[core] shutdown requested\n"}));
        EXPECT_EQ(dev->closes.load(), 1);
        EXPECT_FALSE(dev->readAfterClose.load());
    }
}

// No clock is wired in: a failing start() must return before the session needs one, with start as
// the only engine call and nothing printed or registered.
TEST(Session, AStartFailureIsTheRunsErrorAndNothingElseHappens) {
    ConsoleCapture cap;
    FakeWgDevices devices;
    FakeCommands commands;
    Platform p;
    p.commands = &commands;
    Result<Config> cfg = ParseConfig(kFullConfig, nullptr);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    ScriptedEngine engine(devices, cap, false);
    engine.startError = errorf("create wintun adapter: Access is denied.");
    Error e = runSession(*cfg, p, engine);
    EXPECT_EQ(e.message(), "create wintun adapter: Access is denied.");
    EXPECT_EQ(engine.calls(), Lines{"start"});
    EXPECT_TRUE(cap.out().empty());
    EXPECT_FALSE(commands.registered());
}

// The split runner on in-memory packet diversion, processes and UDP sockets.
class SplitRun : public ::testing::Test {
  protected:
    SplitRun() : udp(divert, clock, IPAddr::v4(192, 168, 1, 20)) {
        p.clock = &clock;
        p.divert = &divert;
        p.udp = &udp;
        p.procs = &procs;
        p.wireguard = &devices;
        p.commands = &commands;
    }
    ~SplitRun() override {
        commands.interrupt();
        if (runner.joinable()) runner.join();
    }
    Config config(const std::string& extra,
                  const char* key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=") {
        Result<Config> c =
            ParseConfig(std::string("[Interface]\nPrivateKey = ") + key +
                            "\nAddress = 10.66.0.2/32\nDNS = 198.51.100.53\n"
                            "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                            "Endpoint = 192.0.2.1:51820\n" +
                            extra,
                        nullptr);
        EXPECT_TRUE(c.ok()) << c.error().message();
        return *c;
    }
    // False when no handle was ever opened, so a run that opened nothing cannot pass as fully
    // closed.
    bool allClosed() const {
        auto hs = divert.handles();
        return !hs.empty() && std::all_of(hs.begin(), hs.end(), [](const auto& h) {
            return h->isClosed() && h->callsAfterClose() == 0;
        });
    }

    ConsoleCapture cap;
    ManualClock clock;
    MemDivert divert;
    MemUdpNet udp;
    testing::MemProcInfo procs;
    FakeWgDevices devices;
    FakeCommands commands;
    Platform p;
    Config cfg;
    std::thread runner;
    Error result;
};

// When the outbound divert handle fails to open, DRIVER_BLOCKED is the only output, the error is
// wrapped with the split-tunnel context, and no device is created.
TEST_F(SplitRun, DriverBlockedIsTheOnlyStatusWord) {
    divert.failOpen("outbound", errorf("Access is denied."));
    Config c = config("AllowedApps = curl\n");
    Error e = runSplitTunnel(c, p);
    EXPECT_EQ(e.message(), "split tunnel: open network handle: Access is denied.");
    EXPECT_EQ(cap.out(), Lines{"[STATUS] DRIVER_BLOCKED\n"});
    EXPECT_TRUE(devices.devices.empty());
}

// `rfind(..., 0) == 0` is a prefix check. The divert handles opened before the key was rejected
// show that the engine had started, and every handle and the one device still have to be closed
// with no status word printed.
TEST_F(SplitRun, BadPrivateKeyStopsTheStartedEngineWithoutStatusWords) {
    Config c = config("AllowedApps = curl\n", "not-a-key");
    Error e = runSplitTunnel(c, p);
    EXPECT_EQ(e.message().rfind("bad PrivateKey: ", 0), 0u) << e.message();
    EXPECT_TRUE(cap.linesWith("[STATUS]").empty());
    EXPECT_GE(divert.handles().size(), 3u);  // the engine had started
    EXPECT_TRUE(allClosed());
    ASSERT_EQ(devices.devices.size(), 1u);
    EXPECT_EQ(devices.devices[0]->closes.load(), 1);
    EXPECT_FALSE(commands.registered());
}

// The sites line counts entries: three AllowedDomains and two AllowedCIDRs give "3 domains and 2
// IP ranges".
TEST_F(SplitRun, RunsReportsAndTearsDownInReverseOrder) {
    cfg = config(
        "AllowedApps = curl\n"
        "AllowedDomains = a.example.com, b.example.com, c.example.com\n"
        "AllowedCIDRs = 198.51.100.0/25, 198.51.100.128/25\n");
    runner = std::thread([this] { result = runSplitTunnel(cfg, p); });
    ASSERT_TRUE(eventually([&] { return commands.registered(); }));
    auto dev = devices.devices.at(0);
    EXPECT_TRUE(dev->isUp);
    EXPECT_EQ(cap.out(), (Lines{kDown,
                                "[core] split-tunnel engine started, waiting for handshake with "
                                "192.0.2.1\n",
                                "[core] sites: 3 domains and 2 IP ranges are routed through the "
                                "tunnel for every app\n"}));
    dev->handshake = clock.wallUnix();
    // Steps of 1 s are advanced until up, healthy and flushed follow the three startup lines.
    ASSERT_TRUE(eventually([&] {
        clock.advance(1s);
        return cap.out().size() >= 6;
    }));
    Lines out = cap.out();
    EXPECT_EQ(Lines(out.begin() + 3, out.begin() + 6), (Lines{kUp, kHealthy, kFlushed}));

    ASSERT_TRUE(commands.interrupt());
    runner.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(cap.out().back(), "[core] shutdown requested\n");
    EXPECT_EQ(dev->closes.load(), 1);
    EXPECT_FALSE(dev->readAfterClose.load());
    EXPECT_TRUE(allClosed());
}

}  // namespace
}  // namespace quellmark
