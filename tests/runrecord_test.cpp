// The record of a full-tunnel run's routes, as a later start reads it: what it may delete.
#include "fulltunnel/runrecord.h"

#include <gtest/gtest.h>

#include "base/format.h"

#include "tests/support/console_capture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::ConsoleCapture;
using testing::FakeRoutes;
using testing::FakeRunState;
using testing::ip;
using testing::physIf;

RecordedRoute route(const char* dest, const char* hop) {
    return RecordedRoute{physIf, *parsePrefix(dest), ip(hop)};
}

// Whatever a record names, only routes of the kind a run adds go: host routes with the bypass
// metric. The default route, a network route, and a host route another program added since with
// another metric stay.
TEST(RunRecord, OnlyBypassHostRoutesAreDeletedWhateverARecordNames) {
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

// A record's writer is told from a later process with the same id by its start time, so the
// record of a killed run is cleaned up even when its id has been given to another process.
TEST(RunRecord, ARecordWhoseIdAnotherProcessTookIsCleaned) {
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
TEST(RunRecord, TheRecordCarriesTheWritersStartTime) {
    FakeRunState state;
    state.started[state.pid] = 987654321;
    RunRecord record;
    record.attach(&state);
    record.add(route("198.51.100.9/32", "192.168.1.1"));
    Result<ParsedRecord> back = parseRecord(state.records.at("fulltunnel-4242"));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->started, 987654321u);
    ASSERT_EQ(back->routes.size(), 1u);
    EXPECT_EQ(back->routes[0], route("198.51.100.9/32", "192.168.1.1"));

    for (const char* bad : {"started 0", "started x", "started 12 13"}) {
        Result<ParsedRecord> r = parseRecord(std::string("quellmark-routes 1\npid 17\n") + bad +
                                             "\nroute 198.51.100.9/32 7 192.168.1.1\n");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), strprintf("bad started line \"%s\"", bad));
    }
}

}  // namespace
}  // namespace quellmark
