// The filtering-platform binding of the kill switch and the IPv6 block over a fake of the filtering
// engine's object store: a dynamic session each, one transaction, a sublayer under a key of its own
// and the filters added at their layers, the engine handle closed to remove them, blocks that
// replace or stand beside others without a clash of keys, and the clean-up when a step fails.
#include "platform/windows/leakguard_windows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"

namespace quellmark {
namespace {

// The fake keeps the filtering engine's object store: sessions, their transactions, and the
// sublayers and filters each one owns. It refuses what the documentation says the engine
// refuses, with the documented code; misuse the documentation gives no code for is recorded as a
// fault and fails the test.
struct FakeWfp {
    struct Session {
        bool open = true;
        bool dynamic = false;
        bool txn = false;
    };
    struct Sublayer {
        GUID key;
        uintptr_t owner;  // the session
        bool committed;
        std::string block;  // blockName of its display name
    };
    struct Filter {
        uintptr_t owner;
        bool committed;
        std::string line;  // as logged
    };
    std::vector<std::string> log;
    std::vector<std::string> faults;
    std::map<uintptr_t, Session> sessions;  // by handle; the n-th session opened is n
    std::vector<Sublayer> sublayers;
    std::vector<Filter> filters;
    int filterFailsAt = -1;  // the index of the FwpmFilterAdd0 call that fails
    int filterAdds = 0;
    DWORD openError = 0;
    UINT32 uuids = 0;                         // keys made so far
    int blobsOut = 0;                         // application ids not freed
    std::vector<MIB_IPFORWARD_ROW2> routes6;  // the IPv6 route table
    DWORD routesError = 0;
    int tablesOut = 0;

    Session* session(HANDLE engine) {
        auto it = sessions.find(reinterpret_cast<uintptr_t>(engine));
        if (it == sessions.end() || !it->second.open) {
            faults.push_back("a call on a handle that is not an open session");
            return nullptr;
        }
        return &it->second;
    }
    // Drops the objects of `owner` that are uncommitted (or all of them).
    void drop(uintptr_t owner, bool all) {
        auto gone = [&](const auto& o) { return o.owner == owner && (all || !o.committed); };
        std::erase_if(sublayers, gone);
        std::erase_if(filters, gone);
    }
    // The filters in force: committed, in sessions that are open.
    std::vector<std::string> installed() const {
        std::vector<std::string> out;
        for (const Filter& f : filters) {
            if (f.committed) out.push_back(f.line);
        }
        return out;
    }
};
FakeWfp* w = nullptr;

std::string handleText(HANDLE engine) {
    return std::to_string(reinterpret_cast<uintptr_t>(engine));
}

bool same(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string conditionText(const FWPM_FILTER_CONDITION0& c) {
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    if (same(c.fieldKey, wfpConditionFlags) && c.matchType == FWP_MATCH_FLAGS_ALL_SET &&
        v.type == FWP_UINT32) {
        return strprintf("flags&%u", static_cast<unsigned>(v.uint32));
    }
    if (same(c.fieldKey, wfpConditionLocalInterface) && v.type == FWP_UINT64) {
        return strprintf("if=%llu", static_cast<unsigned long long>(*v.uint64));
    }
    if (same(c.fieldKey, wfpConditionRemotePort) && v.type == FWP_UINT16) {
        return strprintf("port=%u", static_cast<unsigned>(v.uint16));
    }
    if (same(c.fieldKey, wfpConditionLocalPort) && v.type == FWP_UINT16) {
        return strprintf("lport=%u", static_cast<unsigned>(v.uint16));
    }
    if (same(c.fieldKey, wfpConditionIpProtocol) && v.type == FWP_UINT8) {
        return strprintf("proto=%u", static_cast<unsigned>(v.uint8));
    }
    if (same(c.fieldKey, wfpConditionRemoteAddress) && v.type == FWP_V4_ADDR_MASK) {
        // Address and mask in host byte order; the mask's ones come first.
        const UINT32 mask = v.v4AddrMask->mask;
        const int bits = std::popcount(mask);
        if (bits != 32 && (mask >> (32 - bits)) << (32 - bits) != mask) return "?";
        return strprintf("addr=%s/%d", IPAddr::v4(v.v4AddrMask->addr).str().c_str(), bits);
    }
    if (same(c.fieldKey, wfpConditionRemoteAddress) && v.type == FWP_V6_ADDR_MASK) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), v.v6AddrMask->addr, 16);
        return strprintf("addr=%s/%u", IPAddr::v6(b).str().c_str(),
                         static_cast<unsigned>(v.v6AddrMask->prefixLength));
    }
    if (same(c.fieldKey, wfpConditionAleAppId) && v.type == FWP_BYTE_BLOB_TYPE && v.byteBlob) {
        // The fake's application ids hold the file name they were made from.
        return "app=" + wideToUtf8(std::wstring(reinterpret_cast<const wchar_t*>(v.byteBlob->data),
                                                v.byteBlob->size / sizeof(wchar_t)));
    }
    return "?";
}

