// Starting the WireGuard device and watching its handshake: the start sequence both runners (the
// full tunnel and the split tunnel) share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/platform.h"
#include "platform/tun.h"
#include "wireguard/device.h"

namespace quellmark {

struct Config;

// How the runners create WireGuard devices (Platform::wireguard): production uses the built-in
// device over the OS's UDP transport; tests hand in their own.
class WgDeviceFactory {
  public:
    virtual ~WgDeviceFactory() = default;
    // A device on tun, down, whose errors go to the error-only "[wg] " logger.
    virtual std::unique_ptr<WgDevice> newDevice(std::shared_ptr<Tun> tun) = 0;
};

// The built-in device over the OS's UDP transport, timed by the real clock; used when the
// platform names no other.
WgDeviceFactory& builtinWgDevices();

// Creates the device on tun with the error-only "[wg] " logger, applies the configuration's UAPI
// text and brings the device up. On any failure the device is closed before the error returns:
// the UAPI text's own error unchanged, "configure wireguard: %w", "bring up wireguard: %w".
Result<std::shared_ptr<WgDevice>> startWireGuard(const Config& cfg, std::shared_ptr<Tun> tun,
                                                 Platform& platform);

// The peer's last handshake in seconds since 1970 from a UAPI "get" text; 0 when there is none.
int64_t lastHandshakeUnix(std::string_view uapi);

// Polls the device every 2 s (the first poll 2 s after the start) until stopped fires, and calls
// onChange(healthy) on this thread each time the health changes; it starts out unhealthy. Healthy
// means a handshake less than 180 s old by the clock's wall time. A failed read skips the poll.
// Ticks that fall due while a poll or its onChange runs lead to at most one immediate poll.
void monitorHandshake(WgDevice& dev, const Signal& stopped,
                      const std::function<void(bool)>& onChange, Clock& clock);

// How long a handshake counts as fresh, and the poll period.
inline constexpr int64_t handshakeFreshSec = 180;
inline constexpr Duration handshakePoll = 2s;

}  // namespace quellmark
