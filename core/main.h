// Entry point, command line and the run of one configuration in the mode it names.
#pragma once

#include <string>

#include "base/errors.h"
#include "platform/platform.h"

namespace quellmark {

// The build label of the build line.
inline constexpr const char* buildLabel = "2026-09-25 site-routing";

// The whole process: working directory, debug switch, command line, run. Returns the exit status.
int processMain(int argc, char** argv, Platform& platform);

// Loads the configuration, prints the build and configuration lines and runs its mode
// (core/modes.h).
Error run(const std::string& configPath, Platform& platform);

}  // namespace quellmark