// FwpmEngineOpen0 (Microsoft Learn, fwpmu.h): opens a session; a dynamic one's objects are
// deleted when it closes.
DWORD WINAPI fOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W*,
                   const FWPM_SESSION0* session, HANDLE* engine) {
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(authn, UINT32(RPC_C_AUTHN_WINNT));
    w->log.push_back("open");
    if (w->openError) return w->openError;
    const uintptr_t h = w->sessions.size() + 1;
    w->sessions[h].dynamic = session && (session->flags & fwpmSessionFlagDynamic) != 0;
    if (!w->sessions[h].dynamic) w->faults.push_back("a session that is not dynamic");
    *engine = reinterpret_cast<HANDLE>(h);
    return ERROR_SUCCESS;
}
// FwpmEngineClose0: a transaction in progress is aborted; "FWPM_SESSION_FLAG_DYNAMIC: all
// objects added during the session are automatically deleted when the session ends"
// (FWPM_SESSION0).
DWORD WINAPI fClose(HANDLE engine) {
    w->log.push_back("close " + handleText(engine));
    FakeWfp::Session* s = w->session(engine);
    if (!s) return ERROR_INVALID_HANDLE;
    s->open = false;
    w->drop(reinterpret_cast<uintptr_t>(engine), s->dynamic);
    return ERROR_SUCCESS;
}
// FwpmTransactionBegin0: one explicit transaction per session at a time; WFP Error Codes:
// FWP_E_TXN_IN_PROGRESS, "the call is not allowed from within an explicit transaction".
DWORD WINAPI fBegin(HANDLE engine, UINT32 flags) {
    EXPECT_EQ(flags, 0u);
    w->log.push_back("begin");
    FakeWfp::Session* s = w->session(engine);
    if (!s) return ERROR_INVALID_HANDLE;
    if (s->txn) return DWORD(FWP_E_TXN_IN_PROGRESS);
    s->txn = true;
    return ERROR_SUCCESS;
}
// FwpmTransactionCommit0 and FwpmTransactionAbort0: WFP Error Codes: FWP_E_NO_TXN_IN_PROGRESS,
// "the call must be made from within an explicit transaction".
DWORD WINAPI fEnd(HANDLE engine, bool commit) {
    w->log.push_back(commit ? "commit" : "abort");
    FakeWfp::Session* s = w->session(engine);
    if (!s) return ERROR_INVALID_HANDLE;
    if (!s->txn) return DWORD(FWP_E_NO_TXN_IN_PROGRESS);
    s->txn = false;
    const uintptr_t h = reinterpret_cast<uintptr_t>(engine);
    if (!commit) {
        w->drop(h, false);
        return ERROR_SUCCESS;
    }
    for (auto& l : w->sublayers) l.committed |= l.owner == h;
    for (auto& f : w->filters) f.committed |= f.owner == h;
    return ERROR_SUCCESS;
}
DWORD WINAPI fCommit(HANDLE engine) {
    return fEnd(engine, true);
}
DWORD WINAPI fAbort(HANDLE engine) {
    return fEnd(engine, false);
}
// What the fake calls a sublayer in the log: its display name's block.
std::string blockName(const wchar_t* name) {
    const std::wstring n = name ? name : L"";
    return n == wfpKillSwitchName ? "kill" : n == wfpIPv6BlockName ? "ipv6" : "?";
}
// FwpmSubLayerAdd0; WFP Error Codes: FWP_E_ALREADY_EXISTS, an object with that key already
// exists, whichever session (open, or still being removed after its process ended) owns it.
DWORD WINAPI fSublayer(HANDLE engine, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
    w->log.push_back(strprintf("sublayer %s weight %u", blockName(s->displayData.name).c_str(),
                               static_cast<unsigned>(s->weight)));
    if (!w->session(engine)) return ERROR_INVALID_HANDLE;
    for (const auto& l : w->sublayers) {
        if (same(l.key, s->subLayerKey)) return DWORD(FWP_E_ALREADY_EXISTS);
    }
    w->sublayers.push_back({s->subLayerKey, reinterpret_cast<uintptr_t>(engine), false,
                            blockName(s->displayData.name)});
    return ERROR_SUCCESS;
}
// FwpmFilterAdd0; WFP Error Codes: FWP_E_LAYER_NOT_FOUND and FWP_E_SUBLAYER_NOT_FOUND for a
// layer or sublayer that does not exist (another session's uncommitted sublayer is not there for
// this one).
DWORD WINAPI fFilter(HANDLE engine, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64*) {
    if (w->filterAdds++ == w->filterFailsAt) return DWORD(FWP_E_INVALID_WEIGHT);  // any failure
    if (!w->session(engine)) return ERROR_INVALID_HANDLE;
    const uintptr_t h = reinterpret_cast<uintptr_t>(engine);
    std::string line = same(f->layerKey, wfpLayerAleAuthConnectV4)      ? "v4"
                       : same(f->layerKey, wfpLayerAleAuthRecvAcceptV4) ? "v4in"
                       : same(f->layerKey, wfpLayerAleAuthConnectV6)    ? "v6"
                       : same(f->layerKey, wfpLayerAleAuthRecvAcceptV6) ? "v6in"
                                                                        : "";
    if (line.empty()) return DWORD(FWP_E_LAYER_NOT_FOUND);
    // Filtering Condition Data Types: a remote address is FWP_V4_ADDR_MASK or FWP_UINT32 in the
    // IPv4 stack, FWP_V6_ADDR_MASK or FWP_BYTE_ARRAY16_TYPE in the IPv6 stack (Filtering
    // conditions available at each filtering layer: the V4 and V6 layers are the two stacks').
    const bool v6Layer = line[1] == '6';
    for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0& c = f->filterCondition[i];
        if (!same(c.fieldKey, wfpConditionRemoteAddress)) continue;
        const FWP_DATA_TYPE t = c.conditionValue.type;
        const bool v6Value = t == FWP_V6_ADDR_MASK || t == FWP_BYTE_ARRAY16_TYPE;
        const bool v4Value = t == FWP_V4_ADDR_MASK || t == FWP_UINT32;
        if (v6Layer ? !v6Value : !v4Value) w->faults.push_back("an address of the other family");
    }
    const FakeWfp::Sublayer* sub = nullptr;
    for (const auto& l : w->sublayers) {
        if (same(l.key, f->subLayerKey) && (l.committed || l.owner == h)) sub = &l;
    }
    if (!sub) return DWORD(FWP_E_SUBLAYER_NOT_FOUND);
    if (sub->owner != h) w->faults.push_back("a filter in another session's sublayer");
    EXPECT_EQ(blockName(f->displayData.name), sub->block) << "named after its block";
    EXPECT_EQ(f->weight.type, FWP_UINT8);
    line += strprintf(" w%u", static_cast<unsigned>(f->weight.uint8));
    // FWPM_FILTER0: FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT makes the action hard.
    if (f->flags & fwpmFilterFlagClearActionRight) line += " hard";
    line += f->action.type == FWP_ACTION_PERMIT  ? " permit"
            : f->action.type == FWP_ACTION_BLOCK ? " block"
                                                 : " action?";
    for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
        // Two appends: g++ 12 at -O3 warns (-Wrestrict) about " " + std::string.
        line += ' ';
        line += conditionText(f->filterCondition[i]);
    }
    w->log.push_back(line);
    w->filters.push_back({h, false, line});
    return ERROR_SUCCESS;
}
// FwpmGetAppIdFromFileName0: "the caller must free the returned object by a call to
// FwpmFreeMemory0"; FwpmFreeMemory0 sets the pointer to NULL.
DWORD WINAPI fAppId(const wchar_t* file, FWP_BYTE_BLOB** id) {
    const size_t bytes = std::wcslen(file) * sizeof(wchar_t);
    auto* b = static_cast<FWP_BYTE_BLOB*>(std::malloc(sizeof(FWP_BYTE_BLOB) + bytes));
    b->size = UINT32(bytes);
    b->data = reinterpret_cast<UINT8*>(b + 1);
    std::memcpy(b->data, file, bytes);
    w->blobsOut++;
    *id = b;
    return ERROR_SUCCESS;
}
void WINAPI fFree(void** p) {
    if (*p == nullptr) return;
    w->blobsOut--;
    std::free(*p);
    *p = nullptr;
}
RPC_STATUS RPC_ENTRY fUuid(UUID* u) {
    *u = GUID{++w->uuids, 0x7a11, 0x4d8e, {0x9a, 0x1f, 0x53, 0x71, 0x0c, 0xd2, 0x8e, 0x44}};
    return RPC_S_OK;
}

