#include "platform/posix/command_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

extern char** environ;

namespace quellmark {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool sameDir(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) {
        return errorf("exec: %s: not a program name", goQuote(program).c_str());
    }
    const char* pathEnv = std::getenv("PATH");
    std::string path = pathEnv != nullptr ? pathEnv : "";
    struct stat wd;
    bool haveWd = ::stat(".", &wd) == 0;
    size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        bool relative = dir.empty() || dir[0] != '/';
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (!isExecutableFile(candidate)) continue;
        struct stat ds;
        bool isWd = relative || (haveWd && ::stat(dir.c_str(), &ds) == 0 && sameDir(ds, wd));
        if (isWd) {
            return errorf("exec: %s: cannot run executable found in the working directory",
                          goQuote(program).c_str());
        }
        return candidate;
    }
    return errorf("exec: %s: executable file not found in $PATH", goQuote(program).c_str());
}

Error runProgram(const std::string& path, const std::vector<std::string>& args,
                 std::string_view stdinText) {
    int in[2] = {-1, -1};
    if (!stdinText.empty() && ::pipe2(in, O_CLOEXEC) != 0) {
        return errorf("fork/exec %s: %s", path.c_str(), errnoText(errno).c_str());
    }
    UniqueFd inRead(in[0]), inWrite(in[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inRead.valid()) {
        posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default handling of every signal this process handles or blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string arg0 = path;
    argv.push_back(arg0.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    inRead.reset();
    if (rc != 0) return errorf("fork/exec %s: %s", path.c_str(), errnoText(rc).c_str());
    if (inWrite.valid()) {
        // A child that stops reading early must not end this process: SIGPIPE is ignored.
        std::string_view rest = stdinText;
        while (!rest.empty()) {
            ssize_t n = ::write(inWrite.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        inWrite.reset();  // end of the child's input
    }

    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return errorf("wait %s: %s", path.c_str(), errnoText(errno).c_str());
    }
    if (WIFEXITED(st)) {
        if (WEXITSTATUS(st) == 0) return Error();
        return errorf("exit status %d", WEXITSTATUS(st));
    }
    if (WIFSIGNALED(st)) {
        const char* name = ::strsignal(WTERMSIG(st));
        std::string s = name != nullptr ? name : strprintf("%d", WTERMSIG(st));
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return errorf("signal: %s", s.c_str());
    }
    return errorf("exit status unknown");
}

Error runCommand(const std::string& program, const std::vector<std::string>& args,
                 std::string_view stdinText) {
    Result<std::string> path = lookPath(program);
    if (!path.ok()) return path.error();
    return runProgram(*path, args, stdinText);
}

}  // namespace quellmark
