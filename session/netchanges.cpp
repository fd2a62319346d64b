/*
 * Waits out a burst of network-change reports: a blocking pop starts it, then each wake drains the
 * queue until a quiet spell or the maxDelay deadline ends it.
 */
#include "session/netchanges.h"

#include <algorithm>

namespace quellmark {

bool networkChanges::waitSettled(Clock& clock, const Signal& stop, Duration quiet,
                                 Duration maxDelay) {
    if (!reports_.pop()) return false;
    const Duration first = clock.now();
    Duration last = first;
    for (;;) {
        // The sleep never passes maxDelay from the first report.
        if (clock.sleepUntil(std::min(last + quiet, first + maxDelay), &stop)) return false;
        bool more = false;
        while (reports_.tryPop()) more = true;
        last = clock.now();
        if (!more || last >= first + maxDelay) return true;
    }
}

}  // namespace quellmark
