// Starting the WireGuard device of a run: the one start sequence of both modes (the device runs
// on the full tunnel's adapter or on the split tunnel's in-memory TUN device).
#pragma once

#include <memory>

#include "base/errors.h"
#include "platform/platform.h"
#include "platform/tun.h"
#include "wireguard/device.h"

namespace quellmark {

struct Config;

// How a run creates its WireGuard device (Platform::wireguard): production uses the built-in
// device over the OS's UDP transport; tests hand in their own.
class wgDeviceFactory {
  public:
    virtual ~wgDeviceFactory() = default;
    // A device on tun, down, whose errors go to the error-only "[wg] " logger.
    virtual std::unique_ptr<WgDevice> newDevice(std::shared_ptr<Tun> tun) = 0;
};

// The built-in device over the OS's UDP transport, timed by the real clock; used when the
// platform names no other.
wgDeviceFactory& builtinWgDevices();

// Creates the device on tun with the error-only "[wg] " logger, applies the configuration's UAPI
// text and brings the device up. On any failure the device is closed before the error returns:
// the UAPI text's own error unchanged, "configure wireguard: %w", "bring up wireguard: %w".
Result<std::shared_ptr<WgDevice>> startWireGuard(const Config& cfg, std::shared_ptr<Tun> tun,
                                                 Platform& platform);

}  // namespace quellmark
