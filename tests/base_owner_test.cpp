// Shared ownership of a handle: each value is closed once, by its last owner.
// test-labels: tsan
#include "base/owner.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quellmark {
namespace {

// A resource whose closes are recorded: values 0 and up are live, -1 is empty.
struct RecordedTraits {
    using Value = int;
    // The value an empty Recorded holds; valid() rejects it like any negative value.
    static constexpr int invalid = -1;
    static bool valid(int v) { return v >= 0; }
    // Closing only appends to a log, so each case can compare which values were closed and in what
    // order.
    static void close(int v) { closed().push_back(v); }
    // A function-local static, so every case shares one log; the loop below clears it before each
    // run.
    static std::vector<int>& closed() {
        static std::vector<int> log;
        return log;
    }
};
using Recorded = Owned<RecordedTraits>;

// Each case runs inside its own lambda, so all its owners have left scope before the log is
// compared with want.
TEST(Owner, EachValueIsClosedExactlyOnceByItsLastOwner) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"goes out of scope", [] { Recorded a(3); }, {3}},
        {"empty owner closes nothing", [] { Recorded a, b(-1); }, {}},
        {"moved: only the new owner closes",
         [] {
             Recorded a(4);
             Recorded b(std::move(a));
             // A moved-from owner becomes empty, so its destructor closes nothing and 4 is closed
             // once, by b.
             EXPECT_FALSE(a.valid());
             EXPECT_EQ(b.get(), 4);
         },
         {4}},
        {"move-assigned: the target's old value first",
         [] {
             Recorded a(5), b(6);
             b = std::move(a);
             // Move-assignment closes b's old value 6 at once; 5 is closed only when b leaves
             // scope, which gives {6, 5}.
             EXPECT_EQ(RecordedTraits::closed(), std::vector<int>{6});
         },
         {6, 5}},
        {"reset closes the old value and keeps the new one",
         [] {
             Recorded a(7);
             // reset closes 7 immediately; 8 is closed at scope end, which gives {7, 8}.
             a.reset(8);
             EXPECT_EQ(a.get(), 8);
         },
         {7, 8}},
        {"released: nobody closes", [] { EXPECT_EQ(Recorded(9).release(), 9); }, {}},
        {"guards run in reverse order unless dismissed",
         [] {
             // Guards are destroyed in reverse order of declaration, so last (3) runs before first
             // (1), and the dismissed guard adds nothing.
             ScopeGuard first([] { RecordedTraits::close(1); });
             ScopeGuard dismissed([] { RecordedTraits::close(2); });
             ScopeGuard last([] { RecordedTraits::close(3); });
             dismissed.dismiss();
         },
         {3, 1}},
    };
    for (const auto& tc : cases) {
        // Names the case in any failure reported below.
        SCOPED_TRACE(tc.name);
        RecordedTraits::closed().clear();
        tc.run();
        EXPECT_EQ(RecordedTraits::closed(), tc.want);
    }
}

}  // namespace
}  // namespace quellmark
