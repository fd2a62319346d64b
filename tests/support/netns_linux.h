// Network namespaces for tests that need a network of their own (root only): move into a fresh
// namespace, give it a TUN device that stands for the network, and configure it with the
// system's network tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace quellmark::testing {

// Moves the calling thread, and every process it starts afterwards, into a new network
// namespace. Returns why that failed ("needs root", "unshare: ..."); empty on success.
std::string enterNewNetns();

// A TUN device of this namespace: no packet information, a non-blocking descriptor. Closing
// the descriptor removes the device.
struct TunDevice {
    int fd = -1;
    uint32_t index = 0;
};
Result<TunDevice> createTun(const std::string& name);

// Runs each command line in turn (iproute2, iptables: runNetTool); stops at the first failure.
Error runNetTools(const std::vector<std::vector<std::string>>& commands);

}  // namespace quellmark::testing
