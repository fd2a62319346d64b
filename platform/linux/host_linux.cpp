// The Linux platform record.
#include <csignal>

#include "base/clock.h"
#include "platform/linux/divert_linux.h"
#include "platform/linux/procinfo_linux.h"
#include "platform/platform.h"
#include "platform/posix/system_posix.h"
#include "platform/posix/udp_posix.h"

namespace quellmark {

Platform& hostPlatform() {
    static PosixSystem sys;
    static NetfilterDivert divert;
    static PosixUdpNet udp(realClock());
    static LinuxProcInfo procs;
    static Platform p = [] {
        // A closed standard output must never end the process.
        std::signal(SIGPIPE, SIG_IGN);
        Platform r;
        r.system = &sys;
        r.clock = &realClock();
        r.divert = &divert;
        r.udp = &udp;
        r.procs = &procs;
        return r;
    }();
    return p;
}

}  // namespace quellmark
