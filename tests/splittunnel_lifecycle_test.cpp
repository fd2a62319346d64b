// Set-up, start, stop and the periodic tasks of the split engine on the in-memory platform: the
// resolver choice, filters and queue parameters, each start failure, the stop order (no task
// ever uses a closed handle), the receive back-off, and the debug legend and statistics.
// test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/splitharness.h"

namespace quellmark::testing {
namespace {

TEST(SplitSetup, PickResolverSkipsUnusableEntries) {
    struct Case {
        std::vector<std::string> dns;
        const char* want;
    };
    const Case cases[] = {
        {{"192.168.1.1", "198.51.100.53"}, "198.51.100.53"},
        {{"10.2.0.1"}, "8.8.8.8"},
        {{"2001:db8::1"}, "8.8.8.8"},
        {{}, "8.8.8.8"},
        {{"not an address", "::ffff:9.9.9.9", "1.1.1.1"}, "9.9.9.9"},
        {{"224.0.0.251", "100.64.0.1", "1.0.0.1"}, "1.0.0.1"},
    };
    // The streamed want names the failing case, since one loop covers every row.
    for (const Case& c : cases) EXPECT_EQ(pickResolver(c.dns), ip(c.want)) << c.want;
}

TEST(SplitSetup, MSSFollowsTheMTU) {
    // Both cases sit 40 below the MTU (1280 - 40 = 1240), so the default MTU the harness uses
    // gives 1380.
    SplitHarness def("AllowedApps = curl\n");
    EXPECT_EQ(def.engine->maxSegment(), 1380);
    SplitHarness small("AllowedApps = curl\n", "MTU = 1280\n");
    EXPECT_EQ(small.engine->maxSegment(), 1240);
}

TEST(SplitSetup, NetworkFilterExcludesTheEndpointAndIPv4DisallowedAddresses) {
    SplitHarness m("AllowedApps = curl\nDisallowedIPs = 198.51.100.7, 2001:db8::7, 203.0.113.9\n");
    // The tunnel endpoint is excluded first, then each IPv4 disallowed address in configuration
    // order; the IPv6 entry cannot appear in an IPv4-only filter and is left out of it.
    EXPECT_EQ(m.engine->networkFilter(),
              "outbound and ip and (tcp or udp) and not loopback and ip.DstAddr != 192.0.2.1 and "
              "ip.DstAddr != 198.51.100.7 and ip.DstAddr != 203.0.113.9");
    // Matching still covers the IPv6 entry, and a mapped form of an IPv4 entry matches that entry.
    EXPECT_TRUE(m.engine->isDisallowedIP(ip("::ffff:198.51.100.7")));
    EXPECT_TRUE(m.engine->isDisallowedIP(ip("2001:db8::7")));
    EXPECT_FALSE(m.engine->isDisallowedIP(ip("198.51.100.8")));
}

TEST(SplitStart, OpensAndTunesItsHandles) {
    SplitHarness m("AllowedApps = curl\n");
    // start returns an Error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(m.start());
    auto hs = m.divert.handles();
    ASSERT_EQ(hs.size(), 3u) << "no guard handle without sites";
    // The network handle diverts the outbound traffic, the socket handle only sniffs socket
    // events, and the inject handle, with the filter "false", never receives and is used only to
    // send.
    EXPECT_EQ(hs[0]->filter, m.engine->networkFilter());
    EXPECT_EQ(hs[0]->layer, DivertLayer::network);
    EXPECT_EQ(hs[0]->flags, divertFlagNone);
    EXPECT_EQ(hs[1]->filter, "tcp or udp");
    EXPECT_EQ(hs[1]->layer, DivertLayer::socket);
    EXPECT_EQ(hs[1]->flags, divertFlagSniff | divertFlagRecvOnly);
    EXPECT_EQ(hs[2]->filter, "false");
    EXPECT_EQ(hs[2]->layer, DivertLayer::network);
    EXPECT_EQ(hs[2]->flags, divertFlagSendOnly);
    for (const auto& h : hs) EXPECT_EQ(h->priority, 0);
    using P = std::pair<DivertParam, uint64_t>;
    // Queue length, size and time are checked on the network handle only.
    EXPECT_EQ(hs[0]->params(), (std::vector<P>{{DivertParam::queueLength, 16384},
                                               {DivertParam::queueSize, 33554432},
                                               {DivertParam::queueTime, 4000}}));
}

TEST(SplitStart, EachFailingOpenIsReportedAndWhatWasOpenedIsClosed) {
    struct Case {
        const char* prefix;
        const char* want;
        size_t opened;
    };
    // Each prefix makes the fake fail the open of the handle whose filter starts with it; opened
    // is how many handles were opened before that failure, in the order network, socket, inject.
    const Case cases[] = {
        {"outbound and ip ", "open network handle: ", 0},
        {"tcp or udp", "open socket handle: ", 1},
        {"false", "open inject handle: ", 2},
    };
    const char* driver =
        "This error occurs for various reasons, including: the WinDivert driver is blocked by "
        "security software; or you are using a virtualization environment that does not support "
        "drivers";
    for (const Case& c : cases) {
        SplitHarness m("AllowedApps = curl\nAllowedDomains = example.com\n");
        // The fake error carries a system code so the test can check that it survives the
        // wrapping.
        m.divert.failOpen(c.prefix, Error(driver, ErrKind::generic, 1275));
        Error err = m.engine->Start();
        ASSERT_TRUE(err) << c.prefix;
        // The message is the handle's context prefix followed by the driver's own text.
        EXPECT_EQ(err.message(), std::string(c.want) + driver);
        EXPECT_EQ(err.cause().sysCode(), 1275) << "the driver's error stays attached";
        auto hs = m.divert.handles();
        // No handle after the failing one is opened, and every one opened before it must already
        // be closed when Start returns.
        ASSERT_EQ(hs.size(), c.opened);
        for (const auto& h : hs) EXPECT_TRUE(h->isClosed()) << h->filter;
        m.engine->Stop();  // harmless after a failed start
    }
}

TEST(SplitStop, ShutsDownWaitsThenClosesAndNoTaskTouchesAClosedHandle) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\nAllowedDomains = example.com\n");
    ASSERT_FALSE(m.start());
    // Bringing the tunnel up starts an address refresh, and the test waits until at least two
    // packets reach the virtual tunnel so that Stop races work in flight.
    m.engine->setTunnelUp(true);  // an address refresh in flight
    ASSERT_TRUE(eventually([&] { return m.vtun->queued() >= 2; }));
    m.engine->Stop();
    // A second Stop must be a no-op: no handle is shut down or closed twice.
    m.engine->Stop();
    for (const auto& h : m.divert.handles()) {
        EXPECT_TRUE(h->isClosed()) << h->filter;
        // callsAfterClose counts any use of a handle after its close, so zero shows every task had
        // ended before the handles were closed.
        EXPECT_EQ(h->callsAfterClose(), 0) << h->filter;
    }
    EXPECT_TRUE(m.net->isShutdown());
    EXPECT_TRUE(m.sock->isShutdown());
    EXPECT_TRUE(m.v6->isShutdown());
    EXPECT_FALSE(m.inject->isShutdown()) << "the inject handle is closed without shutdown";
    // After Stop nothing is injected any more.
    m.reply(udpPacket(resolverIP, 53, tunIP, 40000, dnsAnswer(1, "example.com", 1, {})));
    EXPECT_EQ(m.inject->callsAfterClose(), 0);
}

TEST(SplitStop, ConcurrentStopsAllReturnAfterTheTasksEnded) {
    SplitHarness m("AllowedApps = curl\n");
    ASSERT_FALSE(m.start());
    // Two racing Stops must both block until the tasks have ended, not just the one that did the
    // work.
    std::thread a([&] { m.engine->Stop(); });
    std::thread b([&] { m.engine->Stop(); });
    a.join();
    b.join();
    EXPECT_TRUE(m.net->isClosed());
}

TEST(SplitReceive, RepeatedReceiveErrorsBackOffInsteadOfSpinning) {
    SplitHarness m("AllowedApps = curl\n");
    m.process(100, "curl");
    ASSERT_FALSE(m.start());
    // Waiting for one sleeper makes sure the housekeeping task is parked on the fake clock before
    // receives start failing.
    ASSERT_TRUE(m.clock.waitForSleepers(1));  // the housekeeping task
    // The next three receives on the network handle fail.
    m.net->failRecv(Error("The handle is invalid", ErrKind::generic, 6), 3);
    // The first failure is retried at once, the second waits 10 ms on the clock.
    ASSERT_TRUE(m.clock.waitForSleepers(2));
    // Real time passes while the fake clock stands still, so a receive here would mean the loop
    // ignored its back-off.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m.net->recvErrors(), 2) << "no receive while backing off";
    m.clock.advance(std::chrono::milliseconds(10));
    // After 10 ms on the clock the third receive runs and fails, doubling the wait to 20 ms.
    ASSERT_TRUE(eventually([&] { return m.net->recvErrors() == 3; }));
    ASSERT_TRUE(m.clock.waitForSleepers(2));  // the third failure waits 20 ms
    m.clock.advance(std::chrono::milliseconds(20));
    // The connect event ties local TCP port 50000 to the curl process, so the SYN that follows is
    // tunnelled once the loop receives again.
    m.socketEvent(DivertEvent::socketConnect, protoTCP, 50000, 100);
    m.send(tcpPacket(SplitHarness::localIP, 50000, webIP, 443, tcpSYN));
    EXPECT_EQ(m.tunnelled().size(), 1u) << "the loop receives again after the errors";
    m.net->failRecv(Error("The handle is invalid", ErrKind::generic, 6), 2);
    ASSERT_TRUE(m.clock.waitForSleepers(2));
    // The loop is again asleep in a back-off; the stop must wake it without the clock moving.
    m.stop();  // a stop ends the back-off at once
    EXPECT_TRUE(m.net->isClosed());
}

TEST(SplitStats, DebugLegendAndStatisticsEveryFiveSeconds) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\n");
    m.process(100, "curl");
    ASSERT_FALSE(m.start());
    // The closing dashes mark the end of the legend, which is printed once at start.
    ASSERT_TRUE(
        eventually([&] { return con.linesWith("[dbg] -------------------------").size() == 1; }));
    std::vector<std::string> legend = con.out();
    EXPECT_EQ(legend,
              (std::vector<std::string>{
                  "[dbg] ---- debug log guide ----\n",
                  "[dbg] APP      = an app whose traffic will go through the VPN\n",
                  "[dbg] VPN      = a connection routed through the VPN (now includes UDP)\n",
                  "[dbg] DIRECT   = a UDP flow that stayed on the direct path (owner shown)\n",
                  "[dbg] MISROUTE = a flow that SHOULD be tunneled but went direct (this is "
                  "the bug)\n",
                  "[dbg] LOCAL    = a connection kept direct (LAN / local, not via VPN)\n",
                  "[dbg] DNS      = DNS lookups are being cleaned through the VPN\n",
                  "[dbg] DROP     = a reply arrived with no matching connection\n",
                  "[dbg] STATS    = every 5s. vpn/direct/replies split into total(udp=UDP "
                  "subset)\n",
                  "[dbg] -------------------------\n"}));
    // Only UDP port 50000 is owned by curl, so one UDP datagram is tunnelled and the other two
    // packets stay direct.
    m.socketEvent(DivertEvent::socketConnect, protoUDP, 50000, 100);
    m.send(udpPacket(SplitHarness::localIP, 50000, webIP, 443));
    m.send(udpPacket(SplitHarness::localIP, 50001, webIP, 443));
    m.send(tcpPacket(SplitHarness::localIP, 50000, ip("10.0.0.1"), 443, tcpACK));
    m.reply(udpPacket(webIP, 443, tunIP, 50000));
    // This reply matches no connection and is counted as dropped.
    m.reply(udpPacket(webIP, 443, tunIP, 50009));
    // The statistics task sleeps on the fake clock next to housekeeping; advancing by five seconds
    // triggers one statistics line.
    ASSERT_TRUE(m.clock.waitForSleepers(2));  // housekeeping and statistics
    m.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return con.linesWith("[dbg] STATS  vpn").size() == 1; }));
    EXPECT_EQ(con.linesWith("[dbg] STATS  vpn")[0],
              "[dbg] STATS  vpn=1(udp=1)  direct=2(udp=1)  local=0  replies=2(udp=2)  dropped=1  "
              "conns=3\n");
    // Without sites configured no SITES line is printed.
    EXPECT_TRUE(con.linesWith("[dbg] SITES  vpn").empty());
}

