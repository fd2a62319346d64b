// Error values and results.
//
// An Error is either empty (no error) or carries a message, an optional kind, an optional system
// code and, when it was made by wrapping, the error it wraps. Wrapping with a context prints as
// "context: cause" and keeps the cause reachable, so callers can still ask what went wrong
// underneath; attaching a code (withCode, or wrap with a code) keeps the cause the same way.
//
// One truthiness rule: ok() means "no error" on both Error and Result. An Error also tests true
// when it is an error (`if (Error e = f()) return e;`, like std::error_code); a Result has no bool
// conversion, so `if (r)` cannot mean the opposite of `if (e)`.
//
// Both types are [[nodiscard]]: an error is handled, returned, or dropped on purpose with
// `(void)` and a comment that says why dropping it is right.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#if defined(__MINGW32__)
#define QM_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define QM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace quellmark {

// Kinds that callers test for; everything else is `generic`.
enum class ErrKind {
    generic,
    closed,           // operation on an already closed file or handle ("file already closed")
    alreadyExists,    // a route or object that is being added exists already
    timeout,          // a deadline passed
    tooManySegments,  // TUN read that must be retried with more buffers
    notFound,
    permission,
};

class [[nodiscard]] Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrKind kind = ErrKind::generic, int sysCode = 0);

    // "context: <cause's text>", the cause kept reachable through cause(), with the system code
    // sysCode of its own (0: none). An empty cause gives just the context.
    static Error wrap(std::string context, const Error& cause, int sysCode = 0);
    // The same text and kind with the system code sysCode; this error becomes its cause, so the
    // code it had (an OS code under a protocol code, say) stays reachable. Empty stays empty.
    Error withCode(int sysCode) const;

    bool ok() const { return d_ == nullptr; }
    explicit operator bool() const { return d_ != nullptr; }  // is an error
    const std::string& message() const;
    ErrKind kind() const { return d_ ? d_->kind : ErrKind::generic; }
    int sysCode() const { return d_ ? d_->sysCode : 0; }
    // The wrapped error, or an empty error.
    Error cause() const;
    // True when this error or any error it wraps has the kind.
    bool is(ErrKind k) const;

  private:
    struct Data {
        std::string message;
        ErrKind kind;
        int sysCode;
        std::shared_ptr<const Data> cause;
    };
    std::shared_ptr<const Data> d_;
};

// printf-style constructors. wrapf formats the context, then appends ": " and the cause's text.
Error errorf(const char* fmt, ...) QM_PRINTF(1, 2);
Error wrapf(const Error& cause, const char* fmt, ...) QM_PRINTF(2, 3);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // The error; empty when ok().
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace quellmark
