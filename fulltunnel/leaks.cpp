#include "fulltunnel/leaks.h"

#include "config/config.h"
#include "platform/leakguard.h"

namespace quellmark {

Error fullTunnelLeaks::guard(const Config& cfg, Platform& platform, uint64_t tunLUID) {
    platform_ = &platform;
    if (cfg.KillSwitch) {
        if (platform.leaks == nullptr) {
            return Error::wrap("kill switch", errorf("no firewall binding on this platform"));
        }
        Error e = platform.leaks->blockDNS(tunLUID, cfg.EndpointIP.value_or(IPAddr()),
                                           static_cast<uint16_t>(cfg.EndpointPort));
        if (e) return Error::wrap("kill switch", e);
        dnsBlocked_ = true;
    }
    return Error();
}

void fullTunnelLeaks::release() {
    if (dnsBlocked_) platform_->leaks->unblockDNS();
    dnsBlocked_ = false;
}

}  // namespace quellmark
