// The command line and console protocol of the real binary, started as a separate process and
// compared byte for byte.
// test-labels: not-windows (starts the Linux binary with fork/exec; the Windows executable has
// its own command-line tests under tests/wine/)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/console.h"
#include "core/main.h"
#include "tests/support/fake_system.h"
#include "tests/support/process_run.h"

namespace quellmark {
namespace {

using testing::runProcess;
using testing::TempDir;

const std::string kUsage = "usage: quellmark-core run -config <file>\n";
const std::string kFlagUsage =
    "Usage of run:\n  -config string\n    \tpath to the WireGuard configuration file\n";
const std::string kBuild = "[core] quellmark-core build 2026-09-25 site-routing\n";

const char* kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.66.0.2/32\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = 5N1Vkr2ACMGP6Pi4Pg7MM/lYEYZ9vq2CN5LJCe4wsXI=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedApps = curl, firefox\n"
    "AllowedDomains = a.example.com b.example.com c.example.com\n"
    "AllowedCIDRs = 198.51.100.0/24\n";

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The build tree's executable, one directory above this test's own.
        std::filesystem::copy_file(
            std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                "quellmark-core",
            exeDir.path() + "/quellmark-core");
        exeDir.write("my.conf", kConfig);
    }
    testing::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), exeDir.path() + "/quellmark-core");
        // A run that gets past its configuration goes on into a runner. As root, it runs in a
        // network namespace of its own, so it changes nothing on this machine, and SIGTERM ends
        // it after two seconds (a runner waits for a shutdown request).
        if (::geteuid() == 0) {
            args.insert(args.begin(),
                        {"/usr/bin/unshare", "--net", "--", "/usr/bin/timeout", "-s", "TERM", "2"});
        }
        // Started from another directory: relative paths still resolve beside the executable.
        return runProcess(args, otherDir.path(), {{"QUELLMARK_DEBUG", ""}});
    }
    TempDir exeDir, otherDir;
};

TEST_F(CommandLine, UsageErrorsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, kUsage},
        {{"RUN", "-config", "my.conf"}, 2, kUsage},
        {{"start"}, 2, kUsage},
        {{"run"}, 2, "error: -config is required\n"},
        {{"run", "-config="}, 2, "error: -config is required\n"},
        {{"run", "stray", "-config", "my.conf"}, 2, "error: -config is required\n"},
        {{"run", "-config"}, 2, "flag needs an argument: -config\n" + kFlagUsage},
        {{"run", "-verbose"}, 2, "flag provided but not defined: -verbose\n" + kFlagUsage},
        {{"run", "---config", "x"}, 2, "bad flag syntax: ---config\n" + kFlagUsage},
        {{"run", "-h"}, 0, kFlagUsage},
        {{"run", "-help"}, 0, kFlagUsage},
        {{"run", "--help"}, 0, kFlagUsage},
    };
    for (const auto& tc : cases) {
        auto r = run(tc.args);
        std::string what = tc.args.empty() ? "(none)" : tc.args[0];
        for (size_t i = 1; i < tc.args.size(); ++i) what += " " + tc.args[i];
        EXPECT_EQ(r.status, tc.status) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, tc.err) << what;
    }
}

TEST_F(CommandLine, FlagFormsLoadTheConfiguration) {
    const std::string loaded =
        "[core] config loaded: endpoint=203.0.113.7:51820 mode=allowlist apps=2 sites=3 "
        "site-ranges=1\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"run", "-config", "my.conf"},
                                          {"run", "--config", "my.conf"},
                                          {"run", "-config=my.conf", "ignored"},
                                          {"run", "--config=my.conf"}}) {
        auto r = run(args);
        EXPECT_EQ(r.out.substr(0, kBuild.size() + loaded.size()), kBuild + loaded) << args[1];
        // Nothing of any key on any stream.
        for (const char* secret : {"yAnz5TF", "c809f3e5", "5N1Vkr2", "e4dd5592"}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos);
            EXPECT_EQ(r.err.find(secret), std::string::npos);
        }
    }
}

