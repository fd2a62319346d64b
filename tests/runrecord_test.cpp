// The run record of the full tunnel's routes on the in-memory platform: each bypass route is
// recorded before it is added, a start removes exactly the routes of dead runs' records, and
// records that cannot be read or written are reported.
#include "fulltunnel/runrecord.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "fulltunnel/fulltunnel.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fulltunnel_rig.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::FakeRoutes;
using testing::FakeRunState;
using testing::fullTunnelConfig;
using testing::FullTunnelRig;
using testing::ip;
using testing::physIf;

// Records as an earlier run wrote them.
std::string recordOf(uint32_t pid, const std::vector<std::string>& dests) {
    std::vector<recordedRoute> routes;
    for (const std::string& d : dests) {
        routes.push_back(recordedRoute{physIf, *parsePrefix(d), ip("192.168.1.1")});
    }
    return formatRecord(pid, routes);
}

TEST(runRecord, EachBypassRouteIsRecordedBeforeItIsAddedAndStopLeavesNoRecord) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    rig.state.log = &rig.routes.log;
    rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);  // not this run's
    rig.routes.addErrors["198.51.100.10/32"] = errorf("the parameter is incorrect");
    Config cfg = fullTunnelConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9"), ip("198.51.100.10"), ip("198.51.100.11")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(rig.routes.log, (std::vector<std::string>{
                                  "record 203.0.113.7/32",
                                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                                  "record 203.0.113.7/32 198.51.100.9/32",
                                  "record 203.0.113.7/32",
                                  "record 203.0.113.7/32 198.51.100.10/32",
                                  "record 203.0.113.7/32",
                                  "record 203.0.113.7/32 198.51.100.11/32",
                                  "add 198.51.100.11/32 via 192.168.1.1 if 7 metric 5",
                                  "address 10.8.0.2/32 if 100",
                                  "add 0.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                                  "add 128.0.0.0/1 via 0.0.0.0 if 100 metric 0",
                              }));
    EXPECT_EQ(rig.state.records.at("fulltunnel-4242"),
              recordOf(4242, {"203.0.113.7/32", "198.51.100.11/32"}));

    st->engine->Stop();
    EXPECT_TRUE(rig.state.records.empty());
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
}

TEST(runRecord, StartRemovesExactlyTheRoutesOfDeadRunsRecords) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    // A killed run (pid 17) left its routes; a live run (pid 23) has one of its own; an unrelated
    // host route via the same gateway belongs to no record.
    for (const char* d :
         {"203.0.113.7/32", "198.51.100.9/32", "198.51.100.50/32", "198.51.100.60/32"}) {
        rig.routes.addRow(physIf, d, "192.168.1.1", 5);
    }
    rig.state.records["fulltunnel-17"] = recordOf(17, {"203.0.113.7/32", "198.51.100.9/32"});
    rig.state.records["fulltunnel-23"] = recordOf(23, {"198.51.100.60/32"});
    rig.state.records["fulltunnel-4242"] = recordOf(4242, {"198.51.100.70/32"});  // pid reused
    rig.state.alive = {23};
    Config cfg = fullTunnelConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9")};

    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(), "");  // nothing is "already present"
    EXPECT_EQ(std::vector<std::string>(rig.routes.log.begin(), rig.routes.log.begin() + 5),
              (std::vector<std::string>{
                  "delete 203.0.113.7/32 via 192.168.1.1 if 7",
                  "delete 198.51.100.9/32 via 192.168.1.1 if 7",
                  "delete 198.51.100.70/32 via 192.168.1.1 if 7",
                  "add 203.0.113.7/32 via 192.168.1.1 if 7 metric 5",
                  "add 198.51.100.9/32 via 192.168.1.1 if 7 metric 5",
              }));
    EXPECT_TRUE(st->engine->epRoute);
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.50/32"));
    EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.60/32"));
    EXPECT_EQ(rig.state.records.count("fulltunnel-17"), 0u);
    EXPECT_EQ(rig.state.records.at("fulltunnel-23"), recordOf(23, {"198.51.100.60/32"}));
    EXPECT_EQ(rig.state.records.at("fulltunnel-4242"),
              recordOf(4242, {"203.0.113.7/32", "198.51.100.9/32"}));
    st->engine->Stop();
    EXPECT_EQ(rig.state.records.size(), 1u);  // the live run's
}

