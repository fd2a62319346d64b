// The Linux platform record.
#include <csignal>

#include "base/clock.h"
#include "platform/platform.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

Platform& hostPlatform() {
    static PosixSystem sys;
    static Platform p = [] {
        // A closed standard output must never end the process.
        std::signal(SIGPIPE, SIG_IGN);
        Platform r;
        r.system = &sys;
        r.clock = &realClock();
        return r;
    }();
    return p;
}

}  // namespace quellmark
