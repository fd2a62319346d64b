// In-memory back-end of the system contract: files, environment and resolver answers are set by
// the test; console writes are collected.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

namespace quellmark::testing {

class FakeSystem : public SystemApi {
  public:
    std::string exePath = "/opt/quellmark/quellmark-core";  // empty: the path cannot be found
    std::string cwd = "/";
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path -> contents; relative paths from cwd
    std::map<std::string, Result<std::vector<IPAddr>>> hosts;
    std::vector<std::string> resolved;  // every host asked for, in order

    Result<std::string> executablePath() override;
    Error changeDir(const std::string& dir) override;
    std::optional<std::string> getEnv(const std::string& name) override;
    bool pathExists(const std::string& path) override;
    Result<std::string> readFile(const std::string& path) override;
    Result<std::vector<IPAddr>> resolveHost(const std::string& host) override;
    void consoleWrite(Stream s, std::string_view text) override;

    std::string out() const;
    std::string err() const;

  private:
    std::string absolute(const std::string& path) const;
    mutable std::mutex mu_;
    std::string out_, err_;  // guarded by mu_
};

}  // namespace quellmark::testing
