// test-labels: tsan
#include "split/nat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "wire/packet.h"

namespace quellmark {
namespace {

// lan1 and lan2 sit on the same subnet, so a later rememberFlow from lan2 on a port first used by
// lan1 shows that the second source replaces the first; none is the origDst these tests pass
// whenever dns is false.
const IPAddr lan1 = IPAddr::v4(192, 168, 1, 20);
const IPAddr lan2 = IPAddr::v4(192, 168, 1, 21);
const IPAddr resolver = IPAddr::v4(192, 168, 1, 1);
const IPAddr none = IPAddr::v4(0, 0, 0, 0);

// A second rememberFlow on the same protocol and port replaces every field of the existing entry
// instead of adding one, so size stays 1 and lastSeen is the clock time of the later call, 5 s
// after the first.
TEST(NATTable, LatestOutboundPacketWins) {
    ManualClock clock;
    natTable nat(clock);
    nat.rememberFlow(protoUDP, 53000, lan1, resolver, true, 7, 1, false);
    clock.advance(5s);
    // Every argument differs from the first call (source, origDst, dns, ifIdx, subIfIdx, site), so
    // each assert below can only pass if that field was overwritten.
    nat.rememberFlow(protoUDP, 53000, lan2, none, false, 9, 2, true);
    EXPECT_EQ(nat.size(), 1u);
    auto e = nat.lookup(protoUDP, 53000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->origIP, lan2);
    EXPECT_EQ(e->origDst, none);
    EXPECT_FALSE(e->dns);
    EXPECT_EQ(e->ifIdx, 9u);
    EXPECT_EQ(e->subIfIdx, 2u);
    EXPECT_TRUE(e->site);
    EXPECT_EQ(e->lastSeen, clock.now());
}

TEST(NATTable, DNSFlowKeepsTheIDsOfItsLatestQueries) {
    ManualClock clock;
    natTable nat(clock);
    // The trailing argument is the DNS query ID, passed here with dns true and the resolver as
    // origDst.
    auto query = [&](uint16_t id) {
        nat.rememberFlow(protoUDP, 53000, lan1, resolver, true, 7, 1, false, id);
    };
    // Checks the held IDs exactly: each listed ID must be present and each other ID from 1 to 9
    // absent, so a lookup miss or one stray ID both fail.
    auto kept = [&](std::initializer_list<uint16_t> ids) {
        auto e = nat.lookup(protoUDP, 53000);
        if (!e) return false;
        // IDs 1 to 9 cover every ID the test sends (1 to 7), so any ID kept by mistake is caught.
        for (uint16_t id = 1; id <= 9; ++id) {
            bool want = std::find(ids.begin(), ids.end(), id) != ids.end();
            if (e->queryIDs.contains(id) != want) return false;
        }
        return true;
    };
    for (uint16_t id : {1, 2, 3, 4}) query(id);
    EXPECT_TRUE(kept({1, 2, 3, 4}));
    query(2);  // a retry keeps the others
    EXPECT_TRUE(kept({1, 2, 3, 4}));
    // The entry holds four IDs, so the fifth distinct ID evicts ID 1, which was first in, even
    // though ID 2 was sent again in between.
    query(5);  // the oldest goes
    EXPECT_TRUE(kept({2, 3, 4, 5}));
    // A DNS packet without an ID (TCP) keeps them; the port turning into another flow drops them.
    nat.rememberFlow(protoUDP, 53000, lan1, resolver, true, 7, 1, false);
    EXPECT_TRUE(kept({2, 3, 4, 5}));
    // With dns false the flow no longer counts as a DNS flow: the held IDs are cleared, and ID 6
    // passed with it is not kept either.
    nat.rememberFlow(protoUDP, 53000, lan1, none, false, 7, 1, false, 6);
    EXPECT_TRUE(kept({}));
    // Once dns is true again, the ID set starts over from the new query alone.
    query(7);
    EXPECT_TRUE(kept({7}));
}

// The key is the pair of protocol and port, so TCP 443 and UDP 443 are two entries with their own
// source and origDst.
TEST(NATTable, ProtocolsAreSeparateKeys) {
    ManualClock clock;
    natTable nat(clock);
    nat.rememberFlow(protoTCP, 443, lan1, none, false, 1, 0, false);
    nat.rememberFlow(protoUDP, 443, lan2, resolver, true, 2, 0, false);
    EXPECT_EQ(nat.size(), 2u);
    EXPECT_EQ(nat.lookup(protoTCP, 443)->origIP, lan1);
    EXPECT_EQ(nat.lookup(protoUDP, 443)->origIP, lan2);
    EXPECT_EQ(nat.lookup(protoUDP, 443)->origDst, resolver);
    EXPECT_FALSE(nat.lookup(protoTCP, 444));
    EXPECT_EQ(nat.size(), 2u);  // a miss creates nothing
}

// A sweep removes a plain entry idle longer than 300 s and a site entry idle longer than 7200 s;
// the limit is inclusive, so exactly 300 s survives and 300 s plus 1 ns does not.
TEST(NATTable, LifetimesAtTheCutOff) {
    struct Case {
        const char* what;
        bool site;
        Duration idle;
        bool survives;
    };
    std::vector<Case> cases = {
        {"idle 299 s", false, 299s, true},
        {"idle exactly 300 s", false, 300s, true},
        {"idle 300 s and 1 ns", false, 300s + 1ns, false},
        {"idle 301 s", false, 301s, false},
        {"site idle 301 s", true, 301s, true},
        {"site idle exactly 7200 s", true, 7200s, true},
        {"site idle 7200 s and 1 ns", true, 7200s + 1ns, false},
    };
    // Each case gets a fresh clock and table so no entry or time carries over between cases.
    for (auto& c : cases) {
        ManualClock clock;
        natTable nat(clock);
        nat.rememberFlow(protoTCP, 50000, lan1, none, false, 1, 0, c.site);
        clock.advance(c.idle);
        nat.sweep();
        EXPECT_EQ(nat.lookup(protoTCP, 50000).has_value(), c.survives) << c.what;
    }
}

// A successful lookup refreshes lastSeen: at 299 s the even ports are read, so after 2 more
// seconds they have been idle 2 s, while the odd ports have been idle 301 s and are swept.
TEST(NATTable, LookupRefreshesAndSweepKeepsTheOthers) {
    ManualClock clock;
    natTable nat(clock);
    for (uint16_t p = 1000; p < 1100; ++p)
        nat.rememberFlow(protoTCP, p, lan1, none, false, 1, 0, false);
    // site is true, so this UDP entry has the 7200 s limit and survives the 301 s sweep.
    nat.rememberFlow(protoUDP, 1000, lan1, none, false, 1, 0, true);
    clock.advance(299s);
    // Replies to every even port keep those entries alive.
    for (uint16_t p = 1000; p < 1100; p += 2) ASSERT_TRUE(nat.lookup(protoTCP, p));
    clock.advance(2s);
    nat.sweep();
    // 51 is the 50 even TCP ports from 1000 to 1098 plus the site UDP entry.
    EXPECT_EQ(nat.size(), 51u);
    for (uint16_t p = 1000; p < 1100; ++p) {
        EXPECT_EQ(nat.lookup(protoTCP, p).has_value(), p % 2 == 0) << p;
    }
    EXPECT_TRUE(nat.lookup(protoUDP, 1000));
    // A swept key is recorded afresh.
    nat.rememberFlow(protoTCP, 1001, lan2, none, false, 3, 0, false);
    EXPECT_EQ(nat.lookup(protoTCP, 1001)->origIP, lan2);
}

// Every port of both protocols fits at once, 2 × 65536 = 131072 entries, and one sweep after 301 s
// idle removes all of them.
TEST(NATTable, FullKeySpace) {
    ManualClock clock;
    natTable nat(clock);
    for (uint8_t proto : {protoTCP, protoUDP}) {
        // The counter is uint32_t because a uint16_t one would wrap at 65535 and never reach the
        // end condition; the cast then gives every port once.
        for (uint32_t p = 0; p < 65536; ++p) {
            // The port number also serves as origIP and ifIdx, so each entry can be checked
            // against its own port, for example port 0 has ifIdx 0.
            nat.rememberFlow(proto, static_cast<uint16_t>(p), IPAddr::v4(p), none, false, p, 0,
                             false);
        }
    }
    EXPECT_EQ(nat.size(), 131072u);
    EXPECT_EQ(nat.lookup(protoUDP, 65535)->origIP, IPAddr::v4(65535u));
    EXPECT_EQ(nat.lookup(protoTCP, 0)->ifIdx, 0u);
    clock.advance(301s);
    nat.sweep();
    EXPECT_EQ(nat.size(), 0u);
    EXPECT_FALSE(nat.lookup(protoTCP, 0));
}

TEST(NATTable, OtherProtocolsAreNotKept) {
    ManualClock clock;
    natTable nat(clock);
    // Protocol number 1 is neither protoTCP nor protoUDP here, and rememberFlow stores nothing for
    // it.
    nat.rememberFlow(1, 7, lan1, none, false, 1, 0, false);
    EXPECT_EQ(nat.size(), 0u);
    EXPECT_FALSE(nat.lookup(1, 7));
}

// An answer holds tunnel first and known second: a port never set answers {false, false}, one set
// to false answers {false, true}, and a later set replaces the decision without adding an entry.
TEST(PortSet, Decisions) {
    portSet ports;
    using A = portSet::answer;
    EXPECT_EQ(ports.get(family::v4, protoTCP, 50000), (A{false, false}));
    ports.set(family::v4, protoTCP, 50000, false);
    EXPECT_EQ(ports.get(family::v4, protoTCP, 50000), (A{false, true}));
    EXPECT_EQ(ports.get(family::v4, protoUDP, 50000), (A{false, false}));
    ports.set(family::v4, protoTCP, 50000, true);
    EXPECT_EQ(ports.get(family::v4, protoTCP, 50000), (A{true, true}));
    EXPECT_EQ(ports.size(), 1u);
    ports.remove(family::v4, protoTCP, 50000);
    EXPECT_EQ(ports.get(family::v4, protoTCP, 50000), (A{false, false}));
    // Removing a port already removed changes nothing and does not fail.
    ports.remove(family::v4, protoTCP, 50000);
    EXPECT_EQ(ports.size(), 0u);
}

// The key includes the address family, so the same protocol and port under v4 and v6 hold two
// independent decisions.
TEST(PortSet, EachFamilyHasItsOwnDecision) {
    portSet ports;
    using A = portSet::answer;
    ports.set(family::v4, protoUDP, 50000, true);
    EXPECT_EQ(ports.get(family::v6, protoUDP, 50000), (A{false, false}));
    ports.set(family::v6, protoUDP, 50000, false);
    EXPECT_EQ(ports.get(family::v4, protoUDP, 50000), (A{true, true}));
    EXPECT_EQ(ports.get(family::v6, protoUDP, 50000), (A{false, true}));
    EXPECT_EQ(ports.size(), 2u);
    ports.remove(family::v6, protoUDP, 50000);
    EXPECT_EQ(ports.get(family::v4, protoUDP, 50000), (A{true, true}));
    EXPECT_EQ(ports.size(), 1u);
}

// When the set already holds more than 20000 entries, a set empties it first and then records only
// the new decision; at exactly 20000 a new port is simply added, giving 20001.
TEST(PortSet, EmptiedPastTwentyThousand) {
    struct Case {
        const char* what;
        size_t before;
        uint16_t setPort;
        size_t after;
    };
    // Ports 1..before are recorded first.
    std::vector<Case> cases = {
        {"20,000 then a new port adds", 20000, 30000, 20001},
        {"20,001 then a new port empties", 20001, 30000, 1},
        {"20,001 then an existing port empties", 20001, 5, 1},
    };
    for (auto& c : cases) {
        portSet ports;
        // Ports 1 to before fit in uint16_t because before is at most 20001.
        for (size_t i = 1; i <= c.before; ++i)
            ports.set(family::v4, protoUDP, static_cast<uint16_t>(i), true);
        ASSERT_EQ(ports.size(), c.before) << c.what;
        ports.set(family::v4, protoUDP, c.setPort, false);
        EXPECT_EQ(ports.size(), c.after) << c.what;
        EXPECT_EQ(ports.get(family::v4, protoUDP, c.setPort), (portSet::answer{false, true}))
            << c.what;
        // After emptying, a port recorded earlier must be unknown; port 6 is checked in the case
        // where 5 is the port just set.
        if (c.after == 1) {
            EXPECT_FALSE(ports.get(family::v4, protoUDP, c.setPort == 5 ? 6 : 5).known) << c.what;
        }
    }
}

// The tables are shared by the outbound task, the device's receive tasks and housekeeping.
TEST(FlowTables, ConcurrentUse) {
    // Run under the tsan label so that any unsynchronised access to the two tables by these three
    // threads shows up.
    ManualClock clock;
    natTable nat(clock);
    portSet ports;
    std::atomic<bool> done{false};
    // The writer repeats 20 rounds over ports 0 to 499, always with lan1 and with tunnel true
    // exactly on even ports, so every value it writes is the same each round.
    std::thread writer([&] {
        for (int round = 0; round < 20; ++round) {
            for (uint16_t p = 0; p < 500; ++p) {
                nat.rememberFlow(protoTCP, p, lan1, none, false, 1, 0, p % 3 == 0);
                ports.set(family::v4, protoTCP, p, p % 2 == 0);
            }
        }
        // done is atomic so that the reader and the main loop see the store and stop without a
        // data race of their own.
        done = true;
    });
    // The reader checks only values every writer call uses, so any entry it finds must carry lan1
    // and the even-port tunnel decision whatever the timing.
    std::thread reader([&] {
        while (!done) {
            for (uint16_t p = 0; p < 500; ++p) {
                if (auto e = nat.lookup(protoTCP, p)) {
                    EXPECT_EQ(e->origIP, lan1);
                }
                auto a = ports.get(family::v4, protoTCP, p);
                if (a.known) {
                    EXPECT_EQ(a.tunnel, p % 2 == 0);
                }
            }
        }
    });
    // Each pass adds 100 s, so a sweep starts removing entries that have been idle more than 300 s
    // while the writer keeps rewriting them.
    while (!done) {
        clock.advance(100s);
        nat.sweep();
        // Port 7 is removed while the writer may set it again, so the reader can find it known or
        // unknown; it checks tunnel only when known.
        ports.remove(family::v4, protoTCP, 7);
        (void)ports.size();
    }
    writer.join();
    reader.join();
    // At most one entry can exist per TCP port among 0 to 499, whatever the sweeps removed.
    EXPECT_LE(nat.size(), 500u);
}

}  // namespace
}  // namespace quellmark
