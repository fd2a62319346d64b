// The Windows platform record.
#include "base/clock.h"
#include "platform/platform.h"
#include "platform/windows/adapter_windows.h"
#include "platform/windows/commands_windows.h"
#include "platform/windows/divert_windows.h"
#include "platform/windows/dll_windows.h"
#include "platform/windows/procinfo_windows.h"
#include "platform/windows/routes_windows.h"
#include "platform/windows/routewatch_windows.h"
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
        // Console lines are UTF-8 bytes; a console shows them as such.
        ::SetConsoleOutputCP(CP_UTF8);
        static WindowsSystem sys;
        static WinDivert divert;
        static WindowsUdpNet udp(realClock());
        static WindowsProcInfo procs;
        static WindowsRoutes routes;
        static WindowsRouteWatch routeWatch;
        static WintunAdapters adapters;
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
        return r;
    }();
    return p;
}

std::vector<std::string> hostArguments(int argc, char** argv) {
    using CommandLineToArgvFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    static const auto split = systemProc<CommandLineToArgvFn>(L"shell32.dll", "CommandLineToArgvW");
    int n = 0;
    LPWSTR* wargv = split != nullptr ? split(::GetCommandLineW(), &n) : nullptr;
    if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(wideToUtf8(wargv[i]));
    ::LocalFree(wargv);
    return out;
}

}  // namespace quellmark
