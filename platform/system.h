// The system contract: what the entry point and the configuration need of the operating system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/errors.h"
#include "base/ipaddr.h"

namespace quellmark {

class SystemApi {
  public:
    virtual ~SystemApi() = default;

    // Absolute path of the running executable.
    virtual Result<std::string> executablePath() = 0;
    virtual Error changeDir(const std::string& dir) = 0;
    // The variable's value; empty optional when it is not set.
    virtual std::optional<std::string> getEnv(const std::string& name) = 0;
    // True when a file system entry of any kind exists at path.
    virtual bool pathExists(const std::string& path) = 0;
    // The whole file as bytes; errors read like "open <path>: no such file or directory".
    virtual Result<std::string> readFile(const std::string& path) = 0;
    // The system resolver's addresses for host, IPv4 and IPv6, in the resolver's order.
    virtual Result<std::vector<IPAddr>> resolveHost(const std::string& host) = 0;
    // One unbuffered write of text to the stream; failures are ignored.
    virtual void consoleWrite(Stream s, std::string_view text) = 0;
};

}  // namespace quellmark
