// Windows back-end of the console-and-commands contract.
//
// Shutdown requests are console control events: CTRL_C and CTRL_BREAK (interrupts), CTRL_CLOSE,
// CTRL_LOGOFF and CTRL_SHUTDOWN (termination). Until registerShutdown() the default handler ends
// the process; afterwards the handler fires the request signal. For the termination events it
// then never returns, because returning lets Windows end the process at once: teardown gets as
// long as Windows grants after such an event.
//
// A console process that has loaded user32 gets no CTRL_LOGOFF or CTRL_SHUTDOWN event; the
// session's end reaches it only as WM_QUERYENDSESSION and WM_ENDSESSION sent to its top-level
// windows. So registerShutdown() also starts, on a thread of its own, a hidden top-level window
// whose procedure fires the request on either message, and holds WM_ENDSESSION (after which
// Windows may end the process at any moment) until the process exits or sessionEndHold passes.
//
// System commands are found in the system directory only (GetSystemDirectoryW), by absolute path,
// and started with no window and no standard handles; neither PATH nor the working directory can
// supply them.
#pragma once

#include <atomic>

#include "platform/commands.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

class WindowsCommands : public CommandsApi {
  public:
    const Signal& registerShutdown() override;
    Error runHidden(const SystemCommand& cmd) override;
    SystemCommand dnsFlushCommand() const override;

    // The process's one instance (the console control handler is process-wide).
    static WindowsCommands& instance();

  private:
    WindowsCommands() = default;
    // The console control handler.
    static BOOL WINAPI onControl(DWORD event);
    // The hidden window's thread: creates the window and runs its message loop.
    void sessionWindowLoop();
    // The hidden window's procedure.
    static LRESULT CALLBACK onWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

    std::atomic<bool> registered_{false};
    Signal requested_;
};

// How long WM_ENDSESSION is held for the teardown: the time Windows gives an application to
// answer it before it ends the process anyway.
constexpr DWORD sessionEndHoldMs = 5000;

// The window class of the session-end window.
inline constexpr wchar_t sessionWindowClass[] = L"QuellmarkCoreSessionEnd";

// What the session-end window does with a message; true when it is one of the two. On
// WM_QUERYENDSESSION it fires `requested` and answers TRUE (the session may end). On
// WM_ENDSESSION with wParam TRUE (the session is ending) it fires `requested` and waits until
// `exited` is signalled or holdMs passes, then answers 0; with wParam FALSE (the end was
// cancelled) it answers 0 at once.
bool sessionEndMessage(UINT msg, WPARAM wParam, Signal& requested, HANDLE exited, DWORD holdMs,
                       LRESULT& result);

// The command line that hands args to a program as its argv, quoted by the rules of the C
// runtime's argument parser (backslashes double before a quote; arguments with blanks, tabs or
// quotes, and empty ones, in double quotes).
std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::string>& args);

}  // namespace quellmark
