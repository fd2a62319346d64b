// System commands found through PATH only, DNS servers and cache flush through stand-in
// programs, and shutdown signals on Linux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/commands_linux.h"
#include "platform/linux/routes_linux.h"
#include "platform/posix/command_posix.h"
#include "tests/support/testmain.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;

// Created before the first test, while the process has one thread, as the real entry point
// creates it before its own threads. It blocks the shutdown signals for the whole process, so
// only for a run of this file's tests.
class CommandsEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        if (testing::runsTestsOf(__FILE__)) LinuxCommands::instance();
    }
};
[[maybe_unused]] const auto* const commandsEnv =
    ::testing::AddGlobalTestEnvironment(new CommandsEnv);

LinuxCommands& commands() {
    return LinuxCommands::instance();
}

std::string readAll(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeScript(const fs::path& p, const std::string& body, bool executable = true) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

// A scratch area: a directory on PATH whose stand-ins record their arguments, and a working
// directory holding stand-ins that must never run. PATH and the working directory are restored.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qmlife-cmd-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "wd" / "sub");
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        oldWd_ = fs::current_path();
        fs::current_path(root_ / "wd");
        for (const char* name : {"resolvectl", "resolvconf"}) {
            writeScript(root_ / "wd" / name, ": > " + (root_ / "wd-ran").string());
            writeScript(root_ / "wd" / "sub" / name, ": > " + (root_ / "wd-ran").string());
        }
    }
    void TearDown() override {
        fs::current_path(oldWd_);
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(root_);
    }
    // A stand-in on PATH that appends its name and arguments (and its standard input) to a log.
    void standIn(const std::string& name) {
        writeScript(root_ / "bin" / name, "echo \"" + name + " $*\" >> " + log().string() +
                                              "\nif [ \"$1\" = -a ]; then /bin/cat >> " +
                                              log().string() + "; fi\necho noise\necho noise >&2");
    }
    void setPath(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }
    fs::path bin() const { return root_ / "bin"; }
    fs::path log() const { return root_ / "log"; }
    bool wdRan() const { return fs::exists(root_ / "wd-ran"); }

    fs::path root_;
    std::string oldPath_;
    fs::path oldWd_;
};

TEST_F(Commands, LookPathNeverPicksTheWorkingDirectory) {
    standIn("resolvectl");
    const std::string b = bin().string();
    const std::string wd = (root_ / "wd").string();
    const std::string refused =
        "exec: \"resolvectl\": cannot run executable found in the working directory";
    const struct {
        std::string path;
        std::string want;  // the path found, or the error text
    } cases[] = {
        {b, b + "/resolvectl"},
        {"/nonexistent:" + b, b + "/resolvectl"},
        {b + ":.", b + "/resolvectl"},
        {".:" + b, refused},
        {":" + b, refused},
        {b + "x::" + b, refused},
        {"sub:" + b, refused},
        {wd + ":" + b, refused},
        {"/nonexistent", "exec: \"resolvectl\": executable file not found in $PATH"},
        {"", "exec: \"resolvectl\": executable file not found in $PATH"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE("PATH=" + tc.path);
        setPath(tc.path);
        Result<std::string> got = lookPath("resolvectl");
        EXPECT_EQ(got.ok() ? got.value() : got.error().message(), tc.want);
    }
    setPath(b);
    writeScript(bin() / "resolvconf", "exit 0", false);
    EXPECT_FALSE(lookPath("resolvconf").ok());  // not executable
    EXPECT_FALSE(lookPath("./resolvectl").ok());
    EXPECT_FALSE(lookPath(b + "/resolvectl").ok());
}

TEST_F(Commands, DNSFlushRunsThePathProgramHiddenAndReportsFailures) {
    standIn("resolvectl");
    // Whatever the program prints must not reach this process's standard output or error.
    fs::path captured = root_ / "captured";
    int saved1 = ::dup(1), saved2 = ::dup(2);
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    setPath(bin().string() + ":.");
    Error e = commands().runHidden(commands().dnsFlushCommand());
    ::dup2(saved1, 1);
    ::dup2(saved2, 2);
    ::close(fd);
    ::close(saved1);
    ::close(saved2);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(readAll(log()), "resolvectl flush-caches\n");
    EXPECT_EQ(readAll(captured), "");
    EXPECT_FALSE(wdRan());

    setPath(".:" + bin().string());
    e = commands().runHidden(commands().dnsFlushCommand());
    EXPECT_EQ(e.message(),
              "exec: \"resolvectl\": cannot run executable found in the working directory");
    EXPECT_FALSE(wdRan());

    writeScript(bin() / "resolvectl", "exit 3");
    setPath(bin().string());
    EXPECT_EQ(commands().runHidden(commands().dnsFlushCommand()).message(), "exit status 3");
    writeScript(bin() / "resolvectl", "kill -TERM $$");
    EXPECT_EQ(commands().runHidden(commands().dnsFlushCommand()).message(), "signal: terminated");
}

TEST_F(Commands, SetDNSUsesResolvectlThenResolvconf) {
    LinuxRoutes routes;
    const std::vector<IPAddr> servers = {*parseAddr("1.1.1.1"), *parseAddr("9.9.9.9")};
    standIn("resolvectl");
    standIn("resolvconf");
    setPath(bin().string() + ":.");
    EXPECT_FALSE(routes.setDNS(1, servers));  // interface 1 is the loopback interface
    EXPECT_EQ(readAll(log()), "resolvectl dns lo 1.1.1.1 9.9.9.9\n");

    fs::remove(log());
    fs::remove(bin() / "resolvectl");
    EXPECT_FALSE(routes.setDNS(1, servers));
    forgetDNS("lo");
    EXPECT_EQ(readAll(log()),
              "resolvconf -a lo\nnameserver 1.1.1.1\nnameserver 9.9.9.9\nresolvconf -d lo\n");

    fs::remove(bin() / "resolvconf");
    EXPECT_EQ(routes.setDNS(1, servers).message(),
              "neither resolvectl nor resolvconf found in $PATH");
    EXPECT_FALSE(wdRan());
}

TEST(RunProgram, ChildStartsWithDefaultSignalsAndReportsExecFailure) {
    char tmpl[] = "/tmp/qmlife-sig-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path out = dir / "status";
    // This process blocks the shutdown signals; the child must not inherit that.
    Error e = runProgram(
        "/bin/sh", {"-c", "exec /bin/grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out.string()});
    EXPECT_FALSE(e) << e.message();
    std::istringstream st(readAll(out));
    std::string label, blk, ign;
    st >> label >> blk >> label >> ign;
    const unsigned long long ours = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) |
                                    (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1));
    ASSERT_FALSE(blk.empty());
    ASSERT_FALSE(ign.empty());
    EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & ours, 0u);
    fs::remove_all(dir);
    EXPECT_EQ(runProgram("/nonexistent/prog", {}).message(),
              "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(ShutdownSignals, BeforeRegistrationASignalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                LinuxCommands::instance();
                ::kill(::getpid(), sig);
                std::this_thread::sleep_for(std::chrono::seconds(10));
                std::exit(0);
            },
            ::testing::KilledBySignal(sig), "");
    }
}

TEST(ShutdownSignals, AfterRegistrationEachSignalIsARequest) {
    const Signal& req = commands().registerShutdown();
    EXPECT_EQ(&req, &commands().registerShutdown());
    EXPECT_FALSE(req.fired());
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(req.waitFor(std::chrono::seconds(10)));
    // Further requests change nothing, and the process lives on.
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(req.fired());
}

}  // namespace
}  // namespace quellmark
