// Windows back-end of the leak-guard contract, on the Windows Filtering Platform.
//
// Each block lives in a dynamic session of the filtering engine (FWPM_SESSION_FLAG_DYNAMIC): every
// object added through it is deleted when the session's engine handle closes, which the system
// does when the process ends, however it ends. A killed run therefore leaves nothing, and the
// blocks need no driver beyond the system's own (full-tunnel mode ships without WinDivert).
//
// Each session adds one sublayer of its own with the largest weight, under a key made fresh for
// that session (UuidCreate): the engine refuses an object whose key exists, also while the session
// that owns it is still open (the block being replaced after a network change) or is still being
// removed after its process died (a quick restart). The filters go into that sublayer, all in one
// transaction. Blocks carry FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT, so another product's hard
// permit in a sublayer of its own cannot override them; our permits stay soft. Our own process
// (FWPM_CONDITION_ALE_APP_ID of the executable) is permitted in every block, so the engine's
// WireGuard datagrams and its own name look-ups pass whatever the endpoint's address or port.
//
// The kill switch, at the ALE connect layers (the authorisation of outbound connections and of
// the first datagram of a UDP flow to a new remote) and the ALE receive/accept layers (flows that
// start inbound: listening sockets, a UDP socket whose first datagram comes from outside), for
// IPv4 and IPv6: permits for loopback, the tunnel adapter (by LUID) and our process; DNS (remote
// port 53) permitted to the configured servers and blocked to any other; then permits for DHCP
// (UDP local port 68, DHCPv6 546), IPv6 router and neighbour discovery, link-local, multicast
// and broadcast destinations, the policy's on-link prefixes of both families and the
// DisallowedIPs addresses; below them a block of everything else. A new
// policy (a network change) is committed in a new session before the old session closes.
//
// The IPv6 block, in a session of its own so each block comes and goes without the other (where
// both hold, a block in either sublayer wins), at the IPv6 ALE connect layer and at the IPv6 ALE
// receive/accept layer (flows that start inbound: listening sockets, a UDP socket whose first
// datagram comes from outside): permits for loopback, the tunnel adapter, our process,
// link-local and multicast destinations and every on-link prefix of the other interfaces (read
// from the IPv6 route table when the block is set), and below them a block of everything else. A
// program's IPv6 connect or first datagram beyond the local network then fails at once
// (WSAEACCES), and it falls back to IPv4. After a network change the new block is committed in a
// new session before the old session closes, so nothing leaks in between.
//
// Every function is reached through a table filled at run time from fwpuclnt.dll and rpcrt4.dll
// (and the route table from iphlpapi.dll) in the system directory, so tests fill them with fakes.
#pragma once

#include "platform/windows/winapi_windows.h"
// After <windows.h>.
#include <fwpmu.h>

#include <string>
#include <vector>

#include "platform/leakguard.h"
#include "platform/windows/routes_windows.h"

namespace quellmark {

// Documented constants the system headers here do not declare.
constexpr UINT32 fwpmSessionFlagDynamic = 0x00000001;
constexpr UINT32 fwpmFilterFlagClearActionRight = 0x00000008;
extern const GUID wfpLayerAleAuthConnectV4;
extern const GUID wfpLayerAleAuthConnectV6;
extern const GUID wfpLayerAleAuthRecvAcceptV4;
extern const GUID wfpLayerAleAuthRecvAcceptV6;
extern const GUID wfpConditionAleAppId;
extern const GUID wfpConditionFlags;
extern const GUID wfpConditionIpProtocol;
extern const GUID wfpConditionLocalPort;  // also FWPM_CONDITION_ICMP_TYPE
extern const GUID wfpConditionLocalInterface;
extern const GUID wfpConditionRemoteAddress;
extern const GUID wfpConditionRemotePort;
// The display names of the two blocks' sublayers and filters.
inline constexpr wchar_t wfpKillSwitchName[] = L"Quellmark kill switch";
inline constexpr wchar_t wfpIPv6BlockName[] = L"Quellmark IPv6 block";

struct WfpApi {
    decltype(&::FwpmEngineOpen0) FwpmEngineOpen0;
    decltype(&::FwpmEngineClose0) FwpmEngineClose0;
    decltype(&::FwpmTransactionBegin0) FwpmTransactionBegin0;
    decltype(&::FwpmTransactionCommit0) FwpmTransactionCommit0;
    decltype(&::FwpmTransactionAbort0) FwpmTransactionAbort0;
    decltype(&::FwpmSubLayerAdd0) FwpmSubLayerAdd0;
    decltype(&::FwpmFilterAdd0) FwpmFilterAdd0;
    decltype(&::FwpmGetAppIdFromFileName0) FwpmGetAppIdFromFileName0;
    decltype(&::FwpmFreeMemory0) FwpmFreeMemory0;
    decltype(&::UuidCreate) UuidCreate;  // rpcrt4.dll: the sublayers' keys
};

// The system's filtering-engine functions, resolved from fwpuclnt.dll (and UuidCreate from
// rpcrt4.dll) in the system directory.
const WfpApi& systemWfp();

// One filter of a block: its layer, its weight within the sublayer, its action and conditions
// (whose values the caller keeps alive until the block is added). Blocks are added hard (their
// action right cleared), permits soft.
struct WfpFilterPlan {
    const GUID* layer;
    UINT8 weight;
    FWP_ACTION_TYPE action;
    std::vector<FWPM_FILTER_CONDITION0> conds;
};

class WindowsLeakGuard : public LeakGuardApi {
  public:
    // ownExe: the executable whose traffic every block permits (by default this process's own).
    explicit WindowsLeakGuard(const WfpApi& api = systemWfp(),
                              const IpHelperApi& ip = systemIpHelper(), std::wstring ownExe = {})
        : api_(api), ip_(ip), ownExe_(std::move(ownExe)) {}
    ~WindowsLeakGuard() override {
        removeKillSwitch();
        unblockIPv6();
    }
    WindowsLeakGuard(const WindowsLeakGuard&) = delete;
    WindowsLeakGuard& operator=(const WindowsLeakGuard&) = delete;

    // The endpoint needs no permit of its own: the process's permit covers it wherever it moves.
    // A new block replaces an earlier one only once it holds, so nothing leaks in between.
    Error setKillSwitch(const KillSwitchPolicy& policy) override;
    // Closes the session's engine handle, which deletes its sublayer and filters.
    void removeKillSwitch() override;
    // Nothing to do: the system deleted a killed run's dynamic session with its process.
    void removeLeftovers() override {}
    // A new block replaces an earlier one only once it holds, so nothing leaks in between.
    Error blockIPv6(uint64_t tunLUID) override;
    // Closes the IPv6 block's engine handle. A killed run's session went with its process.
    void unblockIPv6() override;

  private:
    // Opens a dynamic session and adds, in one transaction, a sublayer under a fresh key, the
    // permit of our own process (weight 13) at each layer the plans name, and the filters of
    // `plans`; on failure aborts the transaction and closes the session.
    Result<HANDLE> addBlock(const wchar_t* name, const std::vector<WfpFilterPlan>& plans);

    const WfpApi api_;
    const IpHelperApi ip_;
    const std::wstring ownExe_;
    HANDLE engine_ = nullptr;
    HANDLE engine6_ = nullptr;
};

}  // namespace quellmark
