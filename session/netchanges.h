// Network changes taken in bursts. A link change brings several reports of routes, addresses and
// links; whoever follows the network (full mode's roamer, split mode's local prefixes) acts once
// the burst has settled, on its own thread.
#pragma once

#include "base/clock.h"
#include "base/sync.h"

namespace quellmark {

class networkChanges {
  public:
    // Notes one report, from any thread (a route watch's callback); never waits. A full queue
    // already means "changed".
    void report() { (void)reports_.tryPush(1); }
    // Waits for a report, then until none has come for quiet, and at the latest maxDelay after
    // the first. False once stop fires or close was called.
    bool waitSettled(Clock& clock, const Signal& stop, Duration quiet, Duration maxDelay);
    // Wakes a waiter for good.
    void close() { reports_.close(); }

  private:
    BoundedQueue<int> reports_{64};
};

}  // namespace quellmark
