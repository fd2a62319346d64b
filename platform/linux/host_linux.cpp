// The Linux platform record.
#include <csignal>

#include "base/clock.h"
#include "platform/linux/adapter_linux.h"
#include "platform/linux/commands_linux.h"
#include "platform/linux/divert_linux.h"
#include "platform/linux/leakguard_linux.h"
#include "platform/linux/procinfo_linux.h"
#include "platform/linux/routes_linux.h"
#include "platform/linux/routewatch_linux.h"
#include "platform/linux/runstate_linux.h"
#include "platform/platform.h"
#include "platform/posix/system_posix.h"
#include "platform/posix/udp_posix.h"

namespace quellmark {

Platform& hostPlatform() {
    // First, while this is the only thread: shutdown signals are blocked from here on, in every
    // thread started later.
    static LinuxCommands& commands = LinuxCommands::instance();
    static PosixSystem sys;
    static NetfilterDivert divert;
    static PosixUdpNet udp(realClock());
    static LinuxProcInfo procs;
    static LinuxRoutes routes;
    static LinuxRouteWatch routeWatch;
    static LinuxAdapters adapters;
    static LinuxLeakGuard leaks;
    static LinuxRunState state;
    static Platform p = [] {
        // A closed standard output must never end the process.
        std::signal(SIGPIPE, SIG_IGN);
        Platform r;
        r.system = &sys;
        r.clock = &realClock();
        r.divert = &divert;
        r.udp = &udp;
        r.procs = &procs;
        r.commands = &commands;
        r.routes = &routes;
        r.routeWatch = &routeWatch;
        r.adapter = &adapters;
        r.leaks = &leaks;
        r.state = &state;
        return r;
    }();
    return p;
}

std::vector<std::string> hostArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quellmark
