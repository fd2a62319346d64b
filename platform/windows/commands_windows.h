// Windows back-end of the console-and-commands contract.
//
// Shutdown requests are console control events: CTRL_C and CTRL_BREAK (interrupts), CTRL_CLOSE,
// CTRL_LOGOFF and CTRL_SHUTDOWN (termination). Until registerShutdown() the default handler ends
// the process; afterwards the handler fires the request signal. For the termination events it
// then never returns, because returning lets Windows end the process at once: teardown gets as
// long as Windows grants after such an event.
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

    std::atomic<bool> registered_{false};
    Signal requested_;
};

// The command line that hands args to a program as its argv, quoted by the rules of the C
// runtime's argument parser (backslashes double before a quote; arguments with blanks, tabs or
// quotes, and empty ones, in double quotes).
std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::string>& args);

}  // namespace quellmark
