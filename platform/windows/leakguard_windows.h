// Windows back-end of the leak-guard contract, on the Windows Filtering Platform.
//
// The DNS block lives in a dynamic session of the filtering engine (FWPM_SESSION_FLAG_DYNAMIC):
// every object added through it is deleted when the session's engine handle closes, which the
// system does when the process ends, however it ends. A killed run therefore leaves nothing, and
// the block needs no driver beyond the system's own (full-tunnel mode ships without WinDivert).
//
// One sublayer of its own with the largest weight, and in it, at both ALE connect layers (the
// authorisation of outbound connections and of the first datagram of a UDP flow, for IPv4 and
// IPv6): permits for loopback, for the tunnel adapter (by LUID) and for the endpoint's UDP port,
// and below them one block of remote port 53. A block in our sublayer stands whatever other
// sublayers permit. Everything is added in one transaction.
//
// Every function is reached through a table filled at run time from fwpuclnt.dll in the system
// directory, so tests fill it with recording fakes.
#pragma once

#include "platform/windows/winapi_windows.h"
// After <windows.h>.
#include <fwpmu.h>

#include <vector>

#include "platform/leakguard.h"

namespace quellmark {

// Documented constants the system headers here do not declare.
constexpr UINT32 fwpmSessionFlagDynamic = 0x00000001;
extern const GUID wfpLayerAleAuthConnectV4;
extern const GUID wfpLayerAleAuthConnectV6;
extern const GUID wfpConditionFlags;
extern const GUID wfpConditionLocalInterface;
extern const GUID wfpConditionRemoteAddress;
extern const GUID wfpConditionRemotePort;
extern const GUID wfpConditionProtocol;
// The sublayer of the engine's filters.
extern const GUID wfpQuellmarkSublayer;

struct WfpApi {
    decltype(&::FwpmEngineOpen0) FwpmEngineOpen0;
    decltype(&::FwpmEngineClose0) FwpmEngineClose0;
    decltype(&::FwpmTransactionBegin0) FwpmTransactionBegin0;
    decltype(&::FwpmTransactionCommit0) FwpmTransactionCommit0;
    decltype(&::FwpmTransactionAbort0) FwpmTransactionAbort0;
    decltype(&::FwpmSubLayerAdd0) FwpmSubLayerAdd0;
    decltype(&::FwpmFilterAdd0) FwpmFilterAdd0;
};

// The system's filtering-engine functions, resolved from fwpuclnt.dll in the system directory.
const WfpApi& systemWfp();

class WindowsLeakGuard : public LeakGuardApi {
  public:
    explicit WindowsLeakGuard(const WfpApi& api = systemWfp()) : api_(api) {}
    ~WindowsLeakGuard() override { unblockDNS(); }
    WindowsLeakGuard(const WindowsLeakGuard&) = delete;
    WindowsLeakGuard& operator=(const WindowsLeakGuard&) = delete;

    Error blockDNS(uint64_t tunLUID, const IPAddr& endpoint, uint16_t endpointPort) override;
    // Closes the session's engine handle, which deletes its sublayer and filters.
    void unblockDNS() override;
    // Nothing to do: the system deleted a killed run's dynamic session with its process.
    void removeLeftovers() override {}
    // Not built yet on Windows: the start says so (BlockIPv6 is then not enforced).
    bool canBlockIPv6() const override { return false; }
    Error blockIPv6(uint64_t) override { return errorf("not available on Windows"); }
    void unblockIPv6() override {}

  private:
    const WfpApi api_;
    HANDLE engine_ = nullptr;
};

}  // namespace quellmark
