/*
 * Keeps the device's endpoint in step with its host name while handshakes are stale. The
 * constructor's thread polls the handshake age and, once none is fresh past the wait, calls
 * lookUp, which resolves the name, screens the answer with endpointRefusal and points the device
 * at it. confirmMove later passes that address to onMove, only after a handshake newer than the
 * move. After construction, current_, confirmed_ and movedAt_ change only on that thread.
 */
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
      current_(cfg.EndpointIP.value_or(IPAddr())),
      confirmed_(current_) {
    // An address literal is never looked up.
    if (cfg_.EndpointHost.empty()) return;
    // Started in the body, after every member is set; without a host the thread stays unjoinable,
    // so running() is false.
    thread_ = std::jthread([this] { loop(); });
}

void endpointReresolver::stop() {
    // Firing first wakes the loop's sleep; a second call, as from the destructor, finds nothing
    // joinable.
    stopped_.fire();
    if (thread_.joinable()) thread_.join();
}

void endpointReresolver::loop() {
    // With the default 120 s the longest gap is 120 × 8 = 960 s and the poll 5 s; with a 10 s wait
    // the gap caps at 80 s; with 3 s the poll is 3 s too.
    const int64_t afterSec = std::chrono::duration_cast<std::chrono::seconds>(after_).count();
    const Duration maxGap = after_ * (reresolveMaxGap / reresolveAfter);
    const Duration poll = std::min(after_, Duration(reresolvePoll));
    Duration next = clock_.now() + after_;
    Duration gap = after_;
    for (;;) {
        if (clock_.sleepUntil(clock_.now() + poll, &stopped_)) return;
        // Checked each poll before the age is read, so a move is confirmed even while handshakes
        // are fresh.
        if (current_ != confirmed_) confirmMove();
        Result<std::optional<int64_t>> age = handshakeAgeSec(dev_, clock_);
        if (!age.ok()) continue;
        // Example: a handshake 30 s old with a 120 s wait puts next 90 s ahead; a negative age
        // counts as 0, giving the full wait.
        if (age->has_value() && **age < afterSec) {
            // Fresh: the first look-up comes reresolveAfter after this handshake.
            next = clock_.now() + std::chrono::seconds(afterSec - std::max<int64_t>(**age, 0));
            gap = after_;
            continue;
        }
        if (clock_.now() < next) continue;
        lookUp();
        // With 120 s the gaps after the first look-up run 240, 480, 960, 960 s until a fresh
        // handshake resets gap.
        gap = std::min(gap * 2, maxGap);
        next = clock_.now() + gap;
    }
}

namespace {

bool isTunnelDNS(const Config& cfg, const IPAddr& a) {
    return std::any_of(cfg.DNS.begin(), cfg.DNS.end(), [&a](const std::string& d) {
        std::optional<IPAddr> s = parseAddr(d);
        return s && s->plain() == a;
    });
}

// A refusal of an IPv6 answer for an endpoint that is IPv6 (a tunnel that carries IPv6).
const char* endpointRefusal6(const Config& cfg, const IPAddr& a) {
    if (isTunnelDNS(cfg, a)) return "is one of the tunnel's DNS servers";
    if (cfg.Address6 && *cfg.Address6 == a) return "is the tunnel's own address";
    if (std::find(cfg.DisallowedIPs.begin(), cfg.DisallowedIPs.end(), a) !=
        cfg.DisallowedIPs.end()) {
        return "is one of the DisallowedIPs addresses";
    }
    // ::1 is loopback, a first byte of 0xff multicast, all zeros unspecified.
    const std::array<uint8_t, 16> none{};
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    if (a == IPAddr::v6(loop)) return "is a loopback address";
    if (a.data()[0] == 0xff) return "is a multicast address";
    if (a == IPAddr::v6(none)) return "is the unspecified address";
    return nullptr;
}

}  // namespace

const char* endpointRefusal(const Config& cfg, const IPAddr& a) {
    // The endpoint keeps its family: the full tunnel's way to it is one of that family.
    if (cfg.EndpointIP && !cfg.EndpointIP->hasV4()) {
        if (a.hasV4() || !a.is6()) return "is not an IPv6 address";
        return endpointRefusal6(cfg, a);
    }
    const IPAddr v4 = a.unmap();
    if (!v4.is4()) return "is not an IPv4 address";
    if (isTunnelDNS(cfg, v4)) return "is one of the tunnel's DNS servers";
    if (cfg.Address && cfg.Address->unmap() == v4) return "is the tunnel's own address";
    if (std::any_of(cfg.DisallowedIPs.begin(), cfg.DisallowedIPs.end(),
                    [&v4](const IPAddr& d) { return d.unmap() == v4; })) {
        return "is one of the DisallowedIPs addresses";
    }
    const uint32_t n = v4.u32();
    if (n >> 24 == 127) return "is a loopback address";
    if (n >> 28 == 0xe) return "is a multicast address";
    if (n >> 24 == 0) return "is the unspecified address";
    if (n == 0xffffffff) return "is the broadcast address";
    return nullptr;
}

