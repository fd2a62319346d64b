#include "core/modes.h"

#include "base/console.h"
#include "base/format.h"
#include "config/config.h"
#include "core/splitengine.h"
#include "fulltunnel/fulltunnel.h"
#include "session/devicestart.h"
#include "session/runner.h"
#include "split/splittunnel.h"
#include "split/vtun.h"

namespace quellmark {

namespace {

class fullTunnelMode : public tunnelEngine {
  public:
    fullTunnelMode(const Config& cfg, Platform& platform) : cfg_(cfg), platform_(platform) {}

    Result<std::shared_ptr<WgDevice>> start() override {
        Result<fullTunnelStart> started = startFullTunnel(cfg_, platform_);
        if (!started.ok()) return started.error();
        engine_ = std::move(started->engine);
        return started->dev;
    }
    bool ownsDevice() const override { return true; }
    void tunnelUp(bool) override {}
    void endpointMoved(const IPAddr& to) override { engine_->moveEndpoint(to); }
    const char* startedText() const override { return "full-tunnel engine started (all traffic)"; }
    std::string sitesLine() const override {
        return "sites: list ignored in full-tunnel mode (every site already goes through the "
               "tunnel)";
    }
    void stop() override { engine_->Stop(); }

  private:
    const Config& cfg_;
    Platform& platform_;
    std::unique_ptr<fullTunnel> engine_;
};

class splitTunnelMode : public tunnelEngine {
  public:
    splitTunnelMode(const Config& cfg, Platform& platform) : cfg_(cfg), platform_(platform) {}

    Result<std::shared_ptr<WgDevice>> start() override {
        vtun_ = newVirtualTun(cfg_.MTU);
        engine_ = newSplitTunnel(cfg_, vtun_, platform_);
        if (Error e = engine_->Start()) {
            status("DRIVER_BLOCKED");
            return Error::wrap("split tunnel", e);
        }
        // On failure the engine's destructor stops it.
        return startWireGuard(cfg_, vtun_, platform_);
    }
    bool ownsDevice() const override { return false; }
    void tunnelUp(bool up) override { engine_->setTunnelUp(up); }
    // No capture exclusion follows a re-resolved address. The capture filter is fixed when its
    // handle opens (a WinDivert filter cannot change), and swapping the handle for one with a
    // new filter leaves a moment in which a tunnelled program's packets pass uncaptured, onto
    // the direct path. Nor is one needed: packets of the engine's own process go on directly in
    // both list modes, the device's datagrams to the new address among them, as when the peer
    // roams (tests/netns/splitroam_test.sh).
    void endpointMoved(const IPAddr&) override {}
    const char* startedText() const override { return "split-tunnel engine started"; }
    std::string sitesLine() const override {
        return strprintf(
            "sites: %zu domains and %zu IP ranges are routed through the tunnel for every app",
            cfg_.AllowedDomains.size(), cfg_.AllowedCIDRs.size());
    }
    void stop() override { engine_->Stop(); }

  private:
    const Config& cfg_;
    Platform& platform_;
    std::shared_ptr<virtualTun> vtun_;
    std::unique_ptr<splitTunnel> engine_;
};

}  // namespace

Error runFullTunnel(const Config& cfg, Platform& platform) {
    fullTunnelMode mode(cfg, platform);
    return runSession(cfg, platform, mode);
}

Error runSplitTunnel(const Config& cfg, Platform& platform) {
    splitTunnelMode mode(cfg, platform);
    return runSession(cfg, platform, mode);
}

}  // namespace quellmark
