// The filtering-platform binding of the DNS block over recording fakes: a dynamic session, one
// transaction, the sublayer and the filters it adds at both connect layers, the engine handle
// closed to remove them, and the clean-up when a step fails.
#include "platform/windows/leakguard_windows.h"

#include <gtest/gtest.h>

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
};
FakeWfp* w = nullptr;
HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5a);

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
    return "?";
}

DWORD WINAPI fOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W*,
                   const FWPM_SESSION0* session, HANDLE* engine) {
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(authn, UINT32(RPC_C_AUTHN_WINNT));
    w->sessionFlags = session ? session->flags : 0;
    w->log.push_back("open");
    if (w->openError) return w->openError;
    *engine = kEngine;
    return ERROR_SUCCESS;
}
DWORD WINAPI fClose(HANDLE engine) {
    EXPECT_EQ(engine, kEngine);
    w->log.push_back("close");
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
DWORD WINAPI fSublayer(HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
    EXPECT_TRUE(same(s->subLayerKey, wfpQuellmarkSublayer));
    w->log.push_back(strprintf("sublayer weight %u", static_cast<unsigned>(s->weight)));
    return ERROR_SUCCESS;
}
DWORD WINAPI fFilter(HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64*) {
    if (w->filters++ == w->filterFailsAt) return 0x80320009;  // FWP_E_INVALID_CONDITION... any
    EXPECT_TRUE(same(f->subLayerKey, wfpQuellmarkSublayer));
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

WfpApi fakeApi() {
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
    void TearDown() override { w = nullptr; }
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
            WindowsLeakGuard g(fakeApi());
            ASSERT_FALSE(g.blockDNS(100, *parseAddr(tc.endpoint), 51820));
            EXPECT_EQ(fake.sessionFlags, fwpmSessionFlagDynamic);
            std::vector<std::string> want = {"open", "begin", "sublayer weight 65535"};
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
            EXPECT_EQ(fake.log, std::vector<std::string>{"close"});
            // A new block after the old one went.
            ASSERT_FALSE(g.blockDNS(100, *parseAddr(tc.endpoint), 51820));
            fake.log.clear();
        }
        EXPECT_EQ(fake.log, std::vector<std::string>{"close"}) << "the destructor unblocks";
    }
}

TEST_F(LeakGuardWindows, AFailedStepAbortsAndClosesTheSession) {
    WindowsLeakGuard g(fakeApi());
    fake.filterFailsAt = 2;
    Error e = g.blockDNS(100, *parseAddr("203.0.113.7"), 51820);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("FwpmFilterAdd0"), std::string::npos) << e.message();
    ASSERT_GE(fake.log.size(), 2u);
    EXPECT_EQ(fake.log[fake.log.size() - 2], "abort");
    EXPECT_EQ(fake.log.back(), "close");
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

TEST_F(LeakGuardWindows, MissingLibraryIsAnError) {
    WfpApi none{};
    WindowsLeakGuard g(none);
    Error e = g.blockDNS(100, *parseAddr("203.0.113.7"), 51820);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "the Windows Filtering Platform (fwpuclnt.dll) is not available on this system");
}

}  // namespace
}  // namespace quellmark
