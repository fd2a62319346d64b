// Linux back-end of the full-tunnel adapter contract: a kernel TUN interface. Its interface index
// is its identity for the route calls; closing it removes the interface, and with it the
// addresses and routes set on it, and any DNS record it was given.
#pragma once

#include "platform/adapter.h"

namespace quellmark {

class LinuxAdapters : public AdapterApi {
  public:
    Result<Adapter> createAdapter(const std::string& name, int mtu) override;
};

}  // namespace quellmark
