#include "wireguard/reresolve.h"

#include <algorithm>

#include "base/console.h"
#include "config/config.h"
#include "platform/system.h"
#include "wireguard/tunnel.h"

namespace quellmark {

endpointReresolver::endpointReresolver(const Config& cfg, WgDevice& dev, SystemApi& sys,
                                       Clock& clock, endpointMoved onMove)
    : cfg_(cfg),
      dev_(dev),
      sys_(sys),
      clock_(clock),
      onMove_(std::move(onMove)),
      current_(cfg.EndpointIP.value_or(IPAddr())) {
    // An address literal is never looked up.
    if (cfg_.EndpointHost.empty()) return;
    thread_ = std::jthread([this] { loop(); });
}

void endpointReresolver::stop() {
    stopped_.fire();
    if (thread_.joinable()) thread_.join();
}

void endpointReresolver::loop() {
    const int64_t afterSec =
        std::chrono::duration_cast<std::chrono::seconds>(reresolveAfter).count();
    Duration next = clock_.now() + reresolveAfter;
    Duration gap = reresolveAfter;
    for (;;) {
        if (clock_.sleepUntil(clock_.now() + reresolvePoll, &stopped_)) return;
        Result<std::string> state = dev_.ipcGet();
        if (!state.ok()) continue;
        const int64_t hs = lastHandshakeUnix(*state);
        const int64_t age = hs > 0 ? clock_.wallUnix() - hs : -1;
        if (hs > 0 && age < afterSec) {
            // Fresh: the first look-up comes reresolveAfter after this handshake.
            next = clock_.now() + std::chrono::seconds(afterSec - std::max<int64_t>(age, 0));
            gap = reresolveAfter;
            continue;
        }
        if (clock_.now() < next) continue;
        lookUp();
        gap = std::min(gap * 2, reresolveMaxGap);
        next = clock_.now() + gap;
    }
}

void endpointReresolver::lookUp() {
    const std::string& host = cfg_.EndpointHost;
    Result<std::vector<IPAddr>> addrs = sys_.resolveHost(host);
    if (!addrs.ok()) {
        logf("warning: could not look up endpoint host %s again: %s", host.c_str(),
             addrs.error().message().c_str());
        return;
    }
    auto v4 = std::find_if(addrs->begin(), addrs->end(), [](const IPAddr& a) { return a.hasV4(); });
    if (v4 == addrs->end() || v4->unmap() == current_) return;
    const IPAddr to = v4->unmap();
    Result<std::string> key = keyBase64ToHex(cfg_.PublicKey);
    if (!key.ok()) return;  // the start checked the key already
    std::string text = "public_key=" + *key + "\nupdate_only=true\nendpoint=" + to.str() + ":" +
                       std::to_string(cfg_.EndpointPort) + "\n";
    if (Error e = dev_.ipcSet(text)) {
        logf("warning: could not point the device at %s: %s", to.str().c_str(),
             e.message().c_str());
        return;
    }
    const IPAddr from = current_;
    current_ = to;
    logf("endpoint %s now resolves to %s (was %s)", host.c_str(), to.str().c_str(),
         from.str().c_str());
    if (onMove_) onMove_(from, to);
    dev_.initiateHandshakes();
}

}  // namespace quellmark