TEST_F(CommandLine, FatalErrors) {
    exeDir.write("noaddr.conf", "[Interface]\nPrivateKey = x\n");
    exeDir.write("badkey.conf",
                 "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk\n"
                 "Address = 10.66.0.2\n[Peer]\nPublicKey = x\nEndpoint = localhost:51820\n");
    auto r = run({"run", "-config", "missing.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBuild);
    EXPECT_EQ(r.err, "[FATAL] cannot read config: open missing.conf: no such file or directory\n");

    r = run({"run", "-config", "noaddr.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBuild);
    EXPECT_EQ(r.err, "[FATAL] config missing Interface Address\n");

    // A host name from the hosts file resolves to its IPv4 address.
    r = run({"run", "-config", "badkey.conf"});
    EXPECT_EQ(r.out.substr(kBuild.size()),
              "[core] config loaded: endpoint=127.0.0.1:51820 mode=all apps=0 sites=0 "
              "site-ranges=0\n")
        << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("[FATAL] ", 0), 0u) << r.err;
}

TEST_F(CommandLine, ConfigLineSaysWhichLeakSwitchIsOn) {
    // A bad peer key ends the run right after the configuration lines.
    const std::string head =
        "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
        "Address = 10.66.0.2\n";
    const std::string peer = "[Peer]\nPublicKey = x\nEndpoint = 127.0.0.1:51820\n";
    const std::string loaded =
        "[core] config loaded: endpoint=127.0.0.1:51820 mode=all apps=0 sites=0 site-ranges=0";
    struct Case {
        const char* lines;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"BlockIPv6 = yes\nKillSwitch = on\n", loaded + " block-ipv6=on kill-switch=on\n"},
        {"KillSwitch = true\n", loaded + " kill-switch=on\n"},
        // An IPv6 interface address: the tunnel carries IPv6, unless the MTU cannot.
        {"Address = fd00:66::2/128, 10.66.0.9\nKillSwitch = on\n",
         loaded + " ipv6=fd00:66::2 kill-switch=on\n"},
        {"Address = fd00:66::2/128\nMTU = 1279\n",
         "[core] warning: MTU: 1279 is below 1280, IPv6 is not carried\n" + loaded + "\n"},
    };
    for (const Case& tc : cases) {
        exeDir.write("switch.conf", head + tc.lines + peer);
        auto r = run({"run", "-config", "switch.conf"});
        EXPECT_EQ(r.out.substr(kBuild.size(), tc.out.size()), tc.out) << tc.lines;
        EXPECT_EQ(r.status, 1) << tc.lines;
    }
    // A switch value that is none ends the run before the configuration is taken.
    exeDir.write("switch.conf", head + "KillSwitch = ture\n" + peer);
    auto r = run({"run", "-config", "switch.conf"});
    EXPECT_EQ(r.out, kBuild);
    EXPECT_EQ(r.err, "[FATAL] config line 4: KillSwitch: expected true or false, got \"ture\"\n");
    EXPECT_EQ(r.status, 1);
}

// The debug switch, decided in-process against the in-memory system.
TEST(DebugSwitch, EnvironmentAndMarkerFile) {
    struct Case {
        std::optional<std::string> env;
        bool marker;
        bool exeKnown;
        bool want;
    } cases[] = {
        {std::nullopt, false, true, false},    {std::string(""), false, true, false},
        {std::string("1"), false, true, true}, {std::string("0"), false, true, true},
        {std::string(""), true, true, true},   {std::nullopt, true, false, false},
    };
    for (const auto& tc : cases) {
        testing::FakeSystem sys;
        if (tc.env) sys.env["QUELLMARK_DEBUG"] = *tc.env;
        if (tc.marker) sys.files["/opt/quellmark/debug.txt"] = "";
        if (!tc.exeKnown) sys.exePath.clear();
        Platform p;
        p.system = &sys;
        char prog[] = "quellmark-core";
        char* argv[] = {prog, nullptr};
        bool prev = debugEnabled;
        EXPECT_EQ(processMain(1, argv, p), 2);
        EXPECT_EQ(debugEnabled, tc.want);
        EXPECT_EQ(sys.cwd, tc.exeKnown ? "/opt/quellmark" : "/");
        EXPECT_EQ(sys.err(), "usage: quellmark-core run -config <file>\n");
        setConsoleSink(nullptr);
        debugEnabled = prev;
    }
}

}  // namespace
}  // namespace quellmark
