#include <time.h>

#include "base/clock.h"

namespace quellmark {

// CLOCK_BOOTTIME is CLOCK_MONOTONIC plus the time spent in suspend.
Duration systemNow() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return std::chrono::duration_cast<Duration>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Duration systemCoarseNow() {
    return systemNow();
}

}  // namespace quellmark
