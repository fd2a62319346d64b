// Windows back-end of the process-information contract: executable names through OpenProcess
// (limited query right) and QueryFullProcessImageNameW; the owner tables straight from
// GetExtendedTcpTable/GetExtendedUdpTable of iphlpapi.dll, which is loaded from the system
// directory on first use.
#pragma once

#include "platform/procinfo.h"

namespace quellmark {

class WindowsProcInfo : public ProcInfo {
  public:
    std::string resolveProcessName(uint32_t pid) override;
    uint32_t selfProcessId() override;
    uint32_t extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                           uint32_t& size) override;
};

}  // namespace quellmark
