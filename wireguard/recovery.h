// Failures of the WireGuard device's UDP socket and their recovery: when to re-open the socket
// and when to give up. The device owns the socket and does the re-opening; this unit keeps the
// state of an outage and decides.
//
// A receive error other than "closed" ends the device's receiving thread, which reports it here
// (receiveFailed): the first failure of an outage is logged, the socket is marked failed and the
// timer thread is woken. The timer thread asks, under the device's state lock, what to do next
// (next): wait, re-open, or give up; after a re-open it reports how that went (reopened). The
// first attempt comes 250 ms after the outage began, then at doubling intervals up to 8 s. An
// outage ends with the first datagram received after it (received); a re-opened socket that
// served 60 s before failing again starts a new one. When the socket still fails 60 s after the
// outage began (it cannot be opened, or its receive fails again), the answer is to give up, and
// the device closes itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/errors.h"

namespace quellmark {

class WgSocketRecovery {
  public:
    static constexpr Duration firstDelay = std::chrono::milliseconds(250);
    static constexpr Duration maxDelay = std::chrono::seconds(8);
    static constexpr Duration giveUpAfter = std::chrono::seconds(60);

    // logError: one error line; wakeTimer: makes the timer thread call next() soon.
    WgSocketRecovery(std::function<void(const std::string&)> logError,
                     std::function<void()> wakeTimer);

    // --- the receiving thread ---

    // A receive ended on error e (not "closed"). Counted last, once the timer thread is told.
    void receiveFailed(const Error& e);
    // Datagrams arrived: ends the outage, if there was one.
    void received() {
        if (failing_.load(std::memory_order_relaxed)) {
            failing_.store(false);
            outagesEnded_.fetch_add(1);
        }
    }
    // How many receives failed (WgDevice::receiveFailures).
    uint64_t failures() const { return failures_.load(); }

    // --- the timer thread, under the device's state lock ---

    // The socket was opened: it has not failed.
    void opened() { failed_.store(false); }

    // True when next() has anything to do; without the lock.
    bool pending() const { return outage_.has_value() || failed_.load(); }

    enum class Action {
        wait,    // run again at `at` (Duration::max(): nothing to recover)
        reopen,  // re-open the socket now, then call reopened()
        giveUp,  // the socket has failed for giveUpAfter: close the device (logged already)
    };
    struct Step {
        Action action = Action::wait;
        Duration at = Duration::max();
    };
    // What to do at `now`; active: the device is up and not closing (otherwise the outage is
    // forgotten).
    Step next(Duration now, bool active);
    // The re-open that next() asked for at `now` ended with e. Returns when to run again.
    Duration reopened(Duration now, const Error& e);

  private:
    const std::function<void(const std::string&)> logError_;
    const std::function<void()> wakeTimer_;

    // failed_: the receiving thread ended on an error and no socket was opened since. failing_:
    // from the first failure until a datagram arrives, which ends the outage; outagesEnded_ counts
    // the outages that ended. failures_: receives that failed, counted once the timer is told.
    std::atomic<bool> failed_{false};
    std::atomic<bool> failing_{false};
    std::atomic<uint64_t> outagesEnded_{0};
    std::atomic<uint64_t> failures_{0};

    struct Outage {
        uint64_t number;  // outagesEnded_ when it began
        Duration since;
        Duration delay;  // before the next attempt
        Duration retryAt;
        std::optional<Duration> reopenedAt;  // the last attempt opened the socket, then
        std::string openError;               // the last attempt failed to open it, so
    };
    std::optional<Outage> outage_;  // the outage being recovered; the timer thread's alone
};

}  // namespace quellmark
