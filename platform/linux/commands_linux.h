// Linux back-end of the console-and-commands contract.
//
// Shutdown requests are SIGINT, SIGTERM and SIGHUP. The back-end is created before any other
// thread exists (hostPlatform() is the first thing the process does): it blocks the three signals
// in the calling thread, so every thread started later inherits the block, and one thread of its
// own takes them with sigwait. Until registerShutdown() it ends the process with the signal's
// default action; afterwards each signal only fires the request signal. No worker thread is ever
// interrupted by these signals.
#pragma once

#include <atomic>

#include "platform/commands.h"

namespace quellmark {

class LinuxCommands : public CommandsApi {
  public:
    const Signal& registerShutdown() override;
    Error runHidden(const SystemCommand& cmd) override;
    SystemCommand dnsFlushCommand() const override;

    // The process's one instance; the first call must come before any other thread starts.
    static LinuxCommands& instance();

  private:
    LinuxCommands();
    void waitLoop();

    std::atomic<bool> registered_{false};
    Signal requested_;
};

}  // namespace quellmark