TEST(SplitStats, WithSitesTheLegendAndTheSitesLine) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\nAllowedCIDRs = 203.0.113.0/24\n");
    m.process(200, "wget");
    // Port 50000 belongs to wget, which is not listed, so the SYN is tunnelled only because its
    // destination lies in the allowed CIDR, and that counts as a site flow.
    m.owns(protoTCP, 50000, 200);
    ASSERT_FALSE(m.start());
    m.send(tcpPacket(SplitHarness::localIP, 50000, ip("203.0.113.5"), 443, tcpSYN));
    // With sites a third sleeper, the site refresh, joins housekeeping and statistics.
    ASSERT_TRUE(m.clock.waitForSleepers(3));  // housekeeping, statistics, site refresh
    m.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return con.linesWith("[dbg] SITES  vpn").size() == 1; }));
    // The SITE legend line is printed only when sites are configured.
    EXPECT_EQ(con.linesWith("[dbg] SITE     = "),
              std::vector<std::string>{"[dbg] SITE     = a website from the owner's list (learned "
                                       "address / routed / reset)\n"});
    EXPECT_EQ(con.linesWith("[dbg] SITES  vpn")[0],
              "[dbg] SITES  vpn=1  reset=0  v6dns-held=0  addresses=0  flows=1\n");
}