DWORD WINAPI fRoutes(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
    EXPECT_EQ(family, AF_INET6);
    if (w->routesError) return w->routesError;
    const std::vector<MIB_IPFORWARD_ROW2>& rows = w->routes6;
    size_t bytes = offsetof(MIB_IPFORWARD_TABLE2, Table) +
                   sizeof(MIB_IPFORWARD_ROW2) * (rows.empty() ? 1 : rows.size());
    auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(std::calloc(1, bytes));
    t->NumEntries = ULONG(rows.size());
    for (size_t i = 0; i < rows.size(); i++) t->Table[i] = rows[i];
    w->tablesOut++;
    *table = t;
    return NO_ERROR;
}
void WINAPI fFreeWfp(PVOID p) {
    w->tablesOut--;
    std::free(p);
}

// A route of the IPv6 table: "prefix/len" on interface luid, with a next hop or on-link ("").
MIB_IPFORWARD_ROW2 route6(uint64_t luid, const char* prefix, const char* hop) {
    MIB_IPFORWARD_ROW2 r{};
    r.InterfaceLuid.Value = luid;
    IPPrefix p = *parsePrefix(prefix);
    r.DestinationPrefix.Prefix.si_family = AF_INET6;
    std::memcpy(&r.DestinationPrefix.Prefix.Ipv6.sin6_addr, p.addr.data(), 16);
    r.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.bits);
    r.NextHop.si_family = AF_INET6;
    if (*hop) std::memcpy(&r.NextHop.Ipv6.sin6_addr, parseAddr(hop)->data(), 16);
    return r;
}

