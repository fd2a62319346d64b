// Helpers shared by the Windows back-ends: text conversion at the API boundary (the engine speaks
// UTF-8, Win32 speaks UTF-16), system error texts, and owned kernel handles and sockets.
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
#include "base/owner.h"

namespace quellmark {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD.
std::wstring utf8ToWide(std::string_view s);
std::string wideToUtf8(std::wstring_view s);

// The system's message for an error code, without its line break; "error <code>" when the
// system has none.
std::string winErrorText(DWORD code);
// "<context>: <system message>", with the code as the error's system code.
Error winError(const std::string& context, DWORD code, ErrKind kind = ErrKind::generic);

// Starts Winsock 2.2 for the process, once; every user of sockets or name resolution calls it
// first, so a back-end works without the rest of the platform (in tests, too).
void startWinsock();

// A kernel object handle closed on destruction (null and INVALID_HANDLE_VALUE hold nothing).
struct HandleTraits {
    using Value = HANDLE;
    static constexpr HANDLE invalid = nullptr;
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { ::CloseHandle(h); }
};
using OwnedHandle = Owned<HandleTraits>;

// A Winsock socket closed on destruction.
struct SocketTraits {
    using Value = SOCKET;
    static constexpr SOCKET invalid = INVALID_SOCKET;
    static bool valid(SOCKET s) { return s != INVALID_SOCKET; }
    static void close(SOCKET s) { ::closesocket(s); }
};
using OwnedSocket = Owned<SocketTraits>;

// The console's output code page switched to `cp` for as long as this lives, and the one found
// put back when it goes: the console may be the shell's, which outlives the process. Nothing
// changes without a console or when the code page is already `cp`.
class ConsoleOutputCodePage {
  public:
    explicit ConsoleOutputCodePage(UINT cp) {
        const UINT found = ::GetConsoleOutputCP();
        if (found != 0 && found != cp && ::SetConsoleOutputCP(cp)) saved_ = found;
    }
    ~ConsoleOutputCodePage() {
        if (saved_ != 0) ::SetConsoleOutputCP(saved_);
    }
    ConsoleOutputCodePage(const ConsoleOutputCodePage&) = delete;
    ConsoleOutputCodePage& operator=(const ConsoleOutputCodePage&) = delete;

  private:
    UINT saved_ = 0;
};

}  // namespace quellmark