TEST(SplitStats, EveryOptionAddsItsLegendLineAndCountersInTheirPlace) {
    ConsoleCapture con(true);
    SplitHarness m("AllowedApps = curl\nAllowedCIDRs = 203.0.113.0/24\n",
                   "KillSwitch = on\nBlockIPv6 = on\n");
    m.process(200, "wget");
    m.owns6(protoUDP, 50002, 200);
    ASSERT_FALSE(m.start());
    ASSERT_TRUE(
        eventually([&] { return con.linesWith("[dbg] -------------------------").size() == 1; }));
    std::vector<std::string> legend = con.out();
    // Ten base lines plus KILL, BLOCK6 and SITE, which sit after DROP and before the STATS line
    // and the closing dashes.
    ASSERT_EQ(legend.size(), 13u);
    EXPECT_EQ(legend[7], "[dbg] DROP     = a reply arrived with no matching connection\n");
    EXPECT_EQ(std::vector<std::string>(legend.begin() + 8, legend.begin() + 11),
              (std::vector<std::string>{
                  "[dbg] KILL     = a tunnelled packet the tunnel could not take, dropped\n",
                  "[dbg] BLOCK6   = a tunnelled program's IPv6 refused at once (BlockIPv6)\n",
                  "[dbg] SITE     = a website from the owner's list (learned address / routed / "
                  "reset)\n"}));
    // An unlisted program's IPv6 datagram goes on: v6direct counts it, v6refused does not.
    m.send6(buildPacket({.proto = protoUDP,
                         .src = ip("2001:db8:1::20"),
                         .dst = ip("2001:db8:2::1"),
                         .srcPort = 50002,
                         .dstPort = 443}));
    // The IPv6 datagram from port 50002 is owned by unlisted wget, so BlockIPv6 does not refuse
    // it.
    ASSERT_TRUE(m.clock.waitForSleepers(3));  // housekeeping, statistics, site refresh
    m.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return con.linesWith("[dbg] SITES  vpn").size() == 1; }));
    std::vector<std::string> out = con.out();
    auto stats = std::find_if(out.begin(), out.end(), [](const std::string& l) {
        return l.rfind("[dbg] STATS  vpn", 0) == 0;
    });
    ASSERT_NE(stats, out.end());
    // killed, v6refused and v6direct are appended only because KillSwitch and BlockIPv6 are on.
    EXPECT_EQ(*stats,
              "[dbg] STATS  vpn=0(udp=0)  direct=0(udp=0)  local=0  replies=0(udp=0)  dropped=0  "
              "conns=1  killed=0  v6refused=0  v6direct=1\n");
    ASSERT_NE(stats + 1, out.end());
    EXPECT_EQ(stats[1], "[dbg] SITES  vpn=0  reset=0  v6dns-held=0  addresses=0  flows=0\n")
        << "the sites line follows the statistics line";
}

