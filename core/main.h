// Entry point, command line and the run of one configuration.
#pragma once

#include <string>

#include "base/errors.h"
#include "platform/platform.h"

namespace quellmark {

struct Config;
class CommandsApi;
class WgDevice;

// The build label of the build line.
inline constexpr const char* buildLabel = "2026-09-25 site-routing";

// The whole process: working directory, debug switch, command line, run. Returns the exit status.
int processMain(int argc, char** argv, Platform& platform);

// Loads the configuration, prints the build and configuration lines and runs the mode's runner.
Error run(const std::string& configPath, Platform& platform);

// Full-tunnel mode from start to end: engine, handshake monitor, status lines, wait, teardown.
// A start failure is returned unchanged; an orderly end returns no error.
Error runFullTunnel(const Config& cfg, Platform& platform);

// Split-tunnel mode from start to end: in-memory TUN device, engine (or "DRIVER_BLOCKED"),
// WireGuard device, handshake monitor telling the engine of each health change, wait, teardown.
Error runSplitTunnel(const Config& cfg, Platform& platform);

// The status and log lines of a health change; on the way up, the DNS-cache flush.
void reportStatus(bool up, CommandsApi& commands);
// Flushes the system DNS cache; a failure is logged.
void flushDNS(CommandsApi& commands);
// Registers for shutdown requests and returns when one arrives or the device has stopped.
void waitForShutdown(WgDevice& dev, CommandsApi& commands);

}  // namespace quellmark
