// The Windows platform record.
#include "base/clock.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/windows/adapter_windows.h"
#include "platform/windows/commands_windows.h"
#include "platform/windows/divert_windows.h"
#include "platform/windows/dll_windows.h"
#include "platform/windows/leakguard_windows.h"
#include "platform/windows/procinfo_windows.h"
#include "platform/windows/routes_windows.h"
#include "platform/windows/routewatch_windows.h"
#include "platform/windows/runstate_windows.h"
#include "platform/windows/system_windows.h"
#include "platform/windows/udp_windows.h"
#include "platform/windows/winapi_windows.h"

namespace quellmark {

Platform& hostPlatform() {
    static Platform p = [] {
        // Before any library loads at run time: the default search is the system directory
        // only, never the working directory or PATH.
        ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
        startWinsock();
        // Console lines are UTF-8 bytes; a console shows them as such, until the process exits
        // (static objects are destroyed at exit, after the teardown).
        static ConsoleOutputCodePage utf8Console(CP_UTF8);
        static WindowsSystem sys;
        static WinDivert divert;
        static WindowsUdpNet udp(realClock());
        static WindowsProcInfo procs;
        static WindowsRoutes routes;
        static WindowsRouteWatch routeWatch;
        static WintunAdapters adapters;
        static WindowsLeakGuard leaks;
        static WindowsRunState state;
        Platform r;
        r.system = &sys;
        r.clock = &realClock();
        r.divert = &divert;
        r.udp = &udp;
        r.procs = &procs;
        r.commands = &WindowsCommands::instance();
        r.routes = &routes;
        r.routeWatch = &routeWatch;
        r.adapter = &adapters;
        r.leaks = &leaks;
        r.state = &state;
        return r;
    }();
    return p;
}

std::vector<std::string> hostArguments(int, char**) {
    // Split here rather than by CommandLineToArgvW: shell32 would load user32, and a console
    // process with user32 no longer gets the logoff and shutdown console events.
    return splitCommandLine(wideToUtf8(::GetCommandLineW()));
}

}  // namespace quellmark