// A task added by the assembly that writes what the engine does with it into a shared log. Its
// loop waits for its shutdown, as a loop blocked in a receive does, and takes a while to return.
class LoggedTask : public captureTask {
  public:
    // The lines are guarded by the mutex, and each add wakes waiters so that a run loop on another
    // thread sees its shutdown line.
    struct Log {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> lines;
        void add(std::string l) {
            std::lock_guard<std::mutex> lk(mu);
            lines.push_back(std::move(l));
            cv.notify_all();
        }
        // Blocks until an exact copy of the line is present, whichever thread added it.
        void waitFor(const std::string& l) {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return std::find(lines.begin(), lines.end(), l) != lines.end(); });
        }
        // Returns a copy taken under the lock, so callers can inspect it while tasks keep writing.
        std::vector<std::string> get() {
            std::lock_guard<std::mutex> lk(mu);
            return lines;
        }
    };
    LoggedTask(std::string name, Log& log, Error failOpen = Error())
        : name(std::move(name)), log(log), failOpen(std::move(failOpen)) {}
    // Returning failOpen makes the engine's Start fail at this task; an empty Error lets it
    // succeed.
    Error open(Divert&) override {
        log.add("open " + name);
        return failOpen;
    }
    // The loop returns only after its own shutdown has been logged, then lingers 20 ms, so a close
    // before the "ended" line would show the engine did not wait.
    void run() override {
        log.waitFor("shutdown " + name);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log.add("ended " + name);
    }
    void shutdown() override { log.add("shutdown " + name); }
    void close() override { log.add("close " + name); }

  private:
    std::string name;
    Log& log;
    Error failOpen;
};