IpHelperApi fakeIpHelper() {
    IpHelperApi a{};
    a.GetIpForwardTable2 = fRoutes;
    a.FreeMibTable = fFreeWfp;
    return a;
}

WfpApi fakeWfpApi() {
    WfpApi a{};
    a.FwpmEngineOpen0 = fOpen;
    a.FwpmEngineClose0 = fClose;
    a.FwpmTransactionBegin0 = fBegin;
    a.FwpmTransactionCommit0 = fCommit;
    a.FwpmTransactionAbort0 = fAbort;
    a.FwpmSubLayerAdd0 = fSublayer;
    a.FwpmFilterAdd0 = fFilter;
    a.FwpmGetAppIdFromFileName0 = fAppId;
    a.FwpmFreeMemory0 = fFree;
    a.UuidCreate = fUuid;
    return a;
}

const std::wstring ownExe = L"C:\\Program Files\\Quellmark\\quellmark-core.exe";
const char* ownApp = "app=C:\\Program Files\\Quellmark\\quellmark-core.exe";

struct LeakGuardWindows : ::testing::Test {
    FakeWfp fake;
    void SetUp() override { w = &fake; }
    void TearDown() override {
        EXPECT_EQ(fake.tablesOut, 0) << "every route table freed";
        EXPECT_EQ(fake.blobsOut, 0) << "every application id freed";
        EXPECT_TRUE(fake.faults.empty()) << fake.faults.front();
        w = nullptr;
    }
    WindowsLeakGuard guard() { return WindowsLeakGuard(fakeWfpApi(), fakeIpHelper(), ownExe); }
};

