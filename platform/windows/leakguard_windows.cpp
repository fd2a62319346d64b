#include "platform/windows/leakguard_windows.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "base/format.h"
#include "platform/windows/dll_windows.h"
#include "platform/windows/system_windows.h"

namespace quellmark {

// Values from the filtering platform's documentation (fwpmu.h of the Windows SDK).
const GUID wfpLayerAleAuthConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID wfpLayerAleAuthConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
const GUID wfpLayerAleAuthRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
const GUID wfpLayerAleAuthRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
const GUID wfpConditionAleAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
const GUID wfpConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
const GUID wfpConditionIpProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
const GUID wfpConditionLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
const GUID wfpConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
const GUID wfpConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
const GUID wfpConditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

namespace {

WfpApi loadSystemWfp() {
    WfpApi api{};
#define QM_RESOLVE(fn) api.fn = systemProc<decltype(api.fn)>(L"fwpuclnt.dll", #fn)
    QM_RESOLVE(FwpmEngineOpen0);
    QM_RESOLVE(FwpmEngineClose0);
    QM_RESOLVE(FwpmTransactionBegin0);
    QM_RESOLVE(FwpmTransactionCommit0);
    QM_RESOLVE(FwpmTransactionAbort0);
    QM_RESOLVE(FwpmSubLayerAdd0);
    QM_RESOLVE(FwpmFilterAdd0);
    QM_RESOLVE(FwpmGetAppIdFromFileName0);
    QM_RESOLVE(FwpmFreeMemory0);
#undef QM_RESOLVE
    api.UuidCreate = systemProc<decltype(api.UuidCreate)>(L"rpcrt4.dll", "UuidCreate");
    return api;
}

FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    return c;
}

FWPM_FILTER_CONDITION0 loopback() {
    FWPM_FILTER_CONDITION0 c = condition(wfpConditionFlags, FWP_MATCH_FLAGS_ALL_SET);
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    return c;
}

// The value stays the caller's.
FWPM_FILTER_CONDITION0 onInterface(UINT64& luid) {
    FWPM_FILTER_CONDITION0 c = condition(wfpConditionLocalInterface, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = &luid;
    return c;
}

FWPM_FILTER_CONDITION0 port(const GUID& field, UINT16 number) {
    FWPM_FILTER_CONDITION0 c = condition(field, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = number;
    return c;
}

FWPM_FILTER_CONDITION0 protocol(UINT8 number) {
    FWPM_FILTER_CONDITION0 c = condition(wfpConditionIpProtocol, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = number;
    return c;
}

// The values stay the caller's.
FWPM_FILTER_CONDITION0 remote4(FWP_V4_ADDR_AND_MASK& m) {
    FWPM_FILTER_CONDITION0 c = condition(wfpConditionRemoteAddress, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = &m;
    return c;
}

FWPM_FILTER_CONDITION0 remote6(FWP_V6_ADDR_AND_MASK& m) {
    FWPM_FILTER_CONDITION0 c = condition(wfpConditionRemoteAddress, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_V6_ADDR_MASK;
    c.conditionValue.v6AddrMask = &m;
    return c;
}

// FWP_V4_ADDR_AND_MASK holds the address and the mask in host byte order.
FWP_V4_ADDR_AND_MASK mask4(const IPAddr& a, int bits) {
    const UINT32 mask = bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return FWP_V4_ADDR_AND_MASK{a.u32() & mask, mask};
}

FWP_V6_ADDR_AND_MASK mask6(const IPAddr& a, int bits) {
    FWP_V6_ADDR_AND_MASK m{};
    std::memcpy(m.addr, a.data(), 16);
    m.prefixLength = static_cast<UINT8>(bits);
    return m;
}

FWP_V6_ADDR_AND_MASK prefix6(UINT8 b0, UINT8 b1, UINT8 bits) {
    FWP_V6_ADDR_AND_MASK m{};
    m.addr[0] = b0;
    m.addr[1] = b1;
    m.prefixLength = bits;
    return m;
}

bool within(const FWP_V6_ADDR_AND_MASK& inner, const FWP_V6_ADDR_AND_MASK& outer) {
    if (inner.prefixLength < outer.prefixLength) return false;
    for (UINT8 bit = 0; bit < outer.prefixLength; bit++) {
        const UINT8 mask = static_cast<UINT8>(0x80 >> (bit % 8));
        if ((inner.addr[bit / 8] & mask) != (outer.addr[bit / 8] & mask)) return false;
    }
    return true;
}

// The on-link IPv6 prefixes (routes without a next hop) of every interface but the tunnel's,
// those within the link-local and multicast ranges left out (they are permitted as a whole): the
// IPv6 block's local network (the kill switch's comes with its policy).
Result<std::vector<FWP_V6_ADDR_AND_MASK>> onLinkPrefixes6(const IpHelperApi& ip, uint64_t tunLUID) {
    if (!ip.GetIpForwardTable2 || !ip.FreeMibTable) return missingProcedure("GetIpForwardTable2");
    MIB_IPFORWARD_TABLE2* table = nullptr;
    DWORD rc = ip.GetIpForwardTable2(AF_INET6, &table);
    if (rc != NO_ERROR) return winError("GetIpForwardTable2", rc);
    const FWP_V6_ADDR_AND_MASK wide[] = {prefix6(0xfe, 0x80, 10), prefix6(0xff, 0, 8)};
    static constexpr UINT8 unspecified[16] = {};
    std::vector<FWP_V6_ADDR_AND_MASK> out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_IPFORWARD_ROW2& r = table->Table[i];
        const IP_ADDRESS_PREFIX& d = r.DestinationPrefix;
        if (r.InterfaceLuid.Value == tunLUID || d.Prefix.si_family != AF_INET6 ||
            d.PrefixLength == 0 || d.PrefixLength > 128 || r.NextHop.si_family != AF_INET6 ||
            std::memcmp(&r.NextHop.Ipv6.sin6_addr, unspecified, 16) != 0) {
            continue;
        }
        FWP_V6_ADDR_AND_MASK m{};
        std::memcpy(m.addr, &d.Prefix.Ipv6.sin6_addr, 16);
        m.prefixLength = d.PrefixLength;
        if (within(m, wide[0]) || within(m, wide[1])) continue;
        out.push_back(m);
    }
    ip.FreeMibTable(table);
    return out;
}

}  // namespace

const WfpApi& systemWfp() {
    static const WfpApi api = loadSystemWfp();
    return api;
}

Result<HANDLE> WindowsLeakGuard::addBlock(const wchar_t* name,
                                          const std::vector<WfpFilterPlan>& plans) {
    if (!api_.FwpmEngineOpen0 || !api_.FwpmEngineClose0 || !api_.FwpmTransactionBegin0 ||
        !api_.FwpmTransactionCommit0 || !api_.FwpmTransactionAbort0 || !api_.FwpmSubLayerAdd0 ||
        !api_.FwpmFilterAdd0 || !api_.FwpmGetAppIdFromFileName0 || !api_.FwpmFreeMemory0 ||
        !api_.UuidCreate) {
        return missingProcedure("the Windows Filtering Platform (fwpuclnt.dll)");
    }
    std::wstring exe = ownExe_;
    if (exe.empty()) {
        Result<std::string> self = WindowsSystem().executablePath();
        if (!self.ok()) return self.error();
        exe = utf8ToWide(*self);
    }
    FWP_BYTE_BLOB* appId = nullptr;
    DWORD rc = api_.FwpmGetAppIdFromFileName0(exe.c_str(), &appId);
    if (rc != ERROR_SUCCESS) return winError("FwpmGetAppIdFromFileName0", rc);
    struct AppId {
        const WfpApi& api;
        FWP_BYTE_BLOB* blob;
        ~AppId() { api.FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); }
    } ownAppId{api_, appId};

    // The sample of FwpmSubLayerAdd0 keys its sublayer the same way; a key that is unique to
    // this computer only (RPC_S_UUID_LOCAL_ONLY) is all the engine needs.
    GUID key{};
    RPC_STATUS uuid = api_.UuidCreate(&key);
    if (uuid != RPC_S_OK && uuid != RPC_S_UUID_LOCAL_ONLY) return winError("UuidCreate", uuid);

    std::wstring displayName = name;
    FWPM_SESSION0 session{};
    session.displayData.name = displayName.data();
    session.flags = fwpmSessionFlagDynamic;
    HANDLE engine = nullptr;
    rc = api_.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (rc != ERROR_SUCCESS) return winError("FwpmEngineOpen0", rc);

    auto fail = [&](const char* fn, DWORD code, bool inTransaction) {
        if (inTransaction) (void)api_.FwpmTransactionAbort0(engine);
        (void)api_.FwpmEngineClose0(engine);
        return winError(fn, code);
    };
    rc = api_.FwpmTransactionBegin0(engine, 0);
    if (rc != ERROR_SUCCESS) return fail("FwpmTransactionBegin0", rc, false);

    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = key;
    sublayer.displayData.name = displayName.data();
    sublayer.weight = 0xffff;
    rc = api_.FwpmSubLayerAdd0(engine, &sublayer, nullptr);
    if (rc != ERROR_SUCCESS) return fail("FwpmSubLayerAdd0", rc, true);

    FWPM_FILTER_CONDITION0 self = condition(wfpConditionAleAppId, FWP_MATCH_EQUAL);
    self.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    self.conditionValue.byteBlob = appId;
    std::vector<WfpFilterPlan> all;
    for (const WfpFilterPlan& p : plans) {
        const bool first = std::none_of(all.begin(), all.end(),
                                        [&](const WfpFilterPlan& a) { return a.layer == p.layer; });
        if (first) all.push_back({p.layer, 13, FWP_ACTION_PERMIT, {self}});
    }
    all.insert(all.end(), plans.begin(), plans.end());
    for (const WfpFilterPlan& s : all) {
        FWPM_FILTER0 f{};
        f.displayData.name = displayName.data();
        f.layerKey = *s.layer;
        f.subLayerKey = key;
        f.weight.type = FWP_UINT8;
        f.weight.uint8 = s.weight;
        f.numFilterConditions = static_cast<UINT32>(s.conds.size());
        // The API takes the array as non-const; it does not write to it.
        f.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(s.conds.data());
        f.action.type = s.action;
        if (s.action == FWP_ACTION_BLOCK) f.flags = fwpmFilterFlagClearActionRight;
        rc = api_.FwpmFilterAdd0(engine, &f, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return fail("FwpmFilterAdd0", rc, true);
    }
    rc = api_.FwpmTransactionCommit0(engine);
    if (rc != ERROR_SUCCESS) return fail("FwpmTransactionCommit0", rc, true);
    return engine;
}

Error WindowsLeakGuard::setKillSwitch(const KillSwitchPolicy& policy) {
    // The conditions' values, at addresses that stay put while the plans are built.
    UINT64 luid = policy.tunLUID;
    std::deque<FWP_V4_ADDR_AND_MASK> v4;
    std::deque<FWP_V6_ADDR_AND_MASK> v6;
    std::vector<FWPM_FILTER_CONDITION0> dns4, dns6, local4, local6;
    for (const IPAddr& a : policy.dnsServers) {
        if (a.is4()) dns4.push_back(remote4(v4.emplace_back(mask4(a, 32))));
        if (a.is6()) dns6.push_back(remote6(v6.emplace_back(mask6(a, 128))));
    }
    for (const char* p : {"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}) {
        const IPPrefix wide = *parsePrefix(p);
        local4.push_back(remote4(v4.emplace_back(mask4(wide.addr, wide.bits))));
    }
    local6.push_back(remote6(v6.emplace_back(prefix6(0xfe, 0x80, 10))));
    local6.push_back(remote6(v6.emplace_back(prefix6(0xff, 0, 8))));
    for (const IPPrefix& p : policy.onLink) {
        if (p.addr.is4()) local4.push_back(remote4(v4.emplace_back(mask4(p.addr, p.bits))));
        if (p.addr.is6()) local6.push_back(remote6(v6.emplace_back(mask6(p.addr, p.bits))));
    }
    for (const IPAddr& a : policy.disallowed) {
        if (a.is4()) local4.push_back(remote4(v4.emplace_back(mask4(a, 32))));
        if (a.is6()) local6.push_back(remote6(v6.emplace_back(mask6(a, 128))));
    }

    // Weight 15: loopback; 14: the tunnel adapter; 13: our process; 12: DNS to the configured
    // servers; 11: other DNS blocked; 10: DHCP and (IPv6) router and neighbour discovery; 9: the
    // local network (link-local, multicast, broadcast, on-link prefixes) and the DisallowedIPs
    // addresses; 0: the rest blocked. Outbound flows and flows that start inbound alike; the
    // ICMP type is matched in the local-port field (FWPM_CONDITION_ICMP_TYPE).
    std::vector<WfpFilterPlan> plans;
    for (const GUID* layer : {&wfpLayerAleAuthConnectV4, &wfpLayerAleAuthRecvAcceptV4,
                              &wfpLayerAleAuthConnectV6, &wfpLayerAleAuthRecvAcceptV6}) {
        const bool ipv6 =
            layer == &wfpLayerAleAuthConnectV6 || layer == &wfpLayerAleAuthRecvAcceptV6;
        plans.push_back({layer, 15, FWP_ACTION_PERMIT, {loopback()}});
        plans.push_back({layer, 14, FWP_ACTION_PERMIT, {onInterface(luid)}});
        for (const FWPM_FILTER_CONDITION0& server : ipv6 ? dns6 : dns4) {
            plans.push_back(
                {layer, 12, FWP_ACTION_PERMIT, {server, port(wfpConditionRemotePort, 53)}});
        }
        plans.push_back({layer, 11, FWP_ACTION_BLOCK, {port(wfpConditionRemotePort, 53)}});
        plans.push_back({layer,
                         10,
                         FWP_ACTION_PERMIT,
                         {protocol(IPPROTO_UDP), port(wfpConditionLocalPort, ipv6 ? 546 : 68)}});
        if (ipv6) {
            // Router solicitation and advertisement, neighbour solicitation and advertisement,
            // redirect (RFC 4861).
            for (UINT16 type = 133; type <= 137; type++) {
                plans.push_back({layer,
                                 10,
                                 FWP_ACTION_PERMIT,
                                 {protocol(IPPROTO_ICMPV6), port(wfpConditionLocalPort, type)}});
            }
        }
        for (const FWPM_FILTER_CONDITION0& to : ipv6 ? local6 : local4) {
            plans.push_back({layer, 9, FWP_ACTION_PERMIT, {to}});
        }
        plans.push_back({layer, 0, FWP_ACTION_BLOCK, {}});
    }
    Result<HANDLE> engine = addBlock(wfpKillSwitchName, plans);
    if (!engine.ok()) return engine.error();
    removeKillSwitch();
    engine_ = *engine;
    return Error();
}

void WindowsLeakGuard::removeKillSwitch() {
    if (engine_ == nullptr) return;
    (void)api_.FwpmEngineClose0(engine_);
    engine_ = nullptr;
}

Error WindowsLeakGuard::blockIPv6(uint64_t tunLUID) {
    std::vector<FWP_V6_ADDR_AND_MASK> onLink = {prefix6(0xfe, 0x80, 10), prefix6(0xff, 0, 8)};
    Result<std::vector<FWP_V6_ADDR_AND_MASK>> more = onLinkPrefixes6(ip_, tunLUID);
    if (!more.ok()) return more.error();
    onLink.insert(onLink.end(), more->begin(), more->end());

    UINT64 luid = tunLUID;
    // Weight 15: loopback; 14: the tunnel adapter; 13: our process; 12: the local network; 0: the
    // rest blocked. Outbound flows and flows that start inbound alike.
    std::vector<WfpFilterPlan> plans;
    for (const GUID* layer : {&wfpLayerAleAuthConnectV6, &wfpLayerAleAuthRecvAcceptV6}) {
        plans.push_back({layer, 15, FWP_ACTION_PERMIT, {loopback()}});
        plans.push_back({layer, 14, FWP_ACTION_PERMIT, {onInterface(luid)}});
        for (FWP_V6_ADDR_AND_MASK& m : onLink) {
            FWPM_FILTER_CONDITION0 c = condition(wfpConditionRemoteAddress, FWP_MATCH_EQUAL);
            c.conditionValue.type = FWP_V6_ADDR_MASK;
            c.conditionValue.v6AddrMask = &m;
            plans.push_back({layer, 12, FWP_ACTION_PERMIT, {c}});
        }
        plans.push_back({layer, 0, FWP_ACTION_BLOCK, {}});
    }
    Result<HANDLE> engine = addBlock(wfpIPv6BlockName, plans);
    if (!engine.ok()) return engine.error();
    unblockIPv6();
    engine6_ = *engine;
    return Error();
}

void WindowsLeakGuard::unblockIPv6() {
    if (engine6_ == nullptr) return;
    (void)api_.FwpmEngineClose0(engine6_);
    engine6_ = nullptr;
}

}  // namespace quellmark
