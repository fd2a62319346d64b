// When the device re-opens a failed UDP socket and when it gives up, as WgSocketRecovery decides
// on its own (the device's tests run the same through a transport with injected faults).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/recovery.h"

namespace quellmark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using RecoveryAction = WgSocketRecovery::Action;

struct RecoveryProbe {
    std::vector<std::string> lines;
    int wakes = 0;
    WgSocketRecovery rec{[this](const std::string& l) { lines.push_back(l); }, [this] { wakes++; }};

    // Runs the timer thread's part at `now`: a re-open asked for succeeds or fails as `opens`
    // says. Returns the step next() gave.
    WgSocketRecovery::Step pass(Duration now, bool opens) {
        WgSocketRecovery::Step s = rec.next(now, true);
        if (s.action == RecoveryAction::reopen) {
            Error e = opens ? Error() : Error("listen on UDP port: network is down");
            if (opens) rec.opened();
            s.at = rec.reopened(now, e);
        }
        return s;
    }
};

TEST(WgSocketRecovery, BacksOffFromAQuarterSecondToEightSecondsThenGivesUp) {
    RecoveryProbe p;
    p.rec.receiveFailed(Error("network is down"));
    p.rec.receiveFailed(Error("network is down"));
    EXPECT_EQ(p.rec.failures(), 2u);
    EXPECT_EQ(p.wakes, 2);
    ASSERT_EQ(p.lines, std::vector<std::string>{"Failed to receive packet: network is down"});

    EXPECT_EQ(p.pass(Duration(0), false).at, milliseconds(250));
    std::vector<Duration> attempts;
    Duration now = milliseconds(250);
    for (;;) {
        WgSocketRecovery::Step s = p.pass(now, false);
        if (s.action == RecoveryAction::giveUp) break;
        ASSERT_EQ(s.action, RecoveryAction::reopen);
        attempts.push_back(now);
        now = s.at;
        ASSERT_LT(now, seconds(120));
    }
    const std::vector<Duration> want = {
        milliseconds(250),   milliseconds(750),   milliseconds(1750),  milliseconds(3750),
        milliseconds(7750),  milliseconds(15750), milliseconds(23750), milliseconds(31750),
        milliseconds(39750), milliseconds(47750), milliseconds(55750)};
    EXPECT_EQ(attempts, want);
    EXPECT_EQ(now, milliseconds(63750)) << "the first attempt due 60 s or more into the outage";
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_EQ(p.lines[1],
              "UDP socket failing for 60 s, closing device: listen on UDP port: network is down");
}

// After a re-open that worked, the receive fails again: that continues the outage (its next
// attempt, due already, comes at once) unless a datagram ended it or the socket served a minute,
// which start a new one (the first attempt a quarter second later). Only a new outage after a
// datagram is logged again: until then the socket has not worked.
TEST(WgSocketRecovery, AFailureAfterAReopenContinuesTheOutageUnlessItEnded) {
    struct Case {
        const char* name;
        bool datagramCame;  // on the re-opened socket
        Duration served;    // how long the re-opened socket served before failing
        RecoveryAction action;
        Duration at;  // of the step, after the failure
        size_t lines;
    } cases[] = {
        {"failed again", false, seconds(1), RecoveryAction::reopen, Duration(0), 1},
        {"a datagram came", true, seconds(1), RecoveryAction::wait, milliseconds(250), 2},
        {"served a minute", false, seconds(60), RecoveryAction::wait, milliseconds(250), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryProbe p;
        p.rec.receiveFailed(Error("network is down"));
        ASSERT_EQ(p.pass(Duration(0), true).at, milliseconds(250));
        ASSERT_EQ(p.pass(milliseconds(250), true).action, RecoveryAction::reopen);
        if (c.datagramCame) p.rec.received();
        const Duration failedAt = milliseconds(250) + c.served;
        p.rec.receiveFailed(Error("network is down"));
        WgSocketRecovery::Step s = p.rec.next(failedAt, true);
        EXPECT_EQ(s.action, c.action);
        EXPECT_EQ(s.at - failedAt, c.at);
        EXPECT_EQ(p.lines.size(), c.lines);
    }
}

TEST(WgSocketRecovery, ADeviceThatIsDownForgetsTheOutage) {
    RecoveryProbe p;
    p.rec.receiveFailed(Error("network is down"));
    ASSERT_EQ(p.pass(Duration(0), true).action, RecoveryAction::wait);
    EXPECT_EQ(p.rec.next(seconds(90), false).at, Duration::max());
    // Up again with the socket still marked failed: a new outage, not one 90 s old.
    WgSocketRecovery::Step s = p.rec.next(seconds(91), true);
    EXPECT_EQ(s.action, RecoveryAction::wait);
    EXPECT_EQ(s.at, seconds(91) + milliseconds(250));
}

}  // namespace
}  // namespace quellmark
