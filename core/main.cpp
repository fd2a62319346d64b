#include "core/main.h"

#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/format.h"
#include "config/config.h"
#include "core/modes.h"
#include "platform/leakguard.h"
#include "platform/system.h"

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

enum class flagResult { ok, help, error };

// The "run" flag set: one string flag, -config, parsed the way controlling processes expect of a
// standard flag set: one or two dashes, "=value" or the next argument, stop at the first
// argument that is not a flag, "--" ends the flags.
flagResult parseRunFlags(const std::vector<std::string_view>& args, std::string& config) {
    auto fail = [](const std::string& msg) {
        toStderr(msg + "\n");
        toStderr(kFlagUsage);
        return flagResult::error;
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
                return flagResult::help;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
            value = args[++i];
        }
        config = std::string(value);
    }
    return flagResult::ok;
}

// Console lines go to the platform's console writer.
struct platformSink : ConsoleSink {
    SystemApi* sys = nullptr;
    void write(Stream s, std::string_view line) override { sys->consoleWrite(s, line); }
};

}  // namespace

int processMain(int argc, char** argv, Platform& platform) {
    SystemApi& sys = *platform.system;
    static platformSink sink;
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
        case flagResult::help:
            return 0;
        case flagResult::error:
            return 2;
        case flagResult::ok:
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
    const bool can = !full || platform.leaks != nullptr;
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
    logf("config loaded: endpoint=%s mode=%s apps=%zu sites=%zu site-ranges=%zu%s%s%s",
         c.Endpoint.c_str(), modeName(c.Mode()), apps, c.AllowedDomains.size(),
         c.AllowedCIDRs.size(), c.carriesIPv6() ? (" ipv6=" + c.Address6->str()).c_str() : "",
         c.BlockIPv6 ? " block-ipv6=on" : "", c.KillSwitch ? " kill-switch=on" : "");
    warnUnenforcedSwitches(c, platform);
    // Firewall rules a killed run left behind go before either mode starts.
    if (platform.leaks != nullptr) platform.leaks->removeLeftovers();
    if (c.Mode() == ModeAll) return runFullTunnel(c, platform);
    return runSplitTunnel(c, platform);
}

}  // namespace quellmark