TEST(runRecord, AnUnreadableRecordIsReportedAndRemoved) {
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    const std::string good = recordOf(17, {"198.51.100.9/32"});
    const std::vector<Case> cases = {
        {"empty", "", "unknown format"},
        {"other format", "quellmark-routes 2\npid 17\n", "unknown format"},
        {"no pid", "quellmark-routes 1\n", "no pid"},
        {"pid not a number", "quellmark-routes 1\npid 1x\n", "bad pid line \"pid 1x\""},
        {"cut route line", good.substr(0, good.size() - 13),
         "bad route line \"route 198.51.100.9/32 7\""},
        {"bad prefix", "quellmark-routes 1\npid 17\nroute 198.51.100.9/33 7 192.168.1.1\n",
         "bad route line \"route 198.51.100.9/33 7 192.168.1.1\""},
        {"extra word", good + "route 198.51.100.8/32 7 192.168.1.1 5\n",
         "bad route line \"route 198.51.100.8/32 7 192.168.1.1 5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture cap;
        FullTunnelRig rig;
        rig.routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 5);
        rig.state.records["fulltunnel-17"] = c.text;
        cleanLeftovers(rig.routes, rig.state);
        EXPECT_EQ(cap.outText(), strprintf("[core] warning: removed unreadable record of an "
                                           "earlier run fulltunnel-17: %s\n",
                                           c.why));
        EXPECT_TRUE(rig.state.records.empty());
        EXPECT_TRUE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
    }
}

TEST(runRecord, ARecordThatCannotBeWrittenIsOneWarning) {
    ConsoleCapture cap;
    FullTunnelRig rig;
    rig.state.writeError = errorf("open /run/quellmark/x.run.tmp: read-only file system");
    Config cfg = fullTunnelConfig();
    cfg.DisallowedIPs = {ip("198.51.100.9")};
    Result<fullTunnelStart> st = startFullTunnel(cfg, rig.p);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cap.outText(),
              "[core] warning: could not keep the record of added routes: open "
              "/run/quellmark/x.run.tmp: read-only file system\n");
    EXPECT_TRUE(st->engine->epRoute);
    EXPECT_EQ(addrList(st->engine->disallowedHeld()), "[198.51.100.9]");
    st->engine->Stop();
    EXPECT_FALSE(rig.routes.hasRoute(physIf, "198.51.100.9/32"));
}

recordedRoute route(const char* dest, const char* hop) {
    return recordedRoute{physIf, *parsePrefix(dest), ip(hop)};
}

// Whatever a record names, only routes of the kind a run adds go: host routes with the bypass
// metric. The default route, a network route, and a host route another program added since with
// another metric stay.
TEST(runRecord, OnlyBypassHostRoutesAreDeletedWhateverARecordNames) {
    ConsoleCapture cap;
    FakeRoutes routes;
    FakeRunState state;
    routes.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
    routes.addRow(physIf, "192.168.1.0/24", "", 0);
    routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", 25);
    routes.addRow(physIf, "198.51.100.10/32", "192.168.1.1", fullTunnelBypassMetric);
    state.records["fulltunnel-17"] = formatRecord(
        17, {route("0.0.0.0/0", "192.168.1.1"), route("192.168.1.0/24", "0.0.0.0"),
             route("198.51.100.9/32", "192.168.1.1"), route("198.51.100.10/32", "192.168.1.1")});

    cleanLeftovers(routes, state);
    EXPECT_TRUE(routes.hasRoute(physIf, "0.0.0.0/0"));
    EXPECT_TRUE(routes.hasRoute(physIf, "192.168.1.0/24"));
    EXPECT_TRUE(routes.hasRoute(physIf, "198.51.100.9/32"));
    EXPECT_FALSE(routes.hasRoute(physIf, "198.51.100.10/32"));
    EXPECT_TRUE(state.records.empty());
    EXPECT_EQ(cap.outText(), "");
}

