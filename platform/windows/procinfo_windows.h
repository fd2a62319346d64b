// Windows back-end of the process-information contract: executable names through OpenProcess
// (limited query right) and QueryFullProcessImageNameW; the owner tables straight from
// GetExtendedTcpTable/GetExtendedUdpTable of iphlpapi.dll, which is loaded from the system
// directory on first use.
//
// There is no owner of an ICMPv6 echo request here (echoOwner6 keeps the contract's "cannot
// tell"): the owner tables list TCP and UDP only, a ping sent with Icmp6SendEcho2 goes through a
// handle of Icmp6CreateFile rather than a socket of the program's, and WinDivert gives process
// ids only at its flow and socket layers, whose ports it does not define for ICMP.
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
