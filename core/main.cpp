#include "core/main.h"

#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/format.h"
#include "config/config.h"
#include "core/splitengine.h"
#include "fulltunnel/fulltunnel.h"
#include "platform/commands.h"
#include "platform/leakguard.h"
#include "platform/system.h"
#include "split/splittunnel.h"
#include "split/vtun.h"
#include "wireguard/reresolve.h"
#include "wireguard/tunnel.h"

namespace quellmark {

namespace {

constexpr const char* kUsage = "usage: quellmark-core run -config <file>\n";
constexpr const char* kFlagUsage =
    "Usage of run:\n"
    "  -config string\n"
    "    \tpath to the WireGuard configuration file\n";

void toStderr(std::string_view text) {
    consoleWrite(Stream::err, text);
}

std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
#ifdef _WIN32
    size_t back = path.find_last_of('\\');
    if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
#endif
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

enum class FlagResult { ok, help, error };

// The "run" flag set: one string flag, -config, parsed the way controlling processes expect of a
// standard flag set: one or two dashes, "=value" or the next argument, stop at the first
// argument that is not a flag, "--" ends the flags.
FlagResult parseRunFlags(const std::vector<std::string_view>& args, std::string& config) {
    auto fail = [](const std::string& msg) {
        toStderr(msg + "\n");
        toStderr(kFlagUsage);
        return FlagResult::error;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) break;  // "--" ends the flags
        }
        std::string_view name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + std::string(s));
        }
        std::string_view value;
        bool hasValue = false;
        size_t eq = name.find('=');
        if (eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != "config") {
            if (name == "help" || name == "h") {
                toStderr(kFlagUsage);
                return FlagResult::help;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
            value = args[++i];
        }
        config = std::string(value);
    }
    return FlagResult::ok;
}

// Console lines go to the platform's console writer.
struct PlatformSink : ConsoleSink {
    SystemApi* sys = nullptr;
    void write(Stream s, std::string_view line) override { sys->consoleWrite(s, line); }
};

}  // namespace

int processMain(int argc, char** argv, Platform& platform) {
    SystemApi& sys = *platform.system;
    static PlatformSink sink;
    sink.sys = &sys;
    setConsoleSink(&sink);

    // 1. Work from the executable's directory; failures are ignored.
    Result<std::string> exe = sys.executablePath();
    std::string exeDir;
    if (exe.ok()) {
        exeDir = dirOf(*exe);
        (void)sys.changeDir(exeDir);
    }

    // 2. Debug switch, decided once.
    std::optional<std::string> env = sys.getEnv("QUELLMARK_DEBUG");
    if (env && !env->empty()) {
        debugEnabled = true;
    } else {
        debugEnabled = exe.ok() && sys.pathExists(exeDir + "/debug.txt");
    }

    // 3. Sub-command.
    if (argc < 2 || std::string_view(argv[1]) != "run") {
        toStderr(kUsage);
        return 2;
    }

    // 4. Flags.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    std::string configPath;
    switch (parseRunFlags(args, configPath)) {
        case FlagResult::help:
            return 0;
        case FlagResult::error:
            return 2;
        case FlagResult::ok:
            break;
    }

    // 5.
    if (configPath.empty()) {
        toStderr("error: -config is required\n");
        return 2;
    }

    // 6.
    if (Error e = run(configPath, platform)) {
        toStderr(strprintf("[FATAL] %s\n", e.message().c_str()));
        return 1;
    }
    return 0;
}

namespace {

// A leak switch that this build cannot enforce in the configured mode says so at start, so a
// user who asked for it is never left believing it holds.
// (Split mode enforces BlockIPv6 in the engine itself, on every platform with packet diversion.)
void warnUnenforcedSwitches(const Config& c, const Platform& platform) {
    const bool full = c.Mode() == ModeAll;
    const bool can = !full || (platform.leaks != nullptr && platform.leaks->canBlockIPv6());
    if (c.BlockIPv6 && !can)
        logf("warning: BlockIPv6: not enforced in full-tunnel mode by this build");
}

}  // namespace

Error run(const std::string& configPath, Platform& platform) {
    logf("quellmark-core build %s", buildLabel);
    Result<Config> cfg = ParseConfigFile(configPath, *platform.system);
    if (!cfg.ok()) return cfg.error();
    const Config& c = *cfg;
    size_t apps = !c.AllowedApps.empty() ? c.AllowedApps.size() : c.DisallowedApps.size();
    logf("config loaded: endpoint=%s mode=%s apps=%zu sites=%zu site-ranges=%zu%s%s",
         c.Endpoint.c_str(), modeName(c.Mode()), apps, c.AllowedDomains.size(),
         c.AllowedCIDRs.size(), c.BlockIPv6 ? " block-ipv6=on" : "",
         c.KillSwitch ? " kill-switch=on" : "");
    warnUnenforcedSwitches(c, platform);
    // Firewall rules a killed run left behind go before either mode starts.
    if (platform.leaks != nullptr) platform.leaks->removeLeftovers();
    if (c.Mode() == ModeAll) return runFullTunnel(c, platform);
    return runSplitTunnel(c, platform);
}

}  // namespace quellmark

