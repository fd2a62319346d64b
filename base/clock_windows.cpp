#include "base/clock.h"

namespace quellmark {

// No coarse reading shares the steady clock's base here: the steady clock itself.
Duration steadyCoarseNow() {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace quellmark
