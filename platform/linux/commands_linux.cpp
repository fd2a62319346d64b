#include "platform/linux/commands_linux.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/posix/command_posix.h"

namespace quellmark {

namespace {

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

LinuxCommands::LinuxCommands() {
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this] { waitLoop(); }).detach();
}

LinuxCommands& LinuxCommands::instance() {
    // Never destroyed: the waiting thread uses it until the process ends.
    static LinuxCommands* c = new LinuxCommands();
    return *c;
}

void LinuxCommands::waitLoop() {
    sigset_t set = shutdownSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (!registered_.load(std::memory_order_acquire)) {
            // Not registered yet: the request ends the process as the signal would by itself.
            struct sigaction sa = {};
            sa.sa_handler = SIG_DFL;
            sigaction(sig, &sa, nullptr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }
        requested_.fire();
    }
}

const Signal& LinuxCommands::registerShutdown() {
    registered_.store(true, std::memory_order_release);
    return requested_;
}

Error LinuxCommands::runHidden(const SystemCommand& cmd) {
    return runCommand(cmd.program, cmd.args);
}

SystemCommand LinuxCommands::dnsFlushCommand() const {
    return {"resolvectl", {"flush-caches"}};
}

}  // namespace quellmark
