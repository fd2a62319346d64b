// Windows back-end of the full-tunnel adapter contract: a Wintun adapter. wintun.dll is loaded
// through the driver loader (the executable's directory or the system directory, nothing else).
//
// In this build the back-end only loads the library: without it the call fails with the loader's
// "Failed to load wintun.dll: <system message>"; with it, it answers that the adapter binding is
// not available in this build.
#pragma once

#include "platform/adapter.h"

namespace quellmark {

class WintunAdapters : public AdapterApi {
  public:
    Result<Adapter> createAdapter(const std::string& name, int mtu) override;
};

}  // namespace quellmark
