// Process information from /proc: executable names from /proc/<pid>/exe, owner tables built from
// /proc/net/tcp and /proc/net/udp in the kernel's order, then the rows of /proc/net/tcp6 and
// /proc/net/udp6 whose addresses can carry IPv4 (unspecified or IPv4-mapped: dual-stack sockets),
// in the IP Helper layout; the owner of each socket found by its inode among the descriptors in
// /proc/<pid>/fd.
#pragma once

#include "platform/procinfo.h"

namespace quellmark {

class LinuxProcInfo : public ProcInfo {
  public:
    std::string resolveProcessName(uint32_t pid) override;
    uint32_t selfProcessId() override;
    uint32_t extendedTable(OwnerTable table, uint32_t tableClass, uint8_t* buf,
                           uint32_t& size) override;
};

}  // namespace quellmark
