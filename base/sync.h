// Concurrency building blocks: the engine's tasks are std::jthread; everything they share or wait
// on is one of these few types.
//
//   Signal       one-shot broadcast without a value ("stopped", "closed"); firing is idempotent
//   BoundedQueue fixed-capacity FIFO whose push never waits; pop waits; close() ends every waiter.
//                A ring allocated once: pushing and popping never allocate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace quellmark {

// Something a Signal or a clock can wake. Used by ManualClock to wait on a deadline and a signal
// at the same time.
class Waiter {
  public:
    void wake();
    // Waits until wake() was called since the last reset, then clears the flag.
    void waitWoken();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;  // guarded by mu_
};

class Signal {
  public:
    // Raises the signal; returns true for the call that raised it.
    bool fire();
    bool fired() const;
    void wait() const;
    // Waits at most d of real time; returns true when the signal has fired.
    bool waitFor(std::chrono::nanoseconds d) const;

    // While subscribed, w is woken when the signal fires (at once if it already has).
    void subscribe(Waiter* w) const;
    void unsubscribe(Waiter* w) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;                    // guarded by mu_
    mutable std::vector<Waiter*> waiters_;  // guarded by mu_
};

template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(size_t capacity) : ring_(capacity) {}

    // Appends without waiting; false when the queue is full or closed.
    bool tryPush(T v) {
        if (!tryPushQuietly(std::move(v))) return false;
        cv_.notify_one();
        return true;
    }
    // The same without waking a waiting pop: a producer that appends a batch wakes the consumer
    // once, with notify(), after the last.
    bool tryPushQuietly(T v) {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || count_ == ring_.size()) return false;
        ring_[(head_ + count_) % ring_.size()] = std::move(v);
        count_++;
        return true;
    }
    void notify() { cv_.notify_one(); }

    // Waits for an item; empty once the queue is closed (items still queued then are dropped).
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return closed_ || count_ != 0; });
        if (closed_) return std::nullopt;
        return takeFront();
    }

    std::optional<T> tryPop() {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || count_ == 0) return std::nullopt;
        return takeFront();
    }

    void close() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard<std::mutex> lk(mu_);
        return closed_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lk(mu_);
        return count_;
    }
    size_t capacity() const { return ring_.size(); }

  private:
    // Under mu_, with count_ > 0.
    T takeFront() {
        T v = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        count_--;
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> ring_;  // guarded by mu_; items at head_ .. head_ + count_ (wrapping)
    size_t head_ = 0;      // guarded by mu_
    size_t count_ = 0;     // guarded by mu_
    bool closed_ = false;  // guarded by mu_
};

}  // namespace quellmark
