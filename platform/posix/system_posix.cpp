#include "platform/posix/system_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/posix/fd_posix.h"
#include "platform/sockaddr.h"

namespace quellmark {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

Error sysError(std::string_view what, int err) {
    return Error(std::string(what) + ": " + std::strerror(err),
                 err == EPERM || err == EACCES ? ErrKind::permission : ErrKind::generic, err);
}

Result<std::string> PosixSystem::executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return errorf("readlink /proc/self/exe: %s", errnoText(errno).c_str());
    return std::string(buf, static_cast<size_t>(n));
}

Error PosixSystem::changeDir(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) {
        return errorf("chdir %s: %s", dir.c_str(), errnoText(errno).c_str());
    }
    return Error();
}

std::optional<std::string> PosixSystem::getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool PosixSystem::pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> PosixSystem::readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        int e = errno;
        return Error(strprintf("open %s: %s", path.c_str(), errnoText(e).c_str()),
                     e == ENOENT ? ErrKind::notFound : ErrKind::generic, e);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            return Error(strprintf("read %s: %s", path.c_str(), errnoText(e).c_str()),
                         ErrKind::generic, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::vector<IPAddr>> PosixSystem::resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc));
        if (rc == EAI_NONAME) why = "no such host";
        return errorf("lookup %s: %s", host.c_str(), why.c_str());
    }
    std::vector<IPAddr> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        IPAddr a = addrFromSockaddr(p->ai_addr);
        if (!a.valid()) continue;
        bool dup = false;
        for (const auto& o : out) dup = dup || o == a;
        if (!dup) out.push_back(a);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return errorf("lookup %s: no such host", host.c_str());
    return out;
}

void PosixSystem::consoleWrite(Stream s, std::string_view text) {
    int fd = s == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    // One write for the whole line; a short write (pipe nearly full) continues with the rest.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace quellmark
