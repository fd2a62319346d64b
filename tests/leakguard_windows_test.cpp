// The filtering-platform binding of the DNS and IPv6 blocks over recording fakes: a dynamic session
// each, one transaction, the sublayer and the filters added at the connect layers, the engine
// handle closed to remove them, and the clean-up when a step fails.
#include "platform/windows/leakguard_windows.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"

namespace quellmark {
namespace {

struct FakeWfp {
    std::vector<std::string> log;
    UINT32 sessionFlags = 0;
    int filterFailsAt = -1;  // the index of the FwpmFilterAdd0 call that fails
    int filters = 0;
    DWORD openError = 0;
    uintptr_t opened = 0;                     // sessions opened so far; the n-th one's handle is n
    std::vector<MIB_IPFORWARD_ROW2> routes6;  // the IPv6 route table
    DWORD routesError = 0;
    int tablesOut = 0;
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
    if (same(c.fieldKey, wfpConditionProtocol) && v.type == FWP_UINT8) {
        return strprintf("proto=%u", static_cast<unsigned>(v.uint8));
    }
    if (same(c.fieldKey, wfpConditionRemoteAddress) && v.type == FWP_UINT32) {
        return "addr=" + IPAddr::v4(v.uint32).str();
    }
    if (same(c.fieldKey, wfpConditionRemoteAddress) && v.type == FWP_BYTE_ARRAY16_TYPE) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), v.byteArray16->byteArray16, 16);
        return "addr=" + IPAddr::v6(b).str();
    }
    if (same(c.fieldKey, wfpConditionRemoteAddress) && v.type == FWP_V6_ADDR_MASK) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), v.v6AddrMask->addr, 16);
        return strprintf("addr=%s/%u", IPAddr::v6(b).str().c_str(),
                         static_cast<unsigned>(v.v6AddrMask->prefixLength));
    }
    return "?";
}

DWORD WINAPI fOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W*,
                   const FWPM_SESSION0* session, HANDLE* engine) {
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(authn, UINT32(RPC_C_AUTHN_WINNT));
    w->sessionFlags = session ? session->flags : 0;
    w->log.push_back("open");
    if (w->openError) return w->openError;
    *engine = reinterpret_cast<HANDLE>(++w->opened);
    return ERROR_SUCCESS;
}
DWORD WINAPI fClose(HANDLE engine) {
    w->log.push_back("close " + handleText(engine));
    return ERROR_SUCCESS;
}
DWORD WINAPI fBegin(HANDLE, UINT32 flags) {
    EXPECT_EQ(flags, 0u);
    w->log.push_back("begin");
    return ERROR_SUCCESS;
}
DWORD WINAPI fCommit(HANDLE) {
    w->log.push_back("commit");
    return ERROR_SUCCESS;
}
DWORD WINAPI fAbort(HANDLE) {
    w->log.push_back("abort");
    return ERROR_SUCCESS;
}
const char* sublayerName(const GUID& key) {
    return same(key, wfpQuellmarkSublayer)       ? "dns"
           : same(key, wfpQuellmarkIPv6Sublayer) ? "ipv6"
                                                 : "?";
}
std::string lastSublayer;
DWORD WINAPI fSublayer(HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
    lastSublayer = sublayerName(s->subLayerKey);
    w->log.push_back(
        strprintf("sublayer %s weight %u", lastSublayer.c_str(), static_cast<unsigned>(s->weight)));
    return ERROR_SUCCESS;
}
DWORD WINAPI fFilter(HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64*) {
    if (w->filters++ == w->filterFailsAt) return 0x80320009;  // FWP_E_INVALID_CONDITION... any
    EXPECT_EQ(sublayerName(f->subLayerKey), lastSublayer) << "a filter in its block's sublayer";
    std::string line = same(f->layerKey, wfpLayerAleAuthConnectV4)   ? "v4"
                       : same(f->layerKey, wfpLayerAleAuthConnectV6) ? "v6"
                                                                     : "layer?";
    EXPECT_EQ(f->weight.type, FWP_UINT8);
    line += strprintf(" w%u", static_cast<unsigned>(f->weight.uint8));
    line += f->action.type == FWP_ACTION_PERMIT  ? " permit"
            : f->action.type == FWP_ACTION_BLOCK ? " block"
                                                 : " action?";
    for (UINT32 i = 0; i < f->numFilterConditions; ++i) {
        // Two appends: g++ 12 at -O3 warns (-Wrestrict) about " " + std::string.
        line += ' ';
        line += conditionText(f->filterCondition[i]);
    }
    w->log.push_back(line);
    return ERROR_SUCCESS;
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
    return a;
}

struct LeakGuardWindows : ::testing::Test {
    FakeWfp fake;
    void SetUp() override { w = &fake; }
    void TearDown() override {
        EXPECT_EQ(fake.tablesOut, 0) << "every route table freed";
        w = nullptr;
    }
};