// A kill switch's policy: the tunnel adapter 100, a DNS server of each family, the on-link
// prefixes onLink (of either family) and a DisallowedIPs address of each family.
KillSwitchPolicy policy(std::vector<const char*> onLink = {"192.168.1.0/24"}) {
    KillSwitchPolicy p;
    p.tunLUID = 100;
    p.endpoint = *parseAddr("203.0.113.7");
    p.endpointPort = 51820;
    p.dnsServers = {*parseAddr("10.8.0.1"), *parseAddr("fd00:8::1")};
    for (const char* x : onLink) p.onLink.push_back(*parsePrefix(x));
    p.disallowed = {*parseAddr("198.51.100.9"), *parseAddr("2001:db8::9")};
    return p;
}

// The kill switch's filters for a policy of the on-link prefixes lan and local6: at each of the
// four layers loopback, the tunnel adapter and our own process (its WireGuard datagrams and
// look-ups, wherever the endpoint is) permitted; DNS to the configured server of the layer's
// family permitted and to any other blocked hard (so no other sublayer's hard permit overrides
// it, and the LAN's resolver is not asked); DHCP, IPv6 router and neighbour discovery, the local
// network and the DisallowedIPs address permitted; the rest blocked hard.
std::vector<std::string> killFilters(const char* lan, std::vector<const char*> local6) {
    std::vector<std::string> want;
    const char* layers[] = {"v4", "v4in", "v6", "v6in"};
    for (const char* l : layers) want.push_back(strprintf("%s w13 permit %s", l, ownApp));
    for (const char* l : layers) {
        const bool v6 = l[1] == '6';
        want.push_back(strprintf("%s w15 permit flags&1", l));
        want.push_back(strprintf("%s w14 permit if=100", l));
        want.push_back(
            strprintf("%s w12 permit addr=%s port=53", l, v6 ? "fd00:8::1/128" : "10.8.0.1/32"));
        want.push_back(strprintf("%s w11 hard block port=53", l));
        want.push_back(strprintf("%s w10 permit proto=17 lport=%s", l, v6 ? "546" : "68"));
        std::vector<std::string> local;
        if (v6) {
            for (int type = 133; type <= 137; type++) {
                want.push_back(strprintf("%s w10 permit proto=58 lport=%d", l, type));
            }
            local = {"fe80::/10", "ff00::/8"};
            local.insert(local.end(), local6.begin(), local6.end());
            local.push_back("2001:db8::9/128");
        } else {
            local = {"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", lan, "198.51.100.9/32"};
        }
        for (const std::string& d : local) {
            want.push_back(strprintf("%s w9 permit addr=%s", l, d.c_str()));
        }
        want.push_back(strprintf("%s w0 hard block", l));
    }
    return want;
}

