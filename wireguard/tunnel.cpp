#include "wireguard/tunnel.h"

#include <charconv>

#include "base/owner.h"
#include "base/text.h"
#include "config/config.h"
#include "wireguard/bind.h"

namespace quellmark {

namespace {

class builtinDevices : public WgDeviceFactory {
  public:
    std::unique_ptr<WgDevice> newDevice(std::shared_ptr<Tun> tun) override {
        return newWgDevice(std::move(tun), newDefaultBind(), newWgErrorLogger(), realClock());
    }
};

}  // namespace

WgDeviceFactory& builtinWgDevices() {
    static builtinDevices d;
    return d;
}

Result<std::shared_ptr<WgDevice>> startWireGuard(const Config& cfg, std::shared_ptr<Tun> tun,
                                                 Platform& platform) {
    WgDeviceFactory& devices =
        platform.wireguard != nullptr ? *platform.wireguard : builtinWgDevices();
    std::shared_ptr<WgDevice> dev = devices.newDevice(std::move(tun));
    ScopeGuard closeOnFailure([&] { dev->close(); });
    Result<std::string> text = cfg.uapiConfig();
    if (!text.ok()) return text.error();
    if (Error e = dev->ipcSet(*text)) return Error::wrap("configure wireguard", e);
    if (Error e = dev->up()) return Error::wrap("bring up wireguard", e);
    closeOnFailure.dismiss();
    return dev;
}

int64_t lastHandshakeUnix(std::string_view uapi) {
    constexpr std::string_view key = "last_handshake_time_sec=";
    while (!uapi.empty()) {
        size_t nl = uapi.find('\n');
        std::string_view line = trimSpace(uapi.substr(0, nl));
        uapi = nl == std::string_view::npos ? std::string_view() : uapi.substr(nl + 1);
        if (line.substr(0, key.size()) != key) continue;
        std::string_view v = trimSpace(line.substr(key.size()));
        if (!v.empty() && v[0] == '+') v.remove_prefix(1);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
        return n;
    }
    return 0;
}

void monitorHandshake(WgDevice& dev, const Signal& stopped,
                      const std::function<void(bool)>& onChange, Clock& clock) {
    bool up = false;
    const Duration start = clock.now();
    Duration next = start + handshakePoll;
    for (;;) {
        if (clock.sleepUntil(next, &stopped)) return;
        Result<std::string> text = dev.ipcGet();
        if (text.ok()) {
            int64_t hs = lastHandshakeUnix(*text);
            // Whole seconds suffice: a handshake stamp has no fraction, so an age below 180 s
            // means the current second is less than 180 after it. Never overflows for hs > 0.
            bool healthy = hs > 0 && clock.wallUnix() - hs < handshakeFreshSec;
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

}  // namespace quellmark
