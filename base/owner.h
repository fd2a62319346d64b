// Owners of OS resources: one move-only type that closes what it holds when it goes, so no exit
// path releases a descriptor or handle by hand, and a scope guard for clean-up that has no owner
// type of its own (a driver's session, a route, a handle of a contract).
//
//   Owned<Traits>  holds one value of Traits::Value; Traits says which value is empty
//                  (Traits::invalid), which values are live (Traits::valid) and how one is
//                  released (Traits::close). The OS back-ends name theirs: UniqueFd
//                  (platform/posix/fd_posix.h), OwnedHandle and OwnedSocket
//                  (platform/windows/winapi_windows.h).
//   ScopeGuard     runs its function when it goes out of scope, unless dismissed; guards declared
//                  one after another run in reverse order, as owners are destroyed.
#pragma once

#include <utility>

namespace quellmark {

template <typename Traits>
class Owned {
  public:
    using Value = typename Traits::Value;

    Owned() = default;
    explicit Owned(Value v) : v_(v) {}
    Owned(Owned&& o) noexcept : v_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Value get() const { return v_; }
    bool valid() const { return Traits::valid(v_); }
    // Gives the value up without closing it.
    Value release() { return std::exchange(v_, Traits::invalid); }
    // Closes the value held (when live) and holds v instead.
    void reset(Value v = Traits::invalid) {
        Value old = std::exchange(v_, v);
        if (Traits::valid(old)) Traits::close(old);
    }

  private:
    Value v_ = Traits::invalid;
};

template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (armed_) f_();
    }
    // The clean-up is no longer wanted: what it would release has found its owner.
    void dismiss() { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

}  // namespace quellmark
