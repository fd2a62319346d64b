#include "platform/linux/runstate_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "platform/posix/fd_posix.h"
#include "platform/posix/system_posix.h"

namespace quellmark {

namespace {

constexpr const char* baseDir = "/run/quellmark";
constexpr const char* suffix = ".run";

Error fileError(const char* op, const std::string& path, int err) {
    return Error(strprintf("%s %s: %s", op, path.c_str(), errnoText(err).c_str()),
                 err == ENOENT ? ErrKind::notFound : ErrKind::generic, err);
}

Error makeDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fileError("mkdir", dir, errno);
    return Error();
}

}  // namespace

LinuxRunState::LinuxRunState(std::string dir) : dir_(std::move(dir)) {
    if (!dir_.empty()) return;
    struct stat st;
    if (::stat("/proc/self/ns/net", &st) == 0) {
        dir_ = strprintf("%s/net-%llu", baseDir, static_cast<unsigned long long>(st.st_ino));
    } else {
        dir_ = baseDir;
    }
}

uint32_t LinuxRunState::selfPid() {
    return static_cast<uint32_t>(::getpid());
}

bool LinuxRunState::processAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    // A zombie still has its /proc entry, but it has stopped changing anything.
    std::string stat = strprintf("/proc/%u/stat", pid);
    Result<std::string> text = PosixSystem().readFile(stat);
    if (!text.ok()) return !text.error().is(ErrKind::notFound);
    size_t close = text->rfind(')');
    return close == std::string::npos || close + 2 >= text->size() || (*text)[close + 2] != 'Z';
}

Result<std::vector<std::string>> LinuxRunState::listRecords() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        if (errno == ENOENT) return out;
        return fileError("open", dir_, errno);
    }
    const std::string_view suf(suffix);
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.size() > suf.size() && n.substr(n.size() - suf.size()) == suf) {
            out.emplace_back(n.substr(0, n.size() - suf.size()));
        }
    }
    ::closedir(d);
    return out;
}

Result<std::string> LinuxRunState::readRecord(const std::string& name) {
    return PosixSystem().readFile(path(name));
}

Error LinuxRunState::writeRecord(const std::string& name, const std::string& data) {
    if (dir_ != baseDir) {
        if (Error e = makeDir(baseDir)) return e;
    }
    if (Error e = makeDir(dir_)) return e;
    const std::string final = path(name);
    const std::string tmp = final + ".tmp";
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) return fileError("open", tmp, errno);
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Error e = fileError("write", tmp, n < 0 ? errno : EIO);
                ::unlink(tmp.c_str());
                return e;
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(fd.get()) != 0) {
            Error e = fileError("fsync", tmp, errno);
            ::unlink(tmp.c_str());
            return e;
        }
    }
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
        Error e = fileError("rename", tmp, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return Error();
}

Error LinuxRunState::removeRecord(const std::string& name) {
    const std::string p = path(name);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fileError("remove", p, errno);
    // The directory of a namespace goes with its last record (it fails while others remain).
    if (dir_ != baseDir) ::rmdir(dir_.c_str());
    return Error();
}

}  // namespace quellmark
