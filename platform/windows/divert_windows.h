// Windows back-end of the packet-diversion contract: WinDivert 2.x (platform/windows/
// windivert_windows.h). The first open loads WinDivert.dll through the driver loader (the
// executable's directory or the system directory, nothing else) and checks the driver's version;
// the library stays loaded for the life of the process. Without the library every open fails with
// the loader's "Failed to load WinDivert.dll: <system message>".
#pragma once

#include <memory>
#include <mutex>

#include "platform/divert.h"

namespace quellmark {

class WinDivertLib;

class WinDivert : public Divert {
  public:
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags) override;

  private:
    std::mutex mu_;
    std::shared_ptr<WinDivertLib> lib_;  // guarded by mu_; bound by the first open that loads it
};

}  // namespace quellmark
