// Tuning of the WireGuard device beyond what newWgDevice chooses.
#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "wireguard/device.h"

namespace quellmark {

struct WgDeviceOptions {
    // The device counts as under load (handshake messages then need a valid cookie, otherwise
    // they are answered with a cookie reply) while at least this many handshake messages wait,
    // and for underLoadHold after that was last so.
    size_t underLoadQueueLength = 128;
    Duration underLoadHold = std::chrono::seconds(1);
};

// The under-load decision of the device's handshake task. The hold keeps a flood that the cheap
// cookie replies drain below the mark under load, instead of letting every message that finds
// the queue short cost the Diffie-Hellman work of a full handshake.
class WgLoadGauge {
  public:
    WgLoadGauge(size_t mark, Duration hold) : mark_(mark), hold_(hold) {}
    // With `waiting` handshake messages queued at `now`.
    bool underLoad(size_t waiting, Duration now) {
        if (waiting >= mark_) until_ = now + hold_;
        return now < until_;
    }

  private:
    const size_t mark_;
    const Duration hold_;
    Duration until_ = Duration::min();
};

std::unique_ptr<WgDevice> newWgDeviceWithOptions(std::shared_ptr<Tun> tun,
                                                 std::unique_ptr<Bind> bind, WgLogger logger,
                                                 Clock& clock, const WgDeviceOptions& opts);

}  // namespace quellmark
