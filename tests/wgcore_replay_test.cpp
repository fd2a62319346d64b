/*
 * Drives WgReplayFilter::accept through short scripted counter sequences and one long shuffled
 * run, each on a fresh filter, and checks which counters it accepts. Every call passes the same
 * limit, kLimit, and each step names the answer it expects. The scripts cover duplicates,
 * reordering, the window's exact edge, large jumps ahead and the limit itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "wireguard/replay.h"

namespace quellmark {
namespace {

// 2^64 - 1 - 8192: counters from here up are refused, while those just below it are still
// accepted.
constexpr uint64_t kLimit = ~0ULL - (1ULL << 13);
constexpr uint64_t W = WgReplayFilter::windowSize;

struct Step {
    uint64_t counter;
    bool accepted;
};

// Each script starts from an empty filter, so its steps depend only on one another; a failure
// names the script, step and counter.
void replay(const char* name, const std::vector<Step>& steps) {
    WgReplayFilter f;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(f.accept(steps[i].counter, kLimit), steps[i].accepted)
            << name << ": step " << i << " counter " << steps[i].counter;
    }
}

TEST(WgReplay, Sequences) {
    static_assert(W >= 2048);
    replay("in order, then duplicates", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}});
    replay("reordered within the window",
           {{5, true}, {3, true}, {4, true}, {1, true}, {3, false}, {0, true}});
    // W+10 sets the top, so 10 is exactly W behind and accepted; 9 is W+1 behind and refused, and
    // 11 was never seen.
    replay("exactly at the window's edge",
           {{W + 10, true}, {10, true}, {9, false}, {10, false}, {11, true}});
    // After the jump to 100000, the oldest counter still accepted is 100000-W; one below it, and
    // 1, are refused.
    replay("far ahead forgets everything older", {{1, true},
                                                  {100000, true},
                                                  {1, false},
                                                  {100000 - W, true},
                                                  {100000 - W - 1, false},
                                                  {99999, true},
                                                  {100000, false}});
    // 1000 and 9192 share a ring slot and a bit: the jump must clear the slot.
    replay("a jump by the whole ring clears stale bits",
           {{1000, true}, {9192, true}, {1000, false}, {9192 - W, true}, {9192, false}});
    // kLimit-1 passes, kLimit and above are refused, and kLimit-2 still lies inside the window.
    replay("every counter below the limit, none at it",
           {{kLimit - 1, true}, {kLimit, false}, {kLimit + 5, false}, {kLimit - 2, true}});
}

TEST(WgReplay, LongRandomisedRunAcceptsEachCounterOnce) {
    WgReplayFilter f;
    // Counters 0..19999 arrive shuffled within blocks of 1000 and twice each.
    std::vector<uint64_t> order;
    for (uint64_t base = 0; base < 20000; base += 1000) {
        // 617 and 389 share no factor with 1000, so each loop visits 0..999 once in a scrambled
        // order, and every block spans less than W.
        for (uint64_t i = 0; i < 1000; ++i) order.push_back(base + (i * 617) % 1000);
        for (uint64_t i = 0; i < 1000; ++i) order.push_back(base + (i * 389) % 1000);
    }
    size_t accepted = 0;
    for (uint64_t c : order) accepted += f.accept(c, kLimit);
    // 40000 arrivals, but only the first copy of each of the 20000 counters may pass.
    EXPECT_EQ(accepted, 20000u);
}

}  // namespace
}  // namespace quellmark