// The policy's on-link prefixes of both families are all the kill switch lets through of the
// local network: the route table (which names another IPv6 prefix here) is not read for it.
TEST_F(LeakGuardWindows, KillSwitchIsOneTransactionInADynamicSessionAndCloseRemovesIt) {
    constexpr uint64_t eth = 7;
    fake.routes6 = {route6(eth, "2001:db8:5::/64", "")};
    const std::vector<const char*> onLink = {"192.168.1.0/24", "2001:db8:1::/64"};
    {
        WindowsLeakGuard g = guard();
        ASSERT_FALSE(g.setKillSwitch(policy(onLink)));
        std::vector<std::string> want = {"open", "begin", "sublayer kill weight 65535"};
        for (const std::string& f : killFilters("192.168.1.0/24", {"2001:db8:1::/64"})) {
            want.push_back(f);
        }
        want.push_back("commit");
        EXPECT_EQ(fake.log, want);
        fake.log.clear();
        g.removeKillSwitch();
        g.removeKillSwitch();
        EXPECT_EQ(fake.log, std::vector<std::string>{"close 1"});
        EXPECT_TRUE(fake.installed().empty());
        EXPECT_TRUE(fake.sublayers.empty());
        // A new block after the old one went.
        ASSERT_FALSE(g.setKillSwitch(policy(onLink)));
        EXPECT_EQ(fake.installed(), killFilters("192.168.1.0/24", {"2001:db8:1::/64"}));
        fake.log.clear();
    }
    EXPECT_EQ(fake.log, std::vector<std::string>{"close 2"}) << "the destructor removes it";
    EXPECT_TRUE(fake.installed().empty());
}

// A network change: the new policy is committed before the old session closes; one that cannot
// be set leaves the old one in force.
TEST_F(LeakGuardWindows, KillSwitchReplacesItselfOnlyOnceTheNewOneHolds) {
    WindowsLeakGuard g = guard();
    ASSERT_FALSE(g.setKillSwitch(policy()));
    fake.log.clear();
    Error moved = g.setKillSwitch(policy({"10.9.0.0/16"}));
    ASSERT_FALSE(moved) << moved.message();
    EXPECT_EQ(fake.log[fake.log.size() - 2], "commit");
    EXPECT_EQ(fake.log.back(), "close 1");
    EXPECT_EQ(fake.installed(), killFilters("10.9.0.0/16", {}));

    fake.filterFailsAt = fake.filterAdds + 5;
    ASSERT_TRUE(g.setKillSwitch(policy()));
    EXPECT_EQ(fake.log.back(), "close 3") << "the failed session is closed";
    EXPECT_EQ(fake.installed(), killFilters("10.9.0.0/16", {}));
    fake.log.clear();
    g.removeKillSwitch();
    EXPECT_EQ(fake.log, std::vector<std::string>{"close 2"});
}

// Each session keys its sublayer afresh: a second run's blocks go in while the first run's
// session still holds its own (a restart before the system has removed a killed run's dynamic
// session), and each run's close takes only its own.
TEST_F(LeakGuardWindows, RunsWhoseSessionsOverlapEachSetTheirBlocks) {
    WindowsLeakGuard first = guard(), second = guard();
    ASSERT_FALSE(first.setKillSwitch(policy()));
    ASSERT_FALSE(first.blockIPv6(100));
    Error kill = second.setKillSwitch(policy());
    EXPECT_FALSE(kill) << kill.message();
    Error v6 = second.blockIPv6(200);
    EXPECT_FALSE(v6) << v6.message();
    EXPECT_EQ(fake.sublayers.size(), 4u);
    first.removeKillSwitch();
    first.unblockIPv6();
    ASSERT_EQ(fake.sublayers.size(), 2u);
    for (const auto& l : fake.sublayers) EXPECT_GE(l.owner, 3u) << "the second run's";
}

TEST_F(LeakGuardWindows, AFailedStepAbortsAndClosesTheSession) {
    WindowsLeakGuard g = guard();
    fake.filterFailsAt = 2;
    Error e = g.setKillSwitch(policy());
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FwpmFilterAdd0"), std::string::npos) << e.message();
    ASSERT_GE(fake.log.size(), 2u);
    EXPECT_EQ(fake.log[fake.log.size() - 2], "abort");
    EXPECT_EQ(fake.log.back(), "close 1");
    EXPECT_TRUE(fake.sublayers.empty() && fake.filters.empty()) << "nothing stays behind";
    fake.log.clear();
    g.removeKillSwitch();
    EXPECT_TRUE(fake.log.empty()) << "nothing is left to close";

    fake.openError = ERROR_ACCESS_DENIED;
    e = g.setKillSwitch(policy());
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FwpmEngineOpen0"), std::string::npos) << e.message();
    EXPECT_EQ(fake.log, std::vector<std::string>{"open"});
}

