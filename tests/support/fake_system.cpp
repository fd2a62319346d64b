/*
 * Stands in for the system contract with maps and fields the test fills in. Path lookups resolve
 * relative paths against cwd before searching files. resolveHost records each host asked for
 * before answering from hosts. Console writes build up in two buffers under a mutex, and out() and
 * err() return copies of them.
 */
#include "tests/support/fake_system.h"

#include "base/format.h"

namespace quellmark::testing {

std::string FakeSystem::absolute(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return path;
    // With cwd "/" and path "a.txt" the result is "/a.txt", not "//a.txt"; with cwd "/x" it is
    // "/x/a.txt".
    return cwd == "/" ? "/" + path : cwd + "/" + path;
}

Result<std::string> FakeSystem::executablePath() {
    if (exePath.empty()) return errorf("executable path unknown");
    return exePath;
}

Error FakeSystem::changeDir(const std::string& dir) {
    // Stored as given: a relative dir is not joined to the old cwd, and the directory need not
    // exist.
    cwd = dir;
    return Error();
}

std::optional<std::string> FakeSystem::getEnv(const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

bool FakeSystem::pathExists(const std::string& path) {
    return files.count(absolute(path)) != 0;
}

Result<std::string> FakeSystem::readFile(const std::string& path) {
    auto it = files.find(absolute(path));
    if (it == files.end()) {
        // The message names the path as the caller gave it, not its absolute form.
        return Error(strprintf("open %s: no such file or directory", path.c_str()),
                     ErrKind::notFound);
    }
    return it->second;
}

Result<std::vector<IPAddr>> FakeSystem::resolveHost(const std::string& host) {
    // Recorded before the lookup, so hosts that fail to resolve are listed too.
    resolved.push_back(host);
    auto it = hosts.find(host);
    if (it == hosts.end()) return errorf("lookup %s: no such host", host.c_str());
    return it->second;
}

void FakeSystem::consoleWrite(Stream s, std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    (s == Stream::out ? out_ : err_).append(text);
}

std::string FakeSystem::out() const {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
}

std::string FakeSystem::err() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
}

}  // namespace quellmark::testing
