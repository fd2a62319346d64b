// The console-and-commands contract: shutdown requests from the console or the system, and
// system commands run hidden.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"

namespace quellmark {

// A system command: a bare program name, looked up where the system keeps its own programs, and
// its arguments.
struct SystemCommand {
    std::string program;
    std::vector<std::string> args;
};

class CommandsApi {
  public:
    virtual ~CommandsApi() = default;

    // Registers for interrupt and termination requests and returns the signal they fire. The
    // registration is never undone: before it such requests end the process at once, after it they
    // only fire the signal (the first one; later ones change nothing). Calling it again returns the
    // same signal.
    virtual const Signal& registerShutdown() = 0;

    // Runs the command with its window hidden and standard input, output and error connected to
    // nothing, and waits for it. The program is found only among the system's own programs (on
    // Linux the absolute directories of PATH, on Windows the system directory); a file of that
    // name in the working directory is never run, and where a search would have picked one there
    // the call fails instead. Errors: not found, cannot start, non-zero exit.
    virtual Error runHidden(const SystemCommand& cmd) = 0;

    // The command that flushes the system's DNS cache.
    virtual SystemCommand dnsFlushCommand() const = 0;
};

}  // namespace quellmark
