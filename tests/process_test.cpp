// test-labels: tsan
#include "split/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "tests/support/memprocinfo.h"

namespace quellmark {
namespace {

using testing::MemProcInfo;

TEST(ProcCache, IdleAndSystemAreNeverLookedUp) {
    ManualClock clock;
    MemProcInfo sys;
    sys.setName(0, "idle.exe");
    sys.setName(4, "system");
    sys.setName(8, "eight.exe");
    procCache procs(clock, sys);
    EXPECT_EQ(procs.name(0), "");
    EXPECT_EQ(procs.name(4), "");
    EXPECT_EQ(sys.totalResolveCalls(), 0);
    EXPECT_EQ(procs.size(), 0u);
    EXPECT_EQ(procs.name(8), "eight.exe");
    EXPECT_EQ(sys.resolveCalls(8), 1);
}

TEST(ProcCache, LifetimeAtTheCutOff) {
    struct Case {
        const char* what;
        Duration later;
        int calls;
        const char* name;
    };
    std::vector<Case> cases = {
        {"served at t + 29.9 s", 29900ms, 1, "old.exe"},
        {"served at t + 30 s - 1 ns", 30s - 1ns, 1, "old.exe"},
        {"asked again at t + 30 s", 30s, 2, "new.exe"},
    };
    for (auto& c : cases) {
        ManualClock clock;
        MemProcInfo sys;
        procCache procs(clock, sys);
        sys.setName(1000, "old.exe");
        EXPECT_EQ(procs.name(1000), "old.exe");
        sys.setName(1000, "new.exe");
        clock.advance(c.later);
        EXPECT_EQ(procs.name(1000), c.name) << c.what;
        EXPECT_EQ(sys.resolveCalls(1000), c.calls) << c.what;
    }
}

TEST(ProcCache, EmptyNamesAreCachedUntilEvicted) {
    ManualClock clock;
    MemProcInfo sys;
    procCache procs(clock, sys);
    EXPECT_EQ(procs.name(2000), "");  // the process is gone
    sys.setName(2000, "late.exe");
    clock.advance(10s);
    EXPECT_EQ(procs.name(2000), "");
    EXPECT_EQ(sys.resolveCalls(2000), 1);
    procs.evict(2000);
    procs.evict(2001);  // nothing cached: no effect
    EXPECT_EQ(procs.name(2000), "late.exe");
    EXPECT_EQ(sys.resolveCalls(2000), 2);
}

TEST(ProcCache, SweepForgetsOnlyOldNames) {
    ManualClock clock;
    MemProcInfo sys;
    procCache procs(clock, sys);
    sys.setName(10, "a.exe");
    sys.setName(11, "b.exe");
    procs.name(10);
    clock.advance(1s);
    procs.name(11);
    clock.advance(29s);  // 10 is exactly 30 s old, 11 is 29 s old
    procs.sweep();
    EXPECT_EQ(procs.size(), 2u);  // strictly before the cut-off only
    clock.advance(1ns);
    procs.sweep();
    EXPECT_EQ(procs.size(), 1u);
    clock.advance(1s);
    procs.sweep();
    EXPECT_EQ(procs.size(), 0u);
}

TEST(ProcCache, ConcurrentCallers) {
    ManualClock clock;
    MemProcInfo sys;
    // Names built by strprintf: g++ 12 at -O3 reports a false -Wrestrict on "p" + std::string.
    auto nameOf = [](uint32_t pid) { return strprintf("p%u.exe", pid); };
    for (uint32_t pid = 8; pid < 64; ++pid) sys.setName(pid, nameOf(pid));
    procCache procs(clock, sys);
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
        ts.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (uint32_t pid = 8; pid < 64; ++pid) {
                    EXPECT_EQ(procs.name(pid), nameOf(pid));
                    if (t == 1 && pid % 5 == 0) procs.evict(pid);
                }
                if (t == 2) procs.sweep();
            }
        });
    }
    for (int i = 0; i < 50; ++i) clock.advance(1s);
    for (auto& t : ts) t.join();
}

TEST(ImageFileName, LastElementLowerCased) {
    struct Case {
        const char* path;
        const char* name;
    };
    std::vector<Case> cases = {
        {"C:\\Windows\\System32\\SVCHOST.EXE", "svchost.exe"},
        {"C:/Program Files/Tool/Foo.EXE", "foo.exe"},
        {"C:\\mixed/dir\\Tool.Exe", "tool.exe"},
        {"/usr/bin/Firefox-ESR", "firefox-esr"},
        {"\xc3\x84RGER.EXE", "\xc3\xa4rger.exe"},  // Unicode case mapping, not only A to Z
        {"plain", "plain"},
        {"C:\\dir\\", ""},
    };
    for (auto& c : cases) EXPECT_EQ(imageFileName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace quellmark
