#include <time.h>

#include "base/clock.h"

namespace quellmark {

// libstdc++'s steady clock is CLOCK_MONOTONIC; its coarse reading shares that base and is the
// value at the last tick, so it is never ahead of a fine reading taken after it.
Duration steadyCoarseNow() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
        return std::chrono::duration_cast<Duration>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace quellmark