TEST(SplitTasks, StopShutsEveryTaskDownAndClosesOnlyAfterEveryLoopEnded) {
    SplitHarness m("AllowedApps = curl\n");
    LoggedTask::Log log;
    m.engine->addTask(std::make_unique<LoggedTask>("a", log));
    m.engine->addTask(std::make_unique<LoggedTask>("b", log));
    ASSERT_FALSE(m.start());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"open a", "open b"}));
    m.engine->Stop();
    std::vector<std::string> lines = log.get();
    // Two opens, two shutdowns, two ends and two closes.
    ASSERT_EQ(lines.size(), 8u);
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l); };
    // Shutdowns follow the order of addTask, while the order of the two "ended" lines is left
    // open.
    EXPECT_LT(at("shutdown a"), at("shutdown b"));
    EXPECT_LT(at("shutdown a"), at("ended a"));
    EXPECT_LT(at("shutdown b"), at("ended b"));
    // The closes come last and in the order the tasks were added.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"close a", "close b"}))
        << "closed after both loops ended";
    EXPECT_TRUE(m.net->isClosed());
}

TEST(SplitTasks, AFailedOpenOfAnAddedTaskClosesEveryHandleOpenedBeforeItLastFirst) {
    SplitHarness m("AllowedApps = curl\n");
    LoggedTask::Log log;
    m.engine->addTask(std::make_unique<LoggedTask>("a", log));
    m.engine->addTask(std::make_unique<LoggedTask>("b", log, errorf("open b handle: refused")));
    m.engine->addTask(std::make_unique<LoggedTask>("c", log));
    // Task b fails its open, so c is never opened.
    Error err = m.engine->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open b handle: refused");
    // Only a is closed: b's own open failed and c was never opened.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"open a", "open b", "close a"}));
    auto hs = m.divert.handles();
    // The three built-in handles were opened before the added tasks, and all are closed again.
    ASSERT_EQ(hs.size(), 3u);
    for (const auto& h : hs) EXPECT_TRUE(h->isClosed()) << h->filter;
    m.engine->Stop();
    // Stop after the failed start opens nothing new and touches no closed handle.
    EXPECT_EQ(m.divert.handles().size(), 3u);
    for (const auto& h : hs) EXPECT_EQ(h->callsAfterClose(), 0) << h->filter;
}

}  // namespace
}  // namespace quellmark::testing
