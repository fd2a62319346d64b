#include "session/devicestart.h"

#include "base/owner.h"
#include "config/config.h"
#include "wireguard/bind.h"

namespace quellmark {

namespace {

class builtinDevices : public wgDeviceFactory {
  public:
    std::unique_ptr<WgDevice> newDevice(std::shared_ptr<Tun> tun) override {
        return newWgDevice(std::move(tun), newDefaultBind(), newWgErrorLogger(), realClock());
    }
};

}  // namespace

wgDeviceFactory& builtinWgDevices() {
    static builtinDevices d;
    return d;
}

Result<std::shared_ptr<WgDevice>> startWireGuard(const Config& cfg, std::shared_ptr<Tun> tun,
                                                 Platform& platform) {
    wgDeviceFactory& devices =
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

}  // namespace quellmark
