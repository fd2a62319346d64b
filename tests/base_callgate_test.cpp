// The call gate: a close waits for the calls inside to leave.
// test-labels: tsan
#include "base/callgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace quellmark {
namespace {

TEST(CallGate, CloseReleasesOnlyAfterTheLastCallLeft) {
    CallGate gate;
    EXPECT_FALSE(gate.enter()) << "a gate is closed until opened";
    gate.opened();
    std::atomic<bool> released{false};
    std::atomic<int> releases{0};
    Signal entered, woken;
    bool releasedWhileInside = true, closingSeen = false, secondSawRelease = false;
    std::thread call([&] {
        CallGate::Pass pass = gate.enter();
        EXPECT_TRUE(pass);
        entered.fire();
        woken.wait();  // close has begun and waits for this call
        closingSeen = gate.closing();
        EXPECT_FALSE(gate.enter()) << "no call enters while the gate closes";
        std::thread second([&] {
            gate.close([] { ADD_FAILURE() << "second close woke"; },
                       [] { ADD_FAILURE() << "second close released"; });
            secondSawRelease = released.load();
        });
        releasedWhileInside = released.load();
        {
            CallGate::Pass moved(std::move(pass));  // leaves once, when the moved pass goes
        }
        second.join();
    });
    entered.wait();
    gate.close([&] { woken.fire(); },
               [&] {
                   released = true;
                   releases++;
               });
    call.join();
    EXPECT_FALSE(releasedWhileInside);
    EXPECT_TRUE(closingSeen);
    EXPECT_TRUE(secondSawRelease) << "a second close returns only once the first released";
    EXPECT_EQ(releases.load(), 1);
    EXPECT_FALSE(gate.enter());
    EXPECT_FALSE(gate.closing());
    // Opened again (a transport moving to another port), calls enter again.
    gate.opened();
    EXPECT_TRUE(gate.enter());
}

}  // namespace
}  // namespace quellmark