namespace quellmark {

void flushDNS(CommandsApi& commands) {
    if (Error e = commands.runHidden(commands.dnsFlushCommand())) {
        logf("flushdns failed: %s", e.message().c_str());
        return;
    }
    logf("system DNS cache flushed");
}

void reportStatus(bool up, CommandsApi& commands) {
    if (up) {
        status("TUNNEL_UP");
        logf("handshake ok, tunnel healthy");
        flushDNS(commands);
    } else {
        status("TUNNEL_DOWN");
        logf("tunnel unhealthy (no fresh handshake)");
    }
}

void waitForShutdown(WgDevice& dev, CommandsApi& commands) {
    const Signal& requested = commands.registerShutdown();
    Waiter w;
    requested.subscribe(&w);
    dev.stopped().subscribe(&w);
    while (!requested.fired() && !dev.stopped().fired()) w.waitWoken();
    dev.stopped().unsubscribe(&w);
    requested.unsubscribe(&w);
    // Both may have happened; the device stopping counts only when no request came.
    if (requested.fired()) {
        logf("shutdown requested");
    } else {
        logf("wireguard device stopped");
    }
}

namespace {

// The handshake monitor as a task of its own. stop() (or the destructor) ends it and waits for
// it, so no poll reads a device that is being closed.
class monitorTask {
  public:
    monitorTask(WgDevice& dev, std::function<void(bool)> onChange, Clock& clock)
        : thread_([this, &dev, onChange = std::move(onChange), &clock] {
              monitorHandshake(dev, stopped_, onChange, clock);
          }) {}
    ~monitorTask() { stop(); }
    void stop() {
        stopped_.fire();
        if (thread_.joinable()) thread_.join();
    }

  private:
    Signal stopped_;
    std::jthread thread_;
};

// The endpoint re-resolver of a run, when the configuration names the endpoint by a host name.
// Its wait is the one place the test knob is read; a shortened wait is said on the console.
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

}  // namespace

Error runFullTunnel(const Config& cfg, Platform& platform) {
    Result<fullTunnelStart> started = startFullTunnel(cfg, platform);
    if (!started.ok()) return started.error();
    fullTunnel& engine = *started->engine;
    std::shared_ptr<WgDevice> dev = started->dev;
    CommandsApi& commands = *platform.commands;

    monitorTask monitor(
        *dev, [&commands](bool up) { reportStatus(up, commands); }, *platform.clock);
    std::unique_ptr<endpointReresolver> reresolve =
        startReresolver(cfg, *dev, platform,
                        [&engine](const IPAddr&, const IPAddr& to) { engine.moveEndpoint(to); });
    status("TUNNEL_DOWN");
    logf("full-tunnel engine started (all traffic), waiting for handshake with %s",
         cfg.EndpointIP.value_or(IPAddr()).str().c_str());
    if (cfg.hasSites()) {
        logf(
            "sites: list ignored in full-tunnel mode (every site already goes through the "
            "tunnel)");
    }
    waitForShutdown(*dev, commands);

    monitor.stop();
    if (reresolve) reresolve->stop();
    engine.Stop();
    return Error();
}

Error runSplitTunnel(const Config& cfg, Platform& platform) {
    std::shared_ptr<virtualTun> vtun = newVirtualTun(cfg.MTU);
    std::unique_ptr<splitTunnel> engine = newSplitTunnel(cfg, vtun, platform);
    if (Error e = engine->Start()) {
        status("DRIVER_BLOCKED");
        return Error::wrap("split tunnel", e);
    }

    // On failure the engine's destructor stops it.
    Result<std::shared_ptr<WgDevice>> started = startWireGuard(cfg, vtun, platform);
    if (!started.ok()) return started.error();
    std::shared_ptr<WgDevice> dev = *started;
    CommandsApi& commands = *platform.commands;
    splitTunnel& eng = *engine;

    monitorTask monitor(
        *dev,
        [&commands, &eng](bool up) {
            reportStatus(up, commands);
            eng.setTunnelUp(up);
        },
        *platform.clock);
    // No capture exclusion follows a re-resolved address. The capture filter is fixed when its
    // handle opens (a WinDivert filter cannot change), and swapping the handle for one with a
    // new filter leaves a moment in which a tunnelled program's packets pass uncaptured, onto
    // the direct path. Nor is one needed: packets of the engine's own process go on directly in
    // both list modes, the device's datagrams to the new address among them, as when the peer
    // roams (tests/netns/splitroam_test.sh).
    std::unique_ptr<endpointReresolver> reresolve = startReresolver(cfg, *dev, platform, nullptr);
    status("TUNNEL_DOWN");
    logf("split-tunnel engine started, waiting for handshake with %s",
         cfg.EndpointIP.value_or(IPAddr()).str().c_str());
    if (engine->siteRouterOrNull() != nullptr) {
        logf("sites: %zu domains and %zu IP ranges are routed through the tunnel for every app",
             cfg.AllowedDomains.size(), cfg.AllowedCIDRs.size());
    }
    waitForShutdown(*dev, commands);

    monitor.stop();
    if (reresolve) reresolve->stop();
    dev->close();
    engine->Stop();
    return Error();
}

}  // namespace quellmark
