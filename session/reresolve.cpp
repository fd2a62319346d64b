#include "session/reresolve.h"

#include <algorithm>
#include <charconv>

#include "base/console.h"
#include "base/format.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/routes.h"
#include "platform/system.h"
#include "session/hostlookup.h"
#include "session/monitor.h"

namespace quellmark {

endpointReresolver::endpointReresolver(const Config& cfg, WgDevice& dev, SystemApi& sys,
                                       Clock& clock, endpointMoved onMove, Duration after,
                                       outsideDNS direct)
    : cfg_(cfg),
      dev_(dev),
      sys_(sys),
      clock_(clock),
      onMove_(std::move(onMove)),
      after_(std::clamp(after, Duration(1s), Duration(reresolveAfter))),
      direct_(direct),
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
    const int64_t afterSec = std::chrono::duration_cast<std::chrono::seconds>(after_).count();
    const Duration maxGap = after_ * (reresolveMaxGap / reresolveAfter);
    const Duration poll = std::min(after_, Duration(reresolvePoll));
    Duration next = clock_.now() + after_;
    Duration gap = after_;
    for (;;) {
        if (clock_.sleepUntil(clock_.now() + poll, &stopped_)) return;
        Result<std::optional<int64_t>> age = handshakeAgeSec(dev_, clock_);
        if (!age.ok()) continue;
        if (age->has_value() && **age < afterSec) {
            // Fresh: the first look-up comes reresolveAfter after this handshake.
            next = clock_.now() + std::chrono::seconds(afterSec - std::max<int64_t>(**age, 0));
            gap = after_;
            continue;
        }
        if (clock_.now() < next) continue;
        lookUp();
        gap = std::min(gap * 2, maxGap);
        next = clock_.now() + gap;
    }
}

Duration reresolveAfterSetting(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 4) return reresolveAfter;
    int seconds = 0;
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, seconds);
    if (ec != std::errc() || ptr != end || seconds < 1) return reresolveAfter;
    return std::min(Duration(std::chrono::seconds(seconds)), Duration(reresolveAfter));
}

Result<IPAddr> endpointReresolver::resolve() {
    const std::string& host = cfg_.EndpointHost;
    std::string directFailure;
    if (direct_.routes != nullptr && direct_.net != nullptr) {
        Result<std::vector<IPAddr>> servers = direct_.routes->nameServers();
        if (servers.ok()) {
            std::erase_if(*servers, [this](const IPAddr& s) {
                return std::any_of(cfg_.DNS.begin(), cfg_.DNS.end(), [&s](const std::string& d) {
                    std::optional<IPAddr> a = parseAddr(d);
                    return a && a->unmap() == s;
                });
            });
            if (!servers->empty()) {
                Result<IPAddr> found = lookUpIPv4(*direct_.net, clock_, *servers, host);
                if (found.ok()) return found;
                directFailure = found.error().message();
            }
        } else {
            directFailure = servers.error().message();
        }
    }
    Result<std::vector<IPAddr>> addrs = sys_.resolveHost(host);
    std::string systemFailure;
    if (addrs.ok()) {
        auto v4 =
            std::find_if(addrs->begin(), addrs->end(), [](const IPAddr& a) { return a.hasV4(); });
        if (v4 != addrs->end()) return v4->unmap();
        systemFailure = "no IPv4 address";
    } else {
        systemFailure = addrs.error().message();
    }
    if (directFailure.empty()) return Error(systemFailure);
    return Error(strprintf("DNS servers outside the tunnel: %s; system resolver: %s",
                           directFailure.c_str(), systemFailure.c_str()));
}

void endpointReresolver::lookUp() {
    const std::string& host = cfg_.EndpointHost;
    Result<IPAddr> found = resolve();
    if (!found.ok()) {
        logf("warning: could not look up endpoint host %s again: %s", host.c_str(),
             found.error().message().c_str());
        return;
    }
    if (*found == current_) return;
    const IPAddr to = *found;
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

std::unique_ptr<endpointReresolver> startReresolver(const Config& cfg, WgDevice& dev,
                                                    Platform& platform, endpointMoved onMove) {
    if (cfg.EndpointHost.empty() || platform.system == nullptr) return nullptr;
    const Duration after = reresolveAfterSetting(platform.system->getEnv(reresolveAfterVariable));
    if (after != reresolveAfter) {
        logf(
            "endpoint host looked up again after %lld s without a handshake (%s)",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(after).count()),
            reresolveAfterVariable);
    }
    return std::make_unique<endpointReresolver>(cfg, dev, *platform.system, *platform.clock,
                                                std::move(onMove), after,
                                                outsideDNS{platform.routes, platform.udp});
}

}  // namespace quellmark
