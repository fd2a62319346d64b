// The two tunnel modes, each run as a session (session/runner.h).
#pragma once

#include "base/errors.h"
#include "platform/platform.h"

namespace quellmark {

struct Config;

// Full-tunnel mode: the engine creates the adapter, starts the device on its TUN device and closes
// it when it stops. A start failure is returned unchanged; an orderly end returns no error.
Error runFullTunnel(const Config& cfg, Platform& platform);

// Split-tunnel mode: the engine (or "DRIVER_BLOCKED" and its error), then the device on the
// engine's in-memory TUN device; the engine hears of each health change, and the session closes
// the device before the engine stops.
Error runSplitTunnel(const Config& cfg, Platform& platform);

}  // namespace quellmark
