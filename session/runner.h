// The session of a run: the same sequence in either mode, from the engine's start to its stop.
//
//   1. start the engine and the WireGuard device on the engine's TUN device (startWireGuard);
//      a failure ends the run with the engine's error
//   2. the handshake monitor (status lines, DNS flush, then the engine told of each change) and,
//      for an endpoint named by host name, the endpoint re-resolver
//   3. "TUNNEL_DOWN", the engine's line and, with sites configured, its sites line; then the
//      wait for a shutdown request or for the device to stop by itself
//   4. teardown: the monitor and the re-resolver are stopped and joined (a report or look-up under
//      way finishes first), the device is closed unless the engine owns it, the engine stops
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "platform/platform.h"
#include "wireguard/device.h"

namespace quellmark {

struct Config;
class CommandsApi;

// One tunnel mode as the session drives it. Every call but start comes after a start that
// succeeded.
class tunnelEngine {
  public:
    virtual ~tunnelEngine() = default;
    // Starts the engine and the running WireGuard device on its TUN device. On failure nothing
    // started is left running once the engine is destroyed.
    virtual Result<std::shared_ptr<WgDevice>> start() = 0;
    // True when stop() closes the device (it runs on the engine's own adapter); otherwise the
    // session closes the device before stop().
    virtual bool ownsDevice() const = 0;
    // The tunnel's health changed; on the monitor's thread, after the status lines.
    virtual void tunnelUp(bool up) = 0;
    // The endpoint's host name now resolves to to, the device sends there and a handshake there
    // has succeeded; on the re-resolver's thread.
    virtual void endpointMoved(const IPAddr& to) = 0;
    // The start of the line after "TUNNEL_DOWN": "<this>, waiting for handshake with <endpoint>".
    virtual const char* startedText() const = 0;
    // The line on the configured sites, printed after it when there are some.
    virtual std::string sitesLine() const = 0;
    virtual void stop() = 0;
};

// The whole session of engine. A start failure is returned unchanged; an orderly end (a request,
// or the device stopping by itself) returns no error.
Error runSession(const Config& cfg, Platform& platform, tunnelEngine& engine);

// Registers for shutdown requests and returns when one arrives or the device has stopped.
void waitForShutdown(WgDevice& dev, CommandsApi& commands);

}  // namespace quellmark
