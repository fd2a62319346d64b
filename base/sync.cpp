#include "base/sync.h"

#include <algorithm>

namespace quellmark {

void Waiter::wake() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

void Waiter::waitWoken() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
}

bool Signal::fire() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (fired_) return false;
        fired_ = true;
        // Wake under the lock: a waiter unsubscribes under it before it is destroyed.
        for (Waiter* w : waiters_) w->wake();
    }
    cv_.notify_all();
    return true;
}

bool Signal::fired() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fired_;
}

void Signal::wait() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
}

bool Signal::waitFor(std::chrono::nanoseconds d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
}

void Signal::subscribe(Waiter* w) const {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(w);
    if (fired_) w->wake();
}

void Signal::unsubscribe(Waiter* w) const {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

}  // namespace quellmark
