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
// The IPv6 block lives in a second dynamic session with a sublayer of its own, so each block comes
// and goes without the other; where both hold, a block in either sublayer wins. At the IPv6 ALE
// connect layer: permits for loopback, the tunnel adapter, link-local and multicast destinations
// and every on-link prefix of the other interfaces (read from the IPv6 route table when the block
// is set), and below them a block of everything else. A program's IPv6 connect or first datagram
// beyond the local network then fails at once (WSAEACCES), and it falls back to IPv4.
//
// Every function is reached through a table filled at run time from fwpuclnt.dll (and the route
// table from iphlpapi.dll) in the system directory, so tests fill them with recording fakes.
#pragma once

#include "platform/windows/winapi_windows.h"
// After <windows.h>.
#include <fwpmu.h>

#include <vector>

#include "platform/leakguard.h"
#include "platform/windows/routes_windows.h"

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
// The sublayers of the engine's filters: the DNS block's and the IPv6 block's.
extern const GUID wfpQuellmarkSublayer;
extern const GUID wfpQuellmarkIPv6Sublayer;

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

// One filter of a block: its layer, its weight within the sublayer, its action and conditions
// (whose values the caller keeps alive until the block is added).
struct WfpFilterPlan {
    const GUID* layer;
    UINT8 weight;
    FWP_ACTION_TYPE action;
    std::vector<FWPM_FILTER_CONDITION0> conds;
};

class WindowsLeakGuard : public LeakGuardApi {
  public:
    explicit WindowsLeakGuard(const WfpApi& api = systemWfp(),
                              const IpHelperApi& ip = systemIpHelper())
        : api_(api), ip_(ip) {}
    ~WindowsLeakGuard() override {
        unblockDNS();
        unblockIPv6();
    }
    WindowsLeakGuard(const WindowsLeakGuard&) = delete;
    WindowsLeakGuard& operator=(const WindowsLeakGuard&) = delete;

    Error blockDNS(uint64_t tunLUID, const IPAddr& endpoint, uint16_t endpointPort) override;
    // Closes the session's engine handle, which deletes its sublayer and filters.
    void unblockDNS() override;
    // Nothing to do: the system deleted a killed run's dynamic session with its process.
    void removeLeftovers() override {}
    bool canBlockIPv6() const override { return true; }
    // A new block replaces an earlier one only once it holds, so nothing leaks in between.
    Error blockIPv6(uint64_t tunLUID) override;
    // Closes the IPv6 block's engine handle. A killed run's session went with its process.
    void unblockIPv6() override;

  private:
    // Opens a dynamic session and adds the sublayer and the filters in one transaction; on
    // failure aborts it and closes the session.
    Result<HANDLE> addBlock(const GUID& sublayer, const wchar_t* filterName,
                            const std::vector<WfpFilterPlan>& plans);

    const WfpApi api_;
    const IpHelperApi ip_;
    HANDLE engine_ = nullptr;
    HANDLE engine6_ = nullptr;
};

}  // namespace quellmark
