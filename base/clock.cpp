#include "base/clock.h"

#include <algorithm>

namespace quellmark {

namespace {

class RealClock : public Clock {
  public:
    Duration now() const override { return systemNow(); }
    Duration coarseNow() const override { return systemCoarseNow(); }
    int64_t wallNanos() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    bool sleepUntil(Duration deadline, const Signal* stop) override {
        for (;;) {
            Duration left = deadline - now();
            if (left <= Duration::zero()) return stop != nullptr && stop->fired();
            if (stop == nullptr) {
                Signal never;
                never.waitFor(left);
            } else if (stop->waitFor(left)) {
                return true;
            }
        }
    }
};

}  // namespace

Clock& realClock() {
    static RealClock c;
    return c;
}

ManualClock::ManualClock() : mono_(1000s), wall_(1767225600LL * 1000000000LL) {}

Duration ManualClock::now() const {
    std::lock_guard<std::mutex> lk(mu_);
    return mono_;
}

int64_t ManualClock::wallNanos() const {
    std::lock_guard<std::mutex> lk(mu_);
    return wall_;
}

bool ManualClock::sleepUntil(Duration deadline, const Signal* stop) {
    Waiter w;
    if (stop != nullptr) stop->subscribe(&w);
    {
        std::lock_guard<std::mutex> lk(mu_);
        sleepers_.push_back({deadline, &w, stop});
    }
    sleepersChanged_.notify_all();
    bool stopped = false;
    for (;;) {
        if (stop != nullptr && stop->fired()) {
            stopped = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (mono_ >= deadline) break;
        }
        w.waitWoken();
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        sleepers_.erase(std::remove_if(sleepers_.begin(), sleepers_.end(),
                                       [&](const Sleeper& s) { return s.waiter == &w; }),
                        sleepers_.end());
    }
    sleepersChanged_.notify_all();
    if (stop != nullptr) stop->unsubscribe(&w);
    return stopped;
}

void ManualClock::advance(Duration d) {
    std::vector<Waiter*> due;
    {
        std::lock_guard<std::mutex> lk(mu_);
        mono_ += d;
        wall_ += d.count();
        for (const Sleeper& s : sleepers_) {
            if (s.deadline <= mono_) due.push_back(s.waiter);
        }
        // Wake while holding the lock: a sleeper unregisters under it before its Waiter dies.
        for (Waiter* w : due) w->wake();
    }
}

void ManualClock::setWallNanos(int64_t ns) {
    std::lock_guard<std::mutex> lk(mu_);
    wall_ = ns;
}

size_t ManualClock::sleepers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sleepers_.size();
}

bool ManualClock::waitForSleepers(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return sleepersChanged_.wait_for(lk, limit, [&] { return sleepers_.size() >= n; });
}

bool ManualClock::waitForSleeperUntil(Duration deadline, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return sleepersChanged_.wait_for(lk, limit, [&] {
        return std::any_of(sleepers_.begin(), sleepers_.end(),
                           [&](const Sleeper& s) { return s.deadline == deadline; });
    });
}

bool ManualClock::waitUntilSettled(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return sleepersChanged_.wait_for(lk, limit, [&] {
        return sleepers_.size() >= n &&
               std::none_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
                   return s.deadline <= mono_ || (s.stop != nullptr && s.stop->fired());
               });
    });
}

}  // namespace quellmark
