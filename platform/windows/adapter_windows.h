// Windows back-end of the full-tunnel adapter contract: a Wintun adapter whose session is the
// WireGuard device's TUN device (platform/windows/wintun_windows). wintun.dll is loaded through
// the driver loader (the executable's directory or the system directory, nothing else) on the
// first creation; without it the call fails with the loader's "Failed to load wintun.dll: <system
// message>".
#pragma once

#include "platform/adapter.h"

namespace quellmark {

class WintunAdapters : public AdapterApi {
  public:
    Result<Adapter> createAdapter(const std::string& name, int mtu) override;
};

}  // namespace quellmark
