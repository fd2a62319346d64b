// Registers for shutdown requests through the platform's console-and-commands back-end and waits:
// prints "ready" once registered, then "shutdown requested" when a request fires, stands for a
// teardown for one second and prints "teardown done" (exit 0), or "timeout" when no request
// comes within 60 s (exit 3).
#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/sync.h"
#include "platform/commands.h"
#include "platform/platform.h"
#include "platform/system.h"

int main() {
    using namespace quellmark;
    Platform& p = hostPlatform();
    const Signal& requested = p.commands->registerShutdown();
    p.system->consoleWrite(Stream::out, "ready\n");
    if (!requested.waitFor(std::chrono::seconds(60))) {
        p.system->consoleWrite(Stream::out, "timeout\n");
        return 3;
    }
    p.system->consoleWrite(Stream::out, "shutdown requested\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    p.system->consoleWrite(Stream::out, "teardown done\n");
    return 0;
}