// A dual-stack run's IPv6 host routes are its own kind too: a killed run's /128 bypass route
// goes, an IPv6 network route and the IPv6 default route a record names stay.
TEST(runRecord, IPv6HostRoutesOfADeadRunAreDeleted) {
    ConsoleCapture cap;
    FakeRoutes routes;
    FakeRunState state;
    routes.addRow(physIf, "::/0", "fe80::1", 1024);
    routes.addRow(physIf, "2001:db8:5::/64", "", 256);
    routes.addRow(physIf, "2001:db8:1::1/128", "fe80::1", fullTunnelBypassMetric);
    state.records["fulltunnel-17"] =
        formatRecord(17, {recordedRoute{physIf, *parsePrefix("::/0"), ip("fe80::1")},
                          recordedRoute{physIf, *parsePrefix("2001:db8:5::/64"), ip("::")},
                          recordedRoute{physIf, *parsePrefix("2001:db8:1::1/128"), ip("fe80::1")}});

    cleanLeftovers(routes, state);
    EXPECT_TRUE(routes.hasRoute(physIf, "::/0"));
    EXPECT_TRUE(routes.hasRoute(physIf, "2001:db8:5::/64"));
    EXPECT_FALSE(routes.hasRoute(physIf, "2001:db8:1::1/128"));
    EXPECT_TRUE(state.records.empty());
    EXPECT_EQ(cap.outText(), "");
}

// A record's writer is told from a later process with the same id by its start time, so the
// record of a killed run is cleaned up even when its id has been given to another process.
TEST(runRecord, ARecordWhoseIdAnotherProcessTookIsCleaned) {
    struct Case {
        const char* name;
        bool alive;
        uint64_t recorded, now;  // start times: in the record, and of the process with the id
        bool cleaned;
    };
    const Case cases[] = {
        {"the writer runs", true, 1000, 1000, false},
        {"another process has its id", true, 1000, 2000, true},
        {"a record without a start time", true, 0, 2000, false},
        {"a start time that cannot be read", true, 1000, 0, false},
        {"no process has its id", false, 1000, 0, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeRoutes routes;
        FakeRunState state;
        routes.addRow(physIf, "198.51.100.9/32", "192.168.1.1", fullTunnelBypassMetric);
        state.records["fulltunnel-23"] =
            formatRecord(23, {route("198.51.100.9/32", "192.168.1.1")}, tc.recorded);
        if (tc.alive) state.alive.insert(23);
        if (tc.now != 0) state.started[23] = tc.now;

        cleanLeftovers(routes, state);
        EXPECT_EQ(routes.hasRoute(physIf, "198.51.100.9/32"), !tc.cleaned);
        EXPECT_EQ(state.records.count("fulltunnel-23"), tc.cleaned ? 0u : 1u);
    }
}

// A run writes its own start time into its record, and a later start reads it back.
TEST(runRecord, TheRecordCarriesTheWritersStartTime) {
    FakeRunState state;
    state.started[state.pid] = 987654321;
    runRecord record;
    record.attach(&state);
    record.add(route("198.51.100.9/32", "192.168.1.1"));
    Result<parsedRecord> back = parseRecord(state.records.at("fulltunnel-4242"));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->started, 987654321u);
    ASSERT_EQ(back->routes.size(), 1u);
    EXPECT_EQ(back->routes[0], route("198.51.100.9/32", "192.168.1.1"));

    for (const char* bad : {"started 0", "started x", "started 12 13"}) {
        Result<parsedRecord> r = parseRecord(std::string("quellmark-routes 1\npid 17\n") + bad +
                                             "\nroute 198.51.100.9/32 7 192.168.1.1\n");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), strprintf("bad started line \"%s\"", bad));
    }
}

}  // namespace
}  // namespace quellmark
