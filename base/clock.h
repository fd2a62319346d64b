// Injectable time.
//
// Every lifetime, idle limit and timer of the engine reads a Clock: the monotonic time for
// lifetimes and waits, the wall clock for handshake ages and TAI64N stamps. Production code uses
// realClock(); tests use ManualClock, move time forward by hand and so wake waiting loops without
// sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/sync.h"

namespace quellmark {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Duration now() const = 0;
    // The same time read coarsely where the system offers a cheaper reading: never ahead of
    // now(), behind it by at most one tick of the system's timer (a few milliseconds). For idle
    // limits of seconds read on every packet. Exactly now() unless a clock says otherwise.
    virtual Duration coarseNow() const { return now(); }
    // Wall-clock time in nanoseconds since 1970-01-01 00:00 UTC.
    virtual int64_t wallNanos() const = 0;
    // Waits until now() reaches deadline or stop (may be null) fires.
    // Returns true when it ended because stop fired.
    virtual bool sleepUntil(Duration deadline, const Signal* stop) = 0;

    bool sleepFor(Duration d, const Signal* stop) { return sleepUntil(now() + d, stop); }
    int64_t wallUnix() const { return wallNanos() / 1000000000; }
};

// The system's clocks: a monotonic clock that keeps counting while the system sleeps, and the
// system (wall) clock. Timers and key ages must count time asleep: after an hour's sleep the
// sessions are dead, and the first packet must start a handshake instead of being sealed with
// keys the peer dropped long ago.
Clock& realClock();
// realClock()'s monotonic readings (base/clock_<os>.cpp). On Linux CLOCK_BOOTTIME (the steady
// clock is CLOCK_MONOTONIC, which stops in suspend). On Windows the interrupt time, which the
// documentation calls biased by sleep (QueryInterruptTimePrecise; the unbiased interrupt time
// excludes sleep, and the steady clock of MinGW's runtime reads QueryPerformanceCounter, whose
// documentation promises nothing about sleep); the steady clock where the system lacks the
// interrupt-time functions (before Windows 10, and Wine 8).
Duration systemNow();
// The same clock read coarsely where the system offers a cheaper reading of it: never ahead of
// systemNow(), behind it by at most one tick of the system's timer. On Windows the interrupt time
// as of the last tick (QueryInterruptTime); on Linux, where no coarse reading of CLOCK_BOOTTIME
// exists, systemNow() itself.
Duration systemCoarseNow();

// A clock that moves only when told to. Sleepers wake when advance() moves the time past their
// deadline or when their stop signal fires.
class ManualClock : public Clock {
  public:
    // Starts at monotonic time 1000 s and wall time 2026-01-01 00:00 UTC.
    ManualClock();
    Duration now() const override;
    int64_t wallNanos() const override;
    bool sleepUntil(Duration deadline, const Signal* stop) override;

    // Moves both the monotonic and the wall time forward by d and wakes due sleepers.
    void advance(Duration d);
    void setWallNanos(int64_t ns);
    // Number of threads sleeping on this clock right now.
    size_t sleepers() const;
    // Waits (in real time, at most `limit`) until at least n threads sleep on this clock.
    bool waitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits (in real time, at most `limit`) until at least n threads sleep on this clock and none
    // of them is due or stopped: every sleeper that an advance() or its stop signal woke has run
    // and is asleep again, or gone.
    bool waitUntilSettled(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits (in real time, at most `limit`) until a thread sleeps on this clock until `deadline`:
    // a thread that a signal woke (not an advance) has made its new plan.
    bool waitForSleeperUntil(Duration deadline,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    struct Sleeper {
        Duration deadline;
        Waiter* waiter;
        const Signal* stop;
    };
    mutable std::mutex mu_;
    std::condition_variable sleepersChanged_;
    Duration mono_;                  // guarded by mu_
    int64_t wall_;                   // guarded by mu_
    std::vector<Sleeper> sleepers_;  // guarded by mu_
};

}  // namespace quellmark
