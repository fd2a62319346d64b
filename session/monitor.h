// Watching the WireGuard device's handshake: the health of the tunnel as a run reports it, and
// the handshake age the endpoint re-resolver reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "wireguard/device.h"

namespace quellmark {

// How long a handshake counts as fresh, and the poll period.
inline constexpr int64_t handshakeFreshSec = 180;
inline constexpr Duration handshakePoll = 2s;

// Whole seconds from the device's last handshake to the clock's wall time, both taken in whole
// seconds since 1970 (a handshake stamp ahead of the clock gives a negative age); none before the
// first handshake. The device's error when it cannot tell.
Result<std::optional<int64_t>> handshakeAgeSec(WgDevice& dev, const Clock& clock);

// Polls the device every 2 s (the first poll 2 s after the start) until stopped fires, and calls
// onChange(healthy) on this thread each time the health changes; it starts out unhealthy. Healthy
// means a handshake less than 180 s old by the clock's wall time. A failed read skips the poll.
// Ticks that fall due while a poll or its onChange runs lead to at most one immediate poll.
void monitorHandshake(WgDevice& dev, const Signal& stopped,
                      const std::function<void(bool)>& onChange, Clock& clock);

// monitorHandshake as a task of its own. stop() (or the destructor) ends it and waits for it, so
// no poll reads a device that is being closed; a report under way finishes first.
class monitorTask {
  public:
    monitorTask(WgDevice& dev, std::function<void(bool)> onChange, Clock& clock);
    ~monitorTask() { stop(); }
    monitorTask(const monitorTask&) = delete;
    monitorTask& operator=(const monitorTask&) = delete;
    void stop();

  private:
    Signal stopped_;
    std::jthread thread_;
};

}  // namespace quellmark
