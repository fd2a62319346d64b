#include "base/errors.h"

#include <cstdarg>

#include "base/format.h"

namespace quellmark {

Error::Error(std::string message, ErrKind kind, int sysCode)
    : d_(std::make_shared<const Data>(Data{std::move(message), kind, sysCode, nullptr})) {}

Error Error::wrap(std::string context, const Error& cause, int sysCode) {
    if (cause) {
        context += ": ";
        context += cause.message();
    }
    Error e;
    e.d_ =
        std::make_shared<const Data>(Data{std::move(context), ErrKind::generic, sysCode, cause.d_});
    return e;
}

Error Error::withCode(int sysCode) const {
    Error e;
    if (d_) e.d_ = std::make_shared<const Data>(Data{d_->message, d_->kind, sysCode, d_});
    return e;
}

const std::string& Error::message() const {
    static const std::string empty;
    return d_ ? d_->message : empty;
}

Error Error::cause() const {
    Error e;
    if (d_) e.d_ = d_->cause;
    return e;
}

bool Error::is(ErrKind k) const {
    for (const Data* p = d_.get(); p != nullptr; p = p->cause.get()) {
        if (p->kind == k) return true;
    }
    return false;
}

Error errorf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return Error(std::move(s));
}

Error wrapf(const Error& cause, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return Error::wrap(std::move(s), cause);
}

}  // namespace quellmark