TEST_F(LeakGuardWindows, BlockIsOneTransactionInADynamicSessionAndCloseRemovesIt) {
    struct Case {
        const char* endpoint;
        std::vector<std::string> v4extra, v6extra;
    };
    const Case cases[] = {
        {"203.0.113.7", {"v4 w13 permit addr=203.0.113.7 port=51820 proto=17"}, {}},
        {"2001:db8::7", {}, {"v6 w13 permit addr=2001:db8::7 port=51820 proto=17"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.endpoint);
        fake = FakeWfp{};
        {
            WindowsLeakGuard g(fakeWfpApi(), fakeIpHelper());
            ASSERT_FALSE(g.blockDNS(100, *parseAddr(tc.endpoint), 51820));
            EXPECT_EQ(fake.sessionFlags, fwpmSessionFlagDynamic);
            std::vector<std::string> want = {"open", "begin", "sublayer dns weight 65535"};
            for (bool v6 : {false, true}) {
                const char* l = v6 ? "v6" : "v4";
                want.push_back(strprintf("%s w15 permit flags&1", l));
                want.push_back(strprintf("%s w14 permit if=100", l));
                for (const auto& e : v6 ? tc.v6extra : tc.v4extra) want.push_back(e);
                want.push_back(strprintf("%s w0 block port=53", l));
            }
            want.push_back("commit");
            EXPECT_EQ(fake.log, want);
            fake.log.clear();
            g.unblockDNS();
            g.unblockDNS();
            EXPECT_EQ(fake.log, std::vector<std::string>{"close 1"});
            // A new block after the old one went.
            ASSERT_FALSE(g.blockDNS(100, *parseAddr(tc.endpoint), 51820));
            fake.log.clear();
        }
        EXPECT_EQ(fake.log, std::vector<std::string>{"close 2"}) << "the destructor unblocks";
    }
}

TEST_F(LeakGuardWindows, AFailedStepAbortsAndClosesTheSession) {
    WindowsLeakGuard g(fakeWfpApi(), fakeIpHelper());
    fake.filterFailsAt = 2;
    Error e = g.blockDNS(100, *parseAddr("203.0.113.7"), 51820);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FwpmFilterAdd0"), std::string::npos) << e.message();
    ASSERT_GE(fake.log.size(), 2u);
    EXPECT_EQ(fake.log[fake.log.size() - 2], "abort");
    EXPECT_EQ(fake.log.back(), "close 1");
    fake.log.clear();
    g.unblockDNS();
    EXPECT_TRUE(fake.log.empty()) << "nothing is left to close";

    fake = FakeWfp{};
    fake.openError = ERROR_ACCESS_DENIED;
    e = g.blockDNS(100, *parseAddr("203.0.113.7"), 51820);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FwpmEngineOpen0"), std::string::npos) << e.message();
    EXPECT_EQ(fake.log, std::vector<std::string>{"open"});
}

// Windows keeps an on-link route for each prefix of the local network (and a /128 for each own
// address); those stay reachable, as link-local and multicast destinations, and everything else
// is blocked. The tunnel adapter's own routes and routes through a gateway are not local.
TEST_F(LeakGuardWindows, IPv6BlockKeepsTheLocalNetworkAndReplacesItselfOnlyOnceTheNewOneHolds) {
    constexpr uint64_t eth = 7, wifi = 9, tun = 100;
    fake.routes6 = {
        route6(eth, "::/0", "fe80::1"),         route6(eth, "2001:db8:1::/64", ""),
        route6(eth, "2001:db8:1::5/128", ""),   route6(eth, "fe80::/64", ""),
        route6(eth, "fe80::5/128", ""),         route6(eth, "ff00::/8", ""),
        route6(wifi, "fd00:9::/48", "fe80::2"), route6(wifi, "fd00:7::/64", ""),
        route6(tun, "2001:db8:77::/64", ""),
    };
    WindowsLeakGuard g(fakeWfpApi(), fakeIpHelper());
    ASSERT_TRUE(g.canBlockIPv6());
    ASSERT_FALSE(g.blockIPv6(tun));
    EXPECT_EQ(fake.sessionFlags, fwpmSessionFlagDynamic);
    const std::vector<std::string> head = {
        "open",
        "begin",
        "sublayer ipv6 weight 65535",
        "v6 w15 permit flags&1",
        "v6 w14 permit if=100",
        "v6 w12 permit addr=fe80::/10",
        "v6 w12 permit addr=ff00::/8",
    };
    std::vector<std::string> want = head;
    for (const char* p : {"2001:db8:1::/64", "2001:db8:1::5/128", "fd00:7::/64"}) {
        want.push_back(strprintf("v6 w12 permit addr=%s", p));
    }
    want.push_back("v6 w0 block");
    want.push_back("commit");
    EXPECT_EQ(fake.log, want);

    // A kill switch beside it is a session of its own, and goes without taking the other.
    fake.log.clear();
    ASSERT_FALSE(g.blockDNS(tun, *parseAddr("203.0.113.7"), 51820));
    g.unblockDNS();
    EXPECT_EQ(fake.log.back(), "close 2");

    // The network changed: the new block is committed before the old one closes.
    fake.routes6 = {route6(wifi, "2001:db8:2::/64", "")};
    fake.log.clear();
    ASSERT_FALSE(g.blockIPv6(tun));
    want = head;
    want.push_back("v6 w12 permit addr=2001:db8:2::/64");
    want.push_back("v6 w0 block");
    want.push_back("commit");
    want.push_back("close 1");
    EXPECT_EQ(fake.log, want);

    // A new block that fails leaves the old one in place.
    fake.log.clear();
    fake.filterFailsAt = fake.filters + 1;
    ASSERT_TRUE(g.blockIPv6(tun));
    EXPECT_EQ(fake.log.back(), "close 4") << "the failed session is closed";
    fake.routesError = ERROR_NOT_ENOUGH_MEMORY;
    Error e = g.blockIPv6(tun);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("GetIpForwardTable2"), std::string::npos) << e.message();

    fake.log.clear();
    g.unblockIPv6();
    g.unblockIPv6();
    EXPECT_EQ(fake.log, std::vector<std::string>{"close 3"});
}

TEST_F(LeakGuardWindows, MissingLibraryIsAnError) {
    WfpApi none{};
    WindowsLeakGuard g(none, fakeIpHelper());
    Error e = g.blockDNS(100, *parseAddr("203.0.113.7"), 51820);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "the Windows Filtering Platform (fwpuclnt.dll) is not available on this system");
}

}  // namespace
}  // namespace quellmark
