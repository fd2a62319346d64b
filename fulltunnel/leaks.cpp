#include "fulltunnel/leaks.h"

#include "base/console.h"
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
    if (platform.leaks == nullptr) return Error();
    // A tunnel that carries IPv6 has nothing to refuse: IPv6 goes through it.
    if (!cfg.BlockIPv6 || cfg.carriesIPv6()) {
        // Only one full tunnel runs at a time: a block now is one a killed run left.
        platform.leaks->unblockIPv6();
        return Error();
    }
    if (Error e = platform.leaks->blockIPv6(tunLUID)) {
        release();
        return Error::wrap("block IPv6", e);
    }
    ipv6Blocked_ = true;
    return Error();
}

void fullTunnelLeaks::networkChanged(uint64_t tunLUID) {
    if (!ipv6Blocked_) return;
    if (Error e = platform_->leaks->blockIPv6(tunLUID)) {
        logf("warning: block IPv6 on the new network: %s", e.message().c_str());
    }
}

void fullTunnelLeaks::release() {
    if (dnsBlocked_) platform_->leaks->unblockDNS();
    if (ipv6Blocked_) platform_->leaks->unblockIPv6();
    dnsBlocked_ = ipv6Blocked_ = false;
}

}  // namespace quellmark
