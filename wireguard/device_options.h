// Tuning of the WireGuard device beyond what newWgDevice chooses.
#pragma once

#include <cstddef>
#include <memory>

#include "wireguard/device.h"

namespace quellmark {

struct WgDeviceOptions {
    // The device counts as under load (handshake messages then need a valid cookie, otherwise
    // they are answered with a cookie reply) while at least this many handshake messages wait.
    size_t underLoadQueueLength = 128;
};

std::unique_ptr<WgDevice> newWgDeviceWithOptions(std::shared_ptr<Tun> tun,
                                                 std::unique_ptr<Bind> bind, WgLogger logger,
                                                 Clock& clock, const WgDeviceOptions& opts);

}  // namespace quellmark
