// POSIX back-end of the system contract.
#pragma once

#include "platform/system.h"

namespace quellmark {

class PosixSystem : public SystemApi {
  public:
    Result<std::string> executablePath() override;
    Error changeDir(const std::string& dir) override;
    std::optional<std::string> getEnv(const std::string& name) override;
    bool pathExists(const std::string& path) override;
    Result<std::string> readFile(const std::string& path) override;
    Result<std::vector<IPAddr>> resolveHost(const std::string& host) override;
    void consoleWrite(Stream s, std::string_view text) override;
};

// errno's text the way Go prints it: the C library's message with a lower-case first letter.
std::string errnoText(int err);

// The error of a failed system call: "<what>: <the C library's message>", with err kept; EPERM and
// EACCES are permission errors, every other one generic.
Error sysError(std::string_view what, int err);

}  // namespace quellmark
