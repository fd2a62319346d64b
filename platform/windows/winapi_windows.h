// Helpers shared by the Windows back-ends: text conversion at the API boundary (the engine speaks
// UTF-8, Win32 speaks UTF-16), system error texts, and owned kernel handles.
#pragma once

// Winsock before anything that includes <windows.h>, and before <iphlpapi.h>.
#include <winsock2.h>
// (the order matters)
#include <ws2tcpip.h>
// (the order matters)
#include <windows.h>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace quellmark {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD.
std::wstring utf8ToWide(std::string_view s);
std::string wideToUtf8(std::wstring_view s);

// The system's message for an error code, without its line break; "error <code>" when the
// system has none.
std::string winErrorText(DWORD code);
// "<context>: <system message>", with the code as the error's system code.
Error winError(const std::string& context, DWORD code, ErrKind kind = ErrKind::generic);

// A kernel object handle closed on destruction.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace quellmark
