// Windows back-end of the system contract. Paths and names cross the API boundary as UTF-16;
// console lines are written as their exact UTF-8 bytes, one WriteFile each, so "\n" stays "\n".
#pragma once

#include "platform/system.h"

namespace quellmark {

class WindowsSystem : public SystemApi {
  public:
    Result<std::string> executablePath() override;
    Error changeDir(const std::string& dir) override;
    std::optional<std::string> getEnv(const std::string& name) override;
    bool pathExists(const std::string& path) override;
    Result<std::string> readFile(const std::string& path) override;
    Result<std::vector<IPAddr>> resolveHost(const std::string& host) override;
    void consoleWrite(Stream s, std::string_view text) override;
};

}  // namespace quellmark
