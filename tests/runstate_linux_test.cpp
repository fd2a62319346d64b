// The Linux run-state back-end on a directory of its own, and liveness of real processes.
#include "platform/linux/runstate_linux.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace quellmark {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LinuxRunState, RecordsAreWrittenWholeListedAndRemoved) {
    const fs::path base = fs::temp_directory_path() / ("qm-runstate-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path dir = base / "net-1";
    fs::create_directories(base);
    LinuxRunState state(dir.string());

    Result<std::vector<std::string>> none = state.listRecords();
    ASSERT_TRUE(none.ok()) << none.error().message();  // no directory yet: nothing to list
    EXPECT_TRUE(none->empty());
    Result<std::string> missing = state.readRecord("fulltunnel-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrKind::notFound));

    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "first"));
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "second, longer"));
    ASSERT_FALSE(state.writeRecord("fulltunnel-2", "other"));
    // A temporary file a killed writer left and a stranger's file are no records.
    std::FILE* f = std::fopen((dir / "fulltunnel-3.run.tmp").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    f = std::fopen((dir / "notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    EXPECT_EQ(sorted(*state.listRecords()),
              (std::vector<std::string>{"fulltunnel-1", "fulltunnel-2"}));
    EXPECT_EQ(*state.readRecord("fulltunnel-1"), "second, longer");
    EXPECT_FALSE(fs::exists(dir / "fulltunnel-1.run.tmp"));

    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));
    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));  // already gone: no error
    EXPECT_EQ(*state.listRecords(), std::vector<std::string>{"fulltunnel-2"});
    fs::remove_all(base);
}

TEST(LinuxRunState, TheDefaultDirectoryBelongsToTheNetworkNamespace) {
    LinuxRunState state;
    struct stat st;
    ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
    EXPECT_EQ(state.dir(), "/run/quellmark/net-" + std::to_string(st.st_ino));
}

TEST(LinuxRunState, ProcessLiveness) {
    LinuxRunState state;
    EXPECT_EQ(state.selfPid(), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(state.processAlive(state.selfPid()));
    EXPECT_FALSE(state.processAlive(0));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Ended but not yet reaped: a zombie changes nothing any more.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(state.processAlive(static_cast<uint32_t>(child)));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(state.processAlive(static_cast<uint32_t>(child)));
}

}  // namespace
}  // namespace quellmark
