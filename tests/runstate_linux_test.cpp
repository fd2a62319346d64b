// The Linux run-state back-end on a directory of its own, and liveness of real processes.
#include "platform/linux/runstate_linux.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace quellmark {
namespace {

namespace fs = std::filesystem;

// Returns a sorted copy, so comparisons do not depend on the order in which the directory happens
// to list its entries.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LinuxRunState, RecordsAreWrittenWholeListedAndRemoved) {
    // Naming the base after the process id keeps test processes running side by side apart, and
    // remove_all clears anything a run with the same id left behind.
    const fs::path base = fs::temp_directory_path() / ("qm-runstate-" + std::to_string(getpid()));
    fs::remove_all(base);
    const fs::path dir = base / "net-1";
    // Only the base is created; net-1 stays absent, so the first calls must treat a missing
    // directory as empty and writeRecord must create it.
    fs::create_directories(base);
    LinuxRunState state(dir.string());

    Result<std::vector<std::string>> none = state.listRecords();
    ASSERT_TRUE(none.ok()) << none.error().message();  // no directory yet: nothing to list
    EXPECT_TRUE(none->empty());
    // A record that was never written reports notFound, not a generic failure.
    Result<std::string> missing = state.readRecord("fulltunnel-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrKind::notFound));

    // writeRecord returns an Error that is false on success.
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "first"));
    // The second, longer text for the same name must replace the first entirely, as the read below
    // shows.
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "second, longer"));
    ASSERT_FALSE(state.writeRecord("fulltunnel-2", "other"));
    // A temporary file a killed writer left and a stranger's file are no records.
    std::FILE* f = std::fopen((dir / "fulltunnel-3.run.tmp").c_str(), "w");
    // This fopen works only because writeRecord has already created dir.
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    f = std::fopen((dir / "notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // Only names whose file is a finished record are listed: the leftover .run.tmp and the
    // unrelated notes.txt are left out.
    EXPECT_EQ(sorted(*state.listRecords()),
              (std::vector<std::string>{"fulltunnel-1", "fulltunnel-2"}));
    EXPECT_EQ(*state.readRecord("fulltunnel-1"), "second, longer");
    // After a successful write, no file is left under the temporary name.
    EXPECT_FALSE(fs::exists(dir / "fulltunnel-1.run.tmp"));

    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));
    // Removing a record that is already gone still returns no error.
    EXPECT_FALSE(state.removeRecord("fulltunnel-1"));  // already gone: no error
    EXPECT_EQ(*state.listRecords(), std::vector<std::string>{"fulltunnel-2"});
    fs::remove_all(base);
}

// The default directory is named after the inode of this process's network namespace; an inode of
// N gives "/run/quellmark/net-N". Nothing is created on disk.
TEST(LinuxRunState, TheDefaultDirectoryBelongsToTheNetworkNamespace) {
    LinuxRunState state;
    struct stat st;
    ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
    EXPECT_EQ(state.dir(), "/run/quellmark/net-" + std::to_string(st.st_ino));
}

