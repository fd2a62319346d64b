// The full-tunnel adapter contract: a virtual network adapter whose TUN device carries the
// WireGuard device's packets. Closing the TUN device removes the adapter and everything set on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "platform/tun.h"

namespace quellmark {

struct Adapter {
    uint64_t ifLUID = 0;       // the adapter's identity for the route calls
    std::shared_ptr<Tun> tun;  // for the WireGuard device
};

class AdapterApi {
  public:
    virtual ~AdapterApi() = default;
    // Creates the adapter with that name and MTU (1420 when mtu is 0 or less).
    virtual Result<Adapter> createAdapter(const std::string& name, int mtu) = 0;
};

}  // namespace quellmark
