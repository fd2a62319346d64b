#include "session/monitor.h"

namespace quellmark {

Result<std::optional<int64_t>> handshakeAgeSec(WgDevice& dev, const Clock& clock) {
    Result<std::optional<WgWallTime>> at = dev.lastHandshake();
    if (!at.ok()) return at.error();
    if (!at->has_value()) return std::optional<int64_t>();
    const int64_t stamp = std::chrono::floor<std::chrono::seconds>(**at).time_since_epoch().count();
    return std::optional<int64_t>(clock.wallUnix() - stamp);
}

void monitorHandshake(WgDevice& dev, const Signal& stopped,
                      const std::function<void(bool)>& onChange, Clock& clock) {
    bool up = false;
    const Duration start = clock.now();
    Duration next = start + handshakePoll;
    for (;;) {
        if (clock.sleepUntil(next, &stopped)) return;
        Result<std::optional<int64_t>> age = handshakeAgeSec(dev, clock);
        if (age.ok()) {
            // Whole seconds suffice: an age below 180 s means the current second is less than
            // 180 after the handshake's.
            bool healthy = age->has_value() && **age < handshakeFreshSec;
            if (healthy != up) {
                up = healthy;
                onChange(healthy);
            }
        }
        // Like a ticker with room for one tick: of the ticks that fell due meanwhile, the first
        // leads to an immediate poll and the others are dropped.
        Duration now = clock.now();
        if (now < next + handshakePoll) {
            next += handshakePoll;
        } else {
            next = start + ((now - start) / handshakePoll) * handshakePoll;
        }
    }
}

monitorTask::monitorTask(WgDevice& dev, std::function<void(bool)> onChange, Clock& clock)
    : thread_([this, &dev, onChange = std::move(onChange), &clock] {
          monitorHandshake(dev, stopped_, onChange, clock);
      }) {}

void monitorTask::stop() {
    stopped_.fire();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quellmark
