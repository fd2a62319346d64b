#include "fulltunnel/roaming.h"
#include "config/config.h"
#include "fulltunnel/fulltunnel.h"

namespace quellmark {

Error fullTunnelRoamer::start() {
    // IPv6 changes matter when the bypass routes may be IPv6 ones, and to the kill switch, which
    // lets the IPv6 local network through.
    const bool ipv6 = ft_.cfg->carriesIPv6() || ft_.cfg->KillSwitch;
    Result<std::unique_ptr<RouteWatch>> w = watchApi_.watch([this] { changes_.report(); }, ipv6);
    if (!w.ok()) return w.error();
    watch_ = std::move(*w);
    thread_ = std::jthread([this] { loop(); });
    return Error();
}

void fullTunnelRoamer::stop() {
    // No report arrives once the subscription has ended.
    watch_.reset();
    stopped_.fire();
    changes_.close();
    if (thread_.joinable()) thread_.join();
}

void fullTunnelRoamer::loop() {
    while (changes_.waitSettled(clock_, stopped_, roamQuiet, roamMaxDelay)) {
        (void)ft_.followNetwork();
        rounds_++;
    }
}

}  // namespace quellmark