Duration reresolveAfterSetting(const std::optional<std::string>& value) {
    // Four characters at most keeps the parse within int; "30" gives 30 s, "500" is cut to 120 s,
    // and "0", "-5", "12a" or " 30" leave 120 s.
    if (!value || value->empty() || value->size() > 4) return reresolveAfter;
    int seconds = 0;
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, seconds);
    if (ec != std::errc() || ptr != end || seconds < 1) return reresolveAfter;
    return std::min(Duration(std::chrono::seconds(seconds)), Duration(reresolveAfter));
}

Result<IPAddr> endpointReresolver::resolve() {
    const std::string& host = cfg_.EndpointHost;
    if (!current_.hasV4()) {
        // An IPv6 endpoint (the name had no IPv4 address at start): the system resolver's first
        // IPv6 answer; the servers outside the tunnel are asked for IPv4 addresses only.
        Result<std::vector<IPAddr>> addrs = sys_.resolveHost(host);
        if (!addrs.ok()) return addrs.error();
        auto v6 = std::find_if(addrs->begin(), addrs->end(),
                               [](const IPAddr& a) { return a.is6() && !a.hasV4(); });
        if (v6 == addrs->end()) return Error("no IPv6 address");
        return *v6;
    }
    std::string directFailure;
    // Both contracts are needed; with neither, or no server left once the tunnel's own are
    // removed, directFailure stays empty.
    if (direct_.routes != nullptr && direct_.net != nullptr) {
        Result<std::vector<IPAddr>> servers = direct_.routes->nameServers();
        if (servers.ok()) {
            std::erase_if(*servers, [this](const IPAddr& s) { return isTunnelDNS(cfg_, s); });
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
    // Only the system's reason when the direct path was not tried or had no server; otherwise both
    // reasons in one message.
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
    // An unchanged answer neither rewrites the device nor restarts handshakes.
    if (*found == current_) return;
    const IPAddr to = *found;
    if (const char* why = endpointRefusal(cfg_, to)) {
        logf("warning: endpoint host %s resolved to %s, which %s, ignored", host.c_str(),
             to.str().c_str(), why);
        return;
    }
    Result<std::string> key = keyBase64ToHex(cfg_.PublicKey);
    if (!key.ok()) return;  // the start checked the key already
    // WireGuard's userspace configuration text; update_only=true changes only an existing peer,
    // which the hex form of the public key names.
    std::string text = "public_key=" + *key + "\nupdate_only=true\nendpoint=" + to.str() + ":" +
                       std::to_string(cfg_.EndpointPort) + "\n";
    // Taken before the device is told: a handshake stamped later is one with the new address.
    const WgWallTime at{std::chrono::nanoseconds(clock_.wallNanos())};
    // On failure current_ and movedAt_ stay as they were, so the next due look-up sees the same
    // change and tries again.
    if (Error e = dev_.ipcSet(text)) {
        logf("warning: could not point the device at %s: %s", to.str().c_str(),
             e.message().c_str());
        return;
    }
    const IPAddr from = current_;
    current_ = to;
    movedAt_ = at;
    logf("endpoint %s now resolves to %s (was %s)", host.c_str(), to.str().c_str(),
         from.str().c_str());
    // The handshake needs no route of the engine's (full mode's device socket is bound to the
    // physical interface; split mode never tunnels the engine's own datagrams): the engine hears
    // of the move once a handshake shows the peer is there.
    dev_.initiateHandshakes();
}

void endpointReresolver::confirmMove() {
    Result<std::optional<WgWallTime>> last = dev_.lastHandshake();
    // A read error, no handshake yet, or one not strictly after the move leaves confirmed_
    // unchanged until a later poll.
    if (!last.ok() || !last->has_value() || **last <= movedAt_) return;
    const IPAddr from = confirmed_;
    // Set before onMove runs, so each move is reported once, from the previously confirmed
    // address.
    confirmed_ = current_;
    if (onMove_) onMove_(from, confirmed_);
}

std::unique_ptr<endpointReresolver> startReresolver(const Config& cfg, WgDevice& dev,
                                                    Platform& platform, endpointMoved onMove) {
    if (cfg.EndpointHost.empty() || platform.system == nullptr) return nullptr;
    const Duration after = reresolveAfterSetting(platform.system->getEnv(reresolveAfterVariable));
    // Logged only when the knob changed the wait.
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
