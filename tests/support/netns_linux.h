// Network namespaces for tests that need a network of their own (root only): move into a fresh
// namespace, give it a TUN device that stands for the network, and configure it with the
// system's network tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace quellmark::testing {

// The calling thread in a new network namespace for the object's lifetime: the constructor moves
// it, and every thread and process it starts afterwards, into the namespace; the destructor moves
// it back, and the namespace goes once nothing else holds it. Only the calling thread moves, so
// the rest of a run is not affected by a suite that uses one.
class NetnsScope {
  public:
    NetnsScope();
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    // Why the thread could not move ("needs root", "unshare: ..."); empty when it did.
    const std::string& why() const { return why_; }

  private:
    int home_ = -1;  // the namespace the thread came from
    std::string why_;
};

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
