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
// windows. So registerShutdown() also starts, on a thread of its own, a hidden top-level window.
// It answers the query at once and does nothing else: another program's veto or the user's
// Cancel may still end the shutdown, and the user then stays logged on with the tunnel up. Only
// WM_ENDSESSION with wParam TRUE (the session really ends) fires the request; the window then
// names its reason to block the shutdown (ShutdownBlockReasonCreate, shown in the list of
// programs that hold it) and holds the message (after its return Windows may end the process at
// any moment) until the process exits or sessionEndHoldMs passes.
//
// The same window hears the resume from sleep (WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC) and
// passes it to the network watchers (systemResumed()).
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

// How long WM_ENDSESSION is held for the teardown: under the 5 s after which Windows lists the
// programs that block the shutdown.
constexpr DWORD sessionEndHoldMs = 4000;

// The window class of the session-end window.
inline constexpr wchar_t sessionWindowClass[] = L"QuellmarkCoreSessionEnd";

// What the session-end window acts with: its handle, the request to fire, the event signalled at
// exit, the longest hold, the block-reason functions of user32 (null where the system lacks
// them) and what to call on resume.
struct SessionWindow {
    HWND wnd;
    Signal* requested;
    HANDLE exited;
    DWORD holdMs;
    decltype(&::ShutdownBlockReasonCreate) blockReasonCreate;
    decltype(&::ShutdownBlockReasonDestroy) blockReasonDestroy;
    void (*resumed)();
};

// The reason the window gives while it holds the session's end.
inline constexpr wchar_t sessionEndReason[] = L"Closing the VPN tunnel";

// What the session window does with a message; true when it is one it handles. On
// WM_QUERYENDSESSION it answers TRUE (the session may end) and nothing more. On WM_ENDSESSION with
// wParam TRUE (the session is ending) it sets its block reason, fires `requested`, waits until
// `exited` is signalled or holdMs passes, removes the reason and answers 0; with wParam FALSE
// (the end was cancelled) it answers 0 at once. On WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC
// it calls `resumed` and answers TRUE.
bool sessionEndMessage(UINT msg, WPARAM wParam, const SessionWindow& w, LRESULT& result);

// The command line that hands args to a program as its argv, quoted by the rules of the C
// runtime's argument parser (backslashes double before a quote; arguments with blanks, tabs or
// quotes, and empty ones, in double quotes).
std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::string>& args);

}  // namespace quellmark
