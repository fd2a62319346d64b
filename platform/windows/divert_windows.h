// Windows back-end of the packet-diversion contract: WinDivert. WinDivert.dll is loaded through
// the driver loader (the executable's directory or the system directory, nothing else).
//
// In this build the back-end only loads the library: without it every open fails with the
// loader's "Failed to load WinDivert.dll: <system message>"; with it, opens answer that the
// diversion binding is not available in this build.
#pragma once

#include "platform/divert.h"

namespace quellmark {

class WinDivert : public Divert {
  public:
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer layer,
                                               int16_t priority, uint64_t flags) override;
};

}  // namespace quellmark
