// The calls in progress on an OS resource (a descriptor, a socket, a driver session), counted so
// that closing it releases the resource only when no call uses it: a released number can be
// reused by the next open at once, under a call that still holds it. Calls that begin while it
// closes, or after, are refused.
//
// The owner writes the resource's fields before opened() and in close()'s release, while no
// call is inside; calls that entered read them without a lock. A gate can be opened again after
// a close (a transport that moves to another port).
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quellmark {

class CallGate {
  public:
    // One call inside the gate; it leaves when the pass goes. Empty when the gate refused.
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (gate_ != nullptr) gate_->leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

      private:
        friend class CallGate;
        explicit Pass(CallGate* g) : gate_(g) {}
        CallGate* gate_ = nullptr;
    };

    // The resource is set up: calls may enter.
    void opened() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
    }
    // A call enters; the pass is empty when the gate is closed or closing.
    [[nodiscard]] Pass enter() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!open_ || closing_) return Pass();
        users_++;
        return Pass(this);
    }
    // Whether a close has begun (a call that failed asks, to report the close instead).
    bool closing() {
        std::lock_guard<std::mutex> lk(mu_);
        return closing_;
    }
    // The first close runs wake() (which wakes blocked calls), waits until no call is inside and
    // runs release(); any other waits until that is done. Nothing happens when already closed.
    // Both run under the gate's lock: they must not enter the gate.
    template <typename Wake, typename Release>
    void close(Wake wake, Release release) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!open_ || closing_) {
            idle_.wait(lk, [&] { return !open_; });
            return;
        }
        closing_ = true;
        wake();
        idle_.wait(lk, [&] { return users_ == 0; });
        release();
        open_ = false;
        closing_ = false;
        idle_.notify_all();
    }

  private:
    void leave() {
        std::lock_guard<std::mutex> lk(mu_);
        if (--users_ == 0) idle_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable idle_;
    bool open_ = false;     // guarded by mu_
    bool closing_ = false;  // guarded by mu_
    int users_ = 0;         // guarded by mu_
};

}  // namespace quellmark