// A scratch directory for one test, removed again.
struct ScratchDir {
    // This is the same per-process path the first test uses; the destructor removes it even when
    // an assertion ends the test early.
    fs::path base = fs::temp_directory_path() / ("qm-runstate-" + std::to_string(getpid()));
    ScratchDir() {
        fs::remove_all(base);
        fs::create_directories(base);
    }
    ~ScratchDir() { fs::remove_all(base); }
    // An ASSERT here returns only from write, not from the calling test, but it still marks the
    // test as failed.
    void write(const fs::path& p, const std::string& text) const {
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string read(const fs::path& p) const {
        std::string out;
        std::FILE* f = std::fopen(p.c_str(), "r");
        // A file that cannot be opened yields a marker text, so the comparison that follows fails
        // visibly instead of matching an empty string.
        if (f == nullptr) return "(none)";
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

// The engine deletes what records name, so a directory or record another user could have
// written, or one reached through a symbolic link, is refused.
TEST(LinuxRunState, DirectoriesAndRecordsOthersCouldPlantAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&, const fs::path& dir)> plant;
        // The three flags say whether listRecords, readRecord and writeRecord are expected to
        // succeed once plant has run.
        bool list, read, write;  // which calls still work
    };
    const std::vector<Case> cases = {
        {"our own directory", [](const ScratchDir&, const fs::path&) {}, true, true, true},
        {"writable by everyone",
         [](const ScratchDir&, const fs::path& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); },
         false, false, false},
        {"writable by its group",
         [](const ScratchDir&, const fs::path& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0775), 0); },
         false, false, false},
        {"owned by another user",
         [](const ScratchDir&, const fs::path& dir) {
             // Giving a file to another user needs privilege such as running as root; otherwise
             // the ASSERT fails the case.
             ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
         },
         false, false, false},
        {"a link to a directory",
         [](const ScratchDir& s, const fs::path& dir) {
             // The real directory moves away and a link takes its name, so its records are still
             // reachable, but only through the link.
             fs::rename(dir, s.base / "elsewhere");
             fs::create_directory_symlink(s.base / "elsewhere", dir);
         },
         false, false, false},
        {"a record that is a link",
         [](const ScratchDir& s, const fs::path& dir) {
             // The planted text looks like a record, so refusing it must rest on the link itself,
             // not on its contents.
             s.write(s.base / "planted", "quellmark-routes 1\npid 1\n");
             fs::remove(dir / "fulltunnel-1.run");
             fs::create_symlink(s.base / "planted", dir / "fulltunnel-1.run");
         },
         true, false, true},
        {"a record of another user",
         [](const ScratchDir&, const fs::path& dir) {
             // A bad record leaves listing and writing other names working; only reading that
             // record is refused.
             ASSERT_EQ(::chown((dir / "fulltunnel-1.run").c_str(), 4321, 4321), 0);
         },
         true, false, true},
        {"a record others may write",
         [](const ScratchDir&, const fs::path& dir) {
             ASSERT_EQ(::chmod((dir / "fulltunnel-1.run").c_str(), 0666), 0);
         },
         true, false, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a freshly recreated directory, so the chmod, chown or link of one case
        // never carries into the next.
        ScratchDir s;
        const fs::path dir = s.base / "net-1";
        LinuxRunState state(dir.string());
        // The record is written with the engine's own permissions before plant alters the
        // directory or the record.
        ASSERT_FALSE(state.writeRecord("fulltunnel-1", "mine"));
        tc.plant(s, dir);

        Result<std::vector<std::string>> names = state.listRecords();
        EXPECT_EQ(names.ok(), tc.list);
        if (!names.ok()) {
            EXPECT_TRUE(names.error().is(ErrKind::permission)) << names.error().message();
        }
        Result<std::string> text = state.readRecord("fulltunnel-1");
        EXPECT_EQ(text.ok(), tc.read);
        if (!text.ok()) {
            EXPECT_TRUE(text.error().is(ErrKind::permission)) << text.error().message();
        }
        Error e = state.writeRecord("fulltunnel-2", "other");
        // An Error is true when set, so !e means the write succeeded.
        EXPECT_EQ(!e, tc.write) << e.message();
        if (e) {
            EXPECT_TRUE(e.is(ErrKind::permission)) << e.message();
        }
    }
}

// A temporary file planted where the record is written (a link to a file the engine must not
// overwrite) is neither followed nor written through.
TEST(LinuxRunState, APlantedTemporaryFileIsNotWrittenThrough) {
    ScratchDir s;
    const fs::path dir = s.base / "net-1";
    LinuxRunState state(dir.string());
    ASSERT_FALSE(state.writeRecord("fulltunnel-1", "first"));
    s.write(s.base / "victim", "precious");
    // The link sits under the exact temporary name the writer uses for fulltunnel-1.
    fs::create_symlink(s.base / "victim", dir / "fulltunnel-1.run.tmp");

    Error e = state.writeRecord("fulltunnel-1", "second");
    ASSERT_FALSE(e) << e.message();
    // The victim's text is unchanged, so the writer did not open the temporary file through the
    // link.
    EXPECT_EQ(s.read(s.base / "victim"), "precious");
    EXPECT_EQ(*state.readRecord("fulltunnel-1"), "second");
    EXPECT_FALSE(fs::is_symlink(dir / "fulltunnel-1.run.tmp"));
    // What the engine creates, only it may change.
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The engine creates the directory with owner-only access, 0700, and the record file with
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "fulltunnel-1.run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinuxRunState, ProcessLiveness) {
    LinuxRunState state;
    EXPECT_EQ(state.selfPid(), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(state.processAlive(state.selfPid()));
    // Process id 0 never counts as alive.
    EXPECT_FALSE(state.processAlive(0));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (child == 0) _exit(0);
    // Ended but not yet reaped: a zombie changes nothing any more.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its id still exists as a
    // zombie.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(state.processAlive(static_cast<uint32_t>(child)));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Once the child is reaped, its id is gone entirely and still reports not alive.
    EXPECT_FALSE(state.processAlive(static_cast<uint32_t>(child)));
}

// Start times tell two processes with the same id apart: a process started later has a later
// one, and one that has gone has none.
TEST(LinuxRunState, StartTimes) {
    LinuxRunState state;
    const uint64_t self = state.processStarted(state.selfPid());
    EXPECT_NE(self, 0u);
    // For id 0, or any process that does not exist, processStarted returns 0.
    EXPECT_EQ(state.processStarted(0), 0u);

    ::usleep(30000);  // three clock ticks at the usual 100 per second
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child blocks on the pipe, so it is still running when the parent reads its start time.
    if (child == 0) {
        char c;
        (void)!::read(ready[0], &c, 1);
        _exit(0);
    }
    const uint64_t started = state.processStarted(static_cast<uint32_t>(child));
    EXPECT_GT(started, self);
    (void)!::write(ready[1], "x", 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    // Once the child has been reaped, its start time reads as 0.
    EXPECT_EQ(state.processStarted(static_cast<uint32_t>(child)), 0u);
}

}  // namespace
}  // namespace quellmark
