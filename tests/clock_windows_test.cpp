// The real clock on Windows reads the interrupt time, which counts time asleep; its coarse
// reading is the same clock as of the last timer tick.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quellmark {
namespace {

Duration interruptTime(const char* fn) {
    using Read = VOID(WINAPI*)(PULONGLONG);
    auto read = reinterpret_cast<Read>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), fn)));
    if (read == nullptr) return Duration::min();
    ULONGLONG t = 0;
    read(&t);
    return std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(t));
}

TEST(RealClockWindows, ReadsTheInterruptTimeThatCountsSleep) {
    const Duration before = interruptTime("QueryInterruptTimePrecise");
    if (before == Duration::min()) GTEST_SKIP() << "this system has no QueryInterruptTimePrecise";
    const Duration now = realClock().now();
    const Duration coarse = realClock().coarseNow();
    const Duration after = interruptTime("QueryInterruptTimePrecise");
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LE(coarse, after) << "never ahead";
    EXPECT_GE(coarse, before - std::chrono::milliseconds(100)) << "behind by a tick at most";
}

}  // namespace
}  // namespace quellmark