// Windows keeps an on-link route for each prefix of the local network (and a /128 for each own
// address); those stay reachable, as link-local and multicast destinations, and everything else
// is blocked, for outbound flows and for flows that start inbound alike. The tunnel adapter's own
// routes and routes through a gateway are not local.
TEST_F(LeakGuardWindows, IPv6BlockKeepsTheLocalNetworkAndReplacesItselfOnlyOnceTheNewOneHolds) {
    constexpr uint64_t eth = 7, wifi = 9, tun = 100;
    fake.routes6 = {
        route6(eth, "::/0", "fe80::1"),         route6(eth, "2001:db8:1::/64", ""),
        route6(eth, "2001:db8:1::5/128", ""),   route6(eth, "fe80::/64", ""),
        route6(eth, "fe80::5/128", ""),         route6(eth, "ff00::/8", ""),
        route6(wifi, "fd00:9::/48", "fe80::2"), route6(wifi, "fd00:7::/64", ""),
        route6(tun, "2001:db8:77::/64", ""),
    };
    auto filters = [](std::vector<const char*> local) {
        std::vector<std::string> want;
        for (const char* l : {"v6", "v6in"}) {
            want.push_back(strprintf("%s w13 permit %s", l, ownApp));
        }
        local.insert(local.begin(), {"fe80::/10", "ff00::/8"});
        for (const char* l : {"v6", "v6in"}) {
            want.push_back(strprintf("%s w15 permit flags&1", l));
            want.push_back(strprintf("%s w14 permit if=100", l));
            for (const char* p : local) want.push_back(strprintf("%s w12 permit addr=%s", l, p));
            want.push_back(strprintf("%s w0 hard block", l));
        }
        return want;
    };
    WindowsLeakGuard g = guard();
    ASSERT_FALSE(g.blockIPv6(tun));
    std::vector<std::string> want = {"open", "begin", "sublayer ipv6 weight 65535"};
    for (const std::string& f : filters({"2001:db8:1::/64", "2001:db8:1::5/128", "fd00:7::/64"})) {
        want.push_back(f);
    }
    want.push_back("commit");
    EXPECT_EQ(fake.log, want);

    // A kill switch beside it is a session of its own, and goes without taking the other.
    ASSERT_FALSE(g.setKillSwitch(policy()));
    fake.log.clear();
    g.removeKillSwitch();
    EXPECT_EQ(fake.log, std::vector<std::string>{"close 2"});

    // The network changed: the new block is committed before the old one closes, and then holds
    // the new network's prefixes alone.
    fake.routes6 = {route6(wifi, "2001:db8:2::/64", "")};
    fake.log.clear();
    Error moved = g.blockIPv6(tun);
    ASSERT_FALSE(moved) << moved.message();
    EXPECT_EQ(fake.log.back(), "close 1");
    EXPECT_EQ(fake.log[fake.log.size() - 2], "commit");
    EXPECT_EQ(fake.installed(), filters({"2001:db8:2::/64"}));

    // A new block that fails leaves the old one in place.
    fake.filterFailsAt = fake.filterAdds + 1;
    ASSERT_TRUE(g.blockIPv6(tun));
    EXPECT_EQ(fake.log.back(), "close 4") << "the failed session is closed";
    fake.routesError = ERROR_NOT_ENOUGH_MEMORY;
    Error e = g.blockIPv6(tun);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("GetIpForwardTable2"), std::string::npos) << e.message();
    EXPECT_EQ(fake.installed(), filters({"2001:db8:2::/64"}));

    fake.log.clear();
    g.unblockIPv6();
    g.unblockIPv6();
    EXPECT_EQ(fake.log, std::vector<std::string>{"close 3"});
    EXPECT_TRUE(fake.installed().empty());
}

TEST_F(LeakGuardWindows, MissingLibraryIsAnError) {
    WfpApi none{};
    WindowsLeakGuard g(none, fakeIpHelper(), ownExe);
    Error e = g.setKillSwitch(policy());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "the Windows Filtering Platform (fwpuclnt.dll) is not available on this system");
}

}  // namespace
}  // namespace quellmark
