#include "platform/linux/runstate_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <sstream>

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

// Only this user (or root) may have written what fd refers to: the owner, and nobody else with
// the right to write.
Error trusted(int fd, const std::string& path, bool directory) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fileError("stat", path, errno);
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return Error(path + " is not a " + (directory ? "directory" : "regular file"),
                     ErrKind::permission);
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return Error(strprintf("%s is owned by user %u", path.c_str(), unsigned(st.st_uid)),
                     ErrKind::permission);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error(strprintf("%s may be written by others (mode %03o)", path.c_str(),
                               unsigned(st.st_mode & 0777)),
                     ErrKind::permission);
    }
    return Error();
}

// Opens path (relative to at) without following a symbolic link in its last part; a link is
// refused as if it were a stranger's file.
Result<UniqueFd> openNoFollow(int at, const std::string& name, const std::string& path, int flags,
                              bool directory) {
    UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int e = errno;
        if (e == ELOOP || (directory && e == ENOTDIR)) {
            return Error(path + " is a symbolic link", ErrKind::permission, e);
        }
        return fileError("open", path, e);
    }
    if (Error e = trusted(fd.get(), path, directory)) return e;
    return fd;
}

// The record directory, checked (and its parent under /run, which the engine also creates);
// created with mode 0700 when create is set and it is missing.
Result<UniqueFd> openDir(const std::string& dir, bool create) {
    const int flags = O_RDONLY | O_DIRECTORY;
    const std::string parentPrefix = std::string(baseDir) + "/";
    if (dir.rfind(parentPrefix, 0) == 0) {
        if (create && ::mkdir(baseDir, 0700) != 0 && errno != EEXIST) {
            return fileError("mkdir", baseDir, errno);
        }
        Result<UniqueFd> parent = openNoFollow(AT_FDCWD, baseDir, baseDir, flags, true);
        if (!parent.ok()) return parent.error();
        const std::string name = dir.substr(parentPrefix.size());
        if (create && ::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            return fileError("mkdir", dir, errno);
        }
        return openNoFollow(parent->get(), name, dir, flags, true);
    }
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fileError("mkdir", dir, errno);
    }
    return openNoFollow(AT_FDCWD, dir, dir, flags, true);
}

Result<std::string> readAll(int fd, const std::string& path) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileError("read", path, errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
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

namespace {

// The fields of /proc/<pid>/stat after the command name; none when the process does not exist.
Result<std::string> statFields(uint32_t pid) {
    Result<std::string> text = PosixSystem().readFile(strprintf("/proc/%u/stat", pid));
    if (!text.ok()) return text.error();
    // The command name may hold spaces and parentheses: it ends at the last ')'.
    size_t close = text->rfind(')');
    return close == std::string::npos ? std::string() : text->substr(close + 1);
}

}  // namespace

bool LinuxRunState::processAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    Result<std::string> fields = statFields(pid);
    if (!fields.ok()) return !fields.error().is(ErrKind::notFound);
    // A zombie still has its /proc entry, but it has stopped changing anything.
    return fields->size() < 2 || (*fields)[1] != 'Z';
}

uint64_t LinuxRunState::processStarted(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return 0;
    Result<std::string> fields = statFields(pid);
    if (!fields.ok()) return 0;
    // Field 22 of the line, the 20th after the name: clock ticks from boot to the start.
    std::istringstream in(*fields);
    std::string word;
    int n = 0;
    while (n < 20 && in >> word) n++;
    uint64_t ticks = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
    return n == 20 && ec == std::errc() && p == word.data() + word.size() ? ticks : 0;
}

Result<std::vector<std::string>> LinuxRunState::listRecords() {
    std::vector<std::string> out;
    Result<UniqueFd> dir = openDir(dir_, false);
    if (!dir.ok()) {
        if (dir.error().is(ErrKind::notFound)) return out;
        return dir.error();
    }
    DIR* d = ::fdopendir(dir->release());
    if (d == nullptr) return fileError("open", dir_, errno);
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
    Result<UniqueFd> dir = openDir(dir_, false);
    if (!dir.ok()) return dir.error();
    Result<UniqueFd> f = openNoFollow(dir->get(), name + suffix, path(name), O_RDONLY, false);
    if (!f.ok()) return f.error();
    return readAll(f->get(), path(name));
}

Error LinuxRunState::writeRecord(const std::string& name, const std::string& data) {
    Result<UniqueFd> dir = openDir(dir_, true);
    if (!dir.ok()) return dir.error();
    const int at = dir->get();
    const std::string finalName = name + suffix;
    const std::string tmpName = finalName + ".tmp";
    const std::string tmp = path(name) + ".tmp";
    // Whatever is in the way (what a killed writer left, or a planted link) goes; the file is
    // then made anew, never opened through a link.
    if (::unlinkat(at, tmpName.c_str(), 0) != 0 && errno != ENOENT) {
        return fileError("remove", tmp, errno);
    }
    {
        UniqueFd fd(::openat(at, tmpName.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return fileError("open", tmp, errno);
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Error e = fileError("write", tmp, n < 0 ? errno : EIO);
                ::unlinkat(at, tmpName.c_str(), 0);
                return e;
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(fd.get()) != 0) {
            Error e = fileError("fsync", tmp, errno);
            ::unlinkat(at, tmpName.c_str(), 0);
            return e;
        }
    }
    if (::renameat(at, tmpName.c_str(), at, finalName.c_str()) != 0) {
        Error e = fileError("rename", tmp, errno);
        ::unlinkat(at, tmpName.c_str(), 0);
        return e;
    }
    return Error();
}

Error LinuxRunState::removeRecord(const std::string& name) {
    Result<UniqueFd> dir = openDir(dir_, false);
    if (!dir.ok()) return dir.error().is(ErrKind::notFound) ? Error() : dir.error();
    const std::string p = path(name);
    if (::unlinkat(dir->get(), (name + suffix).c_str(), 0) != 0 && errno != ENOENT) {
        return fileError("remove", p, errno);
    }
    // The directory of a namespace goes with its last record (it fails while others remain).
    if (dir_ != baseDir) ::rmdir(dir_.c_str());
    return Error();
}

}  // namespace quellmark
