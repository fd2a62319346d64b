// The WinDivert binding: the record's layout and its translation to the diversion contract's
// record, the version check and open failures, and batched receive and re-injection. The driver
// side is the test stand-in of WinDivert.dll (tests/standin/windivert), loaded from the build
// tree's standin directory.
#include "platform/windows/windivert_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

using testing::filler;
using testing::tcpPacket;
using testing::udpPacket;
using Bytes = std::vector<uint8_t>;

// The stand-in's test functions.
struct Standin {
    HMODULE module = nullptr;
    BOOL (*capture)(const char*, const void*, UINT, const WinDivertAddress*) = nullptr;
    BOOL (*sendCalls)(const char*, UINT*, UINT*) = nullptr;
    int (*sent)(const char*, UINT, void*, UINT, WinDivertAddress*) = nullptr;
    UINT (*opens)() = nullptr;
    int (*state)(const char*) = nullptr;
};

// Finds standin\WinDivert.dll in the test binary's directory or one above it.
Standin& standin() {
    static Standin s = [] {
        Standin r;
        wchar_t path[MAX_PATH];
        // GetModuleFileNameW gives the full path of the test executable, and n is the number of
        // characters it wrote.
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dir(path, n);
        // Each pass strips the last path component, so it tries up to three standin folders. For
        // C:\b\tests\Debug\t.exe the tries are C:\b\tests\Debug\standin, then C:\b\tests\standin,
        // then C:\b\standin, stopping at the first load that succeeds.
        for (int up = 0; up < 3 && r.module == nullptr; ++up) {
            dir = dir.substr(0, dir.find_last_of(L"\\/"));
            r.module = LoadLibraryW((dir + L"\\standin\\WinDivert.dll").c_str());
        }
        // If no copy loaded, every function pointer stays null and SetUp reports the missing DLL.
        if (r.module == nullptr) return r;
        // Each export is looked up by name and cast through void* to the exact pointer type of the
        // field it fills. A missing export leaves that field null.
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                reinterpret_cast<void*>(GetProcAddress(r.module, name)));
        };
        get(r.capture, "StandinCapture");
        get(r.sendCalls, "StandinSendCalls");
        get(r.sent, "StandinSent");
        get(r.opens, "StandinOpens");
        get(r.state, "StandinState");
        return r;
    }();
    return s;
}

class WinDivertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA("QM_WINDIVERT_VERSION", nullptr);
        SetEnvironmentVariableA("QM_WINDIVERT_OPEN_ERROR", nullptr);
        SetEnvironmentVariableA("QM_WINDIVERT_RELAY", nullptr);
        ASSERT_NE(standin().module, nullptr) << "standin\\WinDivert.dll not found";
        ASSERT_NE(standin().capture, nullptr);
        auto lib = WinDivertLib::bind(standin().module);
        ASSERT_TRUE(lib.ok()) << lib.error().message();
        lib_ = *lib;
    }

    // Opens with priority 0. A failure is recorded as a non-fatal expectation and yields null, so
    // callers follow with ASSERT_TRUE(h).
    std::unique_ptr<DivertHandle> open(const std::string& filter, DivertLayer layer,
                                       uint64_t flags) {
        auto h = lib_->open(filter, layer, 0, flags);
        EXPECT_TRUE(h.ok()) << h.error().message();
        return h.ok() ? std::move(*h) : nullptr;
    }

    std::shared_ptr<WinDivertLib> lib_;
};

// Builds a network-layer packet record with all three checksum-valid flags set. The memset zeroes
// padding and the unused parts of the union, so bytesOf comparisons see only the fields set here.
WinDivertAddress netRecord(bool outbound, uint32_t ifIdx, uint32_t subIfIdx, int64_t ts) {
    WinDivertAddress a;
    std::memset(&a, 0, sizeof a);
    a.Timestamp = ts;
    a.Layer = winDivertLayerNetwork;
    a.Event = winDivertEventNetworkPacket;
    a.Outbound = outbound;
    a.IPChecksum = a.TCPChecksum = a.UDPChecksum = 1;
    a.Network.IfIdx = ifIdx;
    a.Network.SubIfIdx = subIfIdx;
    return a;
}

// Copies the raw record, padding included, so two records compare equal only if every byte
// matches.
Bytes bytesOf(const WinDivertAddress& a) {
    Bytes b(sizeof a);
    std::memcpy(b.data(), &a, sizeof a);
    return b;
}

// Each case sets one field on an otherwise zeroed record and demands that exactly one byte be
// nonzero. For example, Outbound is the second flag bit, so byte 10 must read 0x02 and every other
// byte 0.
TEST_F(WinDivertTest, FlagBitsSitWhereTheDocumentedLayoutPutsThem) {
    // The bit fields follow Layer (8 bits) and Event (8 bits) in the 32-bit word at offset 8.
    struct Case {
        const char* field;
        void (*set)(WinDivertAddress&);
        size_t byte;
        uint8_t value;
    } cases[] = {
        {"Layer", [](WinDivertAddress& a) { a.Layer = winDivertLayerSocket; }, 8, 3},
        {"Event", [](WinDivertAddress& a) { a.Event = winDivertEventSocketClose; }, 9, 7},
        {"Sniffed", [](WinDivertAddress& a) { a.Sniffed = 1; }, 10, 0x01},
        {"Outbound", [](WinDivertAddress& a) { a.Outbound = 1; }, 10, 0x02},
        {"Loopback", [](WinDivertAddress& a) { a.Loopback = 1; }, 10, 0x04},
        {"Impostor", [](WinDivertAddress& a) { a.Impostor = 1; }, 10, 0x08},
        {"IPv6", [](WinDivertAddress& a) { a.IPv6 = 1; }, 10, 0x10},
        {"IPChecksum", [](WinDivertAddress& a) { a.IPChecksum = 1; }, 10, 0x20},
        {"TCPChecksum", [](WinDivertAddress& a) { a.TCPChecksum = 1; }, 10, 0x40},
        {"UDPChecksum", [](WinDivertAddress& a) { a.UDPChecksum = 1; }, 10, 0x80},
        {"Reserved1", [](WinDivertAddress& a) { a.Reserved1 = 0xA5; }, 11, 0xA5},
    };
    for (const Case& c : cases) {
        WinDivertAddress a;
        std::memset(&a, 0, sizeof a);
        // Zeroing before each case matters because a leftover bit from an earlier field would fail
        // the all-other-bytes-zero check.
        c.set(a);
        Bytes b = bytesOf(a);
        for (size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i], i == c.byte ? c.value : 0) << c.field << " byte " << i;
        }
    }
}

// Every record is translated to the driver form and back, and each contract field must come
// through unchanged.
TEST_F(WinDivertTest, ContractRecordsSurviveTheRoundTrip) {
    // Starts from a default DivertAddress with only the event set, so fields a case leaves alone
    // keep their defaults.
    auto rec = [](DivertEvent e) {
        DivertAddress d;
        d.event = e;
        return d;
    };
    std::vector<std::pair<const char*, DivertAddress>> cases;
    {
        DivertAddress d = rec(DivertEvent::networkPacket);
        d.outbound = true;
        d.ipChecksum = d.tcpChecksum = d.udpChecksum = true;
        d.ifIdx = 12;
        d.subIfIdx = 3;
        d.tag = 0x1234567890ull;
        cases.emplace_back("outbound packet", d);
        // The second case reuses d, so it also keeps the first case's interface indexes, tag and
        // checksum flags.
        d.outbound = false;
        d.loopback = true;
        d.impostor = true;
        d.ipv6 = true;
        cases.emplace_back("inbound IPv6 loopback impostor", d);
    }
    // Only connect is outbound, and bind uses protocol 17 while the other two use 6, so the events
    // differ in more than their event value.
    for (DivertEvent e :
         {DivertEvent::socketBind, DivertEvent::socketConnect, DivertEvent::socketClose}) {
        DivertAddress d = rec(e);
        d.outbound = e == DivertEvent::socketConnect;
        d.protocol = e == DivertEvent::socketBind ? 17 : 6;
        d.localPort = 50123;
        d.processId = 4321;
        d.tag = 99;
        cases.emplace_back("socket event", d);
    }
    for (const auto& [what, d] : cases) {
        DivertAddress back = toDivertAddress(fromDivertAddress(d));
        EXPECT_EQ(back.event, d.event) << what;
        EXPECT_EQ(back.outbound, d.outbound) << what;
        EXPECT_EQ(back.loopback, d.loopback) << what;
        EXPECT_EQ(back.impostor, d.impostor) << what;
        EXPECT_EQ(back.ipv6, d.ipv6) << what;
        EXPECT_EQ(back.ipChecksum, d.ipChecksum) << what;
        EXPECT_EQ(back.tcpChecksum, d.tcpChecksum) << what;
        EXPECT_EQ(back.udpChecksum, d.udpChecksum) << what;
        EXPECT_EQ(back.ifIdx, d.ifIdx) << what;
        EXPECT_EQ(back.subIfIdx, d.subIfIdx) << what;
        EXPECT_EQ(back.protocol, d.protocol) << what;
        EXPECT_EQ(back.localPort, d.localPort) << what;
        EXPECT_EQ(back.processId, d.processId) << what;
        EXPECT_EQ(back.tag, d.tag) << what;
    }
}

TEST_F(WinDivertTest, DriverRecordsReadAsTheContractRecords) {
    // A socket event as the driver fills it, with the fields the contract does not carry.
    WinDivertAddress s;
    std::memset(&s, 0, sizeof s);
    s.Layer = winDivertLayerSocket;
    s.Event = winDivertEventSocketConnect;
    s.Outbound = 1;
    s.Socket.EndpointId = 77;
    s.Socket.ProcessId = 4321;
    // LocalAddr, EndpointId and RemotePort have no counterpart in the contract record. The checks
    // below cover only the fields it carries, plus ifIdx staying 0 for a socket event.
    s.Socket.LocalAddr[3] = 0x0201a8c0;
    s.Socket.LocalPort = 50123;
    s.Socket.RemotePort = 443;
    s.Socket.Protocol = 6;
    DivertAddress d = toDivertAddress(s);
    EXPECT_EQ(d.event, DivertEvent::socketConnect);
    EXPECT_EQ(d.processId, 4321u);
    EXPECT_EQ(d.localPort, 50123);
    EXPECT_EQ(d.protocol, 6);
    EXPECT_TRUE(d.outbound);
    EXPECT_EQ(d.ifIdx, 0u);

    // A captured packet sent on unchanged goes with the record it came with.
    WinDivertAddress n = netRecord(true, 12, 3, 0x0102030405060708);
    // Byte equality means every field netRecord set, the timestamp included, survives both
    // translations.
    EXPECT_EQ(bytesOf(fromDivertAddress(toDivertAddress(n))), bytesOf(n));

    // A packet injected towards local applications: all zero but the interface indexes.
    DivertAddress inj;
    inj.ifIdx = 12;
    inj.subIfIdx = 3;
    WinDivertAddress zero;
    std::memset(&zero, 0, sizeof zero);
    zero.Network.IfIdx = 12;
    zero.Network.SubIfIdx = 3;
    EXPECT_EQ(bytesOf(fromDivertAddress(inj)), bytesOf(zero));
}

// Only versions 2.0, 2.1 and 2.2 are accepted. Lower, higher and other major versions are refused
// with a message that quotes the version.
TEST_F(WinDivertTest, OnlyDrivers20To22Pass) {
    struct Case {
        const char* version;
        bool ok;
    } cases[] = {{"2.0", true},  {"2.1", true},  {"2.2", true},
                 {"2.3", false}, {"1.4", false}, {"3.0", false}};
    for (const Case& c : cases) {
        SetEnvironmentVariableA("QM_WINDIVERT_VERSION", c.version);
        // Each case binds a new library so that its first open probes the version afresh.
        auto lib = WinDivertLib::bind(standin().module);
        ASSERT_TRUE(lib.ok());
        auto h = (*lib)->open("tcp", DivertLayer::network, 0, 0);
        EXPECT_EQ(h.ok(), c.ok) << c.version;
        if (!c.ok) {
            EXPECT_EQ(h.error().message(),
                      std::string("unsupported windivert version: ") + c.version);
            // The verdict stands for later opens through the same library.
            SetEnvironmentVariableA("QM_WINDIVERT_VERSION", "2.2");
            EXPECT_FALSE((*lib)->open("tcp", DivertLayer::network, 0, 0).ok()) << c.version;
        }
    }
}

TEST_F(WinDivertTest, TheVersionIsProbedOnceWithAFalseFilter) {
    // The open counter is global across tests, so only the difference from this starting value is
    // checked.
    UINT before = standin().opens();
    auto a = open("udp", DivertLayer::network, 0);
    auto b = open("tcp", DivertLayer::network, 0);
    // One probe and two handles.
    EXPECT_EQ(standin().opens() - before, 3u);
    EXPECT_EQ(standin().state("false"), 2) << "the probe handle is closed";
}

// Known open errors map to fixed explanations. Code 5 is classed as a permission error and the
// others as generic, and the numeric code is kept as sysCode.
TEST_F(WinDivertTest, RefusedOpensCarryTheDriversExplanation) {
    struct Case {
        const char* code;
        const char* text;
        ErrKind kind;
    } cases[] = {
        {"5", "The calling application does not have Administrator privileges",
         ErrKind::permission},
        {"1275",
         "This error occurs for various reasons, including: the WinDivert driver is blocked by "
         "security software; or you are using a virtualization environment that does not support "
         "drivers",
         ErrKind::generic},
        {"577",
         "The WinDivert32.sys or WinDivert64.sys driver does not have a valid digital signature "
         "(see the driver signing requirements above)",
         ErrKind::generic},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableA("QM_WINDIVERT_OPEN_ERROR", c.code);
        auto h = lib_->open("tcp", DivertLayer::network, 0, 0);
        ASSERT_FALSE(h.ok()) << c.code;
        EXPECT_EQ(h.error().message(), c.text);
        EXPECT_EQ(h.error().kind(), c.kind);
        EXPECT_EQ(std::to_string(h.error().sysCode()), c.code);
    }
    // A code outside the table reads as the system's message.
    std::string other = winDivertErrorText(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(other.empty());
    EXPECT_EQ(other.find('\n'), std::string::npos);
}

// Waits until the stand-in has seen `calls` send calls on the handle.
bool waitSendCalls(const char* filter, UINT calls) {
    for (int i = 0; i < 1000; ++i) {
        UINT c = 0, p = 0;
        standin().sendCalls(filter, &c, &p);
        if (c >= calls) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Three captured packets are handed out one by one, with their own records. Re-injections are held
// until the batch is used up and then leave in a single send call, in the order they were sent.
TEST_F(WinDivertTest, ABatchIsHandedOutPacketByPacketAndItsReinjectionsLeaveTogether) {
    const char* filter = "outbound and ip and (tcp or udp) and not loopback";
    auto h = open(filter, DivertLayer::network, 0);
    ASSERT_TRUE(h);
    IPAddr me = IPAddr::v4(192, 168, 1, 20), web = IPAddr::v4(198, 51, 100, 7);
    std::vector<Bytes> pkts = {tcpPacket(me, 50000, web, 443, 0x02, 1460),
                               udpPacket(me, 50001, web, 53, Bytes(300, 0xAB)),
                               tcpPacket(me, 50002, web, 80, 0x10, std::nullopt, Bytes(1200, 7))};
    std::vector<WinDivertAddress> recs;
    for (size_t i = 0; i < pkts.size(); ++i) {
        // subIfIdx carries the packet's index, so each received record can be matched to its
        // packet.
        recs.push_back(netRecord(true, 12, static_cast<uint32_t>(i), 1000 + i));
        // All three packets are queued before the first receive, so they make up a single batch.
        ASSERT_TRUE(
            standin().capture(filter, pkts[i].data(), static_cast<UINT>(pkts[i].size()), &recs[i]));
    }
    // Three receives take the one batch apart; the first and the third packet go on.
    Bytes buf(winDivertMtuMax);
    for (size_t i = 0; i < pkts.size(); ++i) {
        DivertAddress a;
        auto n = h->recv(buf, a);
        ASSERT_TRUE(n.ok()) << n.error().message();
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), pkts[i]) << i;
        EXPECT_EQ(a.subIfIdx, i);
        EXPECT_TRUE(a.outbound);
        // Packet 1, the UDP one, is dropped simply by not sending it on.
        if (i != 1) {
            // send reports success as a false value.
            EXPECT_FALSE(h->send(std::span<const uint8_t>(buf.data(), *n), a));
        }
    }
    UINT calls = 0, sent = 0;
    standin().sendCalls(filter, &calls, &sent);
    EXPECT_EQ(calls, 0u) << "nothing leaves before the batch is done";

    // The next receive waits for packets; before it does, the two leave in one call, in order.
    std::thread next([&] {
        DivertAddress a;
        auto n = h->recv(buf, a);
        EXPECT_TRUE(n.ok());
    });
    EXPECT_TRUE(waitSendCalls(filter, 1));
    standin().sendCalls(filter, &calls, &sent);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(sent, 2u);
    for (UINT i = 0; i < 2; ++i) {
        Bytes got(winDivertMtuMax);
        WinDivertAddress ga;
        int n = standin().sent(filter, i, got.data(), static_cast<UINT>(got.size()), &ga);
        ASSERT_GT(n, 0);
        got.resize(static_cast<size_t>(n));
        // The two sent packets are the original packets 0 and 2, in that order.
        size_t src = i == 0 ? 0 : 2;
        EXPECT_EQ(got, pkts[src]);
        EXPECT_EQ(bytesOf(ga), bytesOf(recs[src])) << "sent with the record it was captured with";
    }
    // Feeds one more packet so the waiting receive returns and the thread can be joined.
    WinDivertAddress r = netRecord(true, 12, 9, 5);
    standin().capture(filter, pkts[0].data(), static_cast<UINT>(pkts[0].size()), &r);
    next.join();
}

// A 600-byte payload cannot fit the 100-byte buffer. That receive fails with the driver's message,
// but the packet is consumed, so the next receive gets the small one.
TEST_F(WinDivertTest, APacketLargerThanTheBufferFailsAndTheNextOneComes) {
    const char* filter = "udp.DstPort == 53";
    auto h = open(filter, DivertLayer::network, 0);
    ASSERT_TRUE(h);
    IPAddr a = IPAddr::v4(10, 0, 0, 1), b = IPAddr::v4(10, 0, 0, 2);
    Bytes big = udpPacket(a, 1, b, 53, Bytes(600, 1)), small = udpPacket(a, 2, b, 53);
    WinDivertAddress r = netRecord(true, 1, 0, 0);
    standin().capture(filter, big.data(), static_cast<UINT>(big.size()), &r);
    standin().capture(filter, small.data(), static_cast<UINT>(small.size()), &r);
    Bytes buf(100);
    DivertAddress got;
    auto n = h->recv(buf, got);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "The captured packet is larger than the pPacket buffer");
    n = h->recv(buf, got);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), small);
}

TEST_F(WinDivertTest, InjectedPacketsLeaveAtOnceWithTheirRecord) {
    auto h = open("false", DivertLayer::network, divertFlagSendOnly);
    ASSERT_TRUE(h);
    Bytes p = udpPacket(IPAddr::v4(8, 8, 8, 8), 53, IPAddr::v4(192, 168, 1, 20), 53000);
    DivertAddress a;
    a.ifIdx = 12;
    a.subIfIdx = 3;
    for (UINT i = 1; i <= 2; ++i) {
        EXPECT_FALSE(h->send(p, a));
        UINT calls = 0, sent = 0;
        standin().sendCalls("false", &calls, &sent);
        EXPECT_EQ(calls, i);
    }
    Bytes got(2000);
    WinDivertAddress ga;
    int n = standin().sent("false", 0, got.data(), static_cast<UINT>(got.size()), &ga);
    ASSERT_EQ(n, static_cast<int>(p.size()));
    // The record's default outbound of false reaches the driver as an inbound injection, with the
    // interface indexes the caller set.
    EXPECT_EQ(ga.Outbound, 0u);
    EXPECT_EQ(ga.Network.IfIdx, 12u);
    EXPECT_EQ(ga.Network.SubIfIdx, 3u);
    DivertAddress back;
    // A send-only handle refuses to receive.
    EXPECT_FALSE(h->recv(got, back).ok()) << "a send-only handle receives nothing";
}

// The driver computes on injection every checksum whose "valid" flag the record leaves clear, and
// trusts the others: a packet whose flags vouch for wrong checksums goes out wrong.
TEST_F(WinDivertTest, InjectionComputesTheChecksumsTheRecordDoesNotVouchFor) {
    auto h = open("false", DivertLayer::network, divertFlagSendOnly);
    ASSERT_TRUE(h);
    const IPAddr a = IPAddr::v4(10, 66, 0, 2), b = IPAddr::v4(198, 51, 100, 7);
    const IPAddr a6 = *parseAddr("fd00::2"), b6 = *parseAddr("2001:db8::7");
    struct Case {
        const char* what;
        Bytes pkt;
        // IPv4 headers here are 20 bytes and IPv6 headers 40. The TCP checksum sits 16 bytes into
        // its header and the UDP checksum 6 bytes in.
        size_t l4Checksum;  // offset of the transport checksum
    };
    const Case cases[] = {
        {"TCP", tcpPacket(a, 50000, b, 443, 0x10, std::nullopt, filler(33)), 20 + 16},
        {"UDP", udpPacket(a, 50001, b, 53, filler(41)), 20 + 6},
        {"UDP over IPv6", udpPacket(a6, 50002, b6, 53, filler(40)), 40 + 6},
    };
    UINT index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes broken = c.pkt;
        // Byte 10 is the first byte of the IPv4 header checksum. IPv6 has no header checksum, so
        // only the transport checksum is damaged there.
        if (broken[0] >> 4 == 4) broken[10] ^= 0x5a;
        broken[c.l4Checksum] ^= 0x5a;
        // With the flags clear, the driver recomputes the checksums and the original, correct
        // packet comes out. With the flags set, the damaged bytes go out as they are.
        for (bool vouched : {false, true}) {
            DivertAddress rec;
            rec.ipChecksum = rec.tcpChecksum = rec.udpChecksum = vouched;
            // The ipv6 flag is taken from the version nibble of the first byte.
            rec.ipv6 = broken[0] >> 4 == 6;
            ASSERT_FALSE(h->send(broken, rec));
            Bytes got(2000);
            WinDivertAddress ga;
            int n = standin().sent("false", index++, got.data(), UINT(got.size()), &ga);
            ASSERT_EQ(n, static_cast<int>(broken.size()));
            got.resize(static_cast<size_t>(n));
            EXPECT_EQ(got, vouched ? broken : c.pkt) << (vouched ? "vouched for" : "left clear");
        }
    }
}

TEST_F(WinDivertTest, SocketEventsArriveAndShutdownEndsAWaitingReceive) {
    const char* filter = "tcp or udp";
    // A socket-layer handle that only observes (sniff) and only receives.
    auto h = open(filter, DivertLayer::socket, divertFlagSniff | divertFlagRecvOnly);
    ASSERT_TRUE(h);
    WinDivertAddress ev;
    std::memset(&ev, 0, sizeof ev);
    ev.Layer = winDivertLayerSocket;
    ev.Event = winDivertEventSocketBind;
    ev.Socket.Protocol = 17;
    ev.Socket.LocalPort = 5353;
    ev.Socket.ProcessId = 88;
    standin().capture(filter, nullptr, 0, &ev);
    uint8_t one[1];
    DivertAddress got;
    // A one-byte buffer is enough, because a socket event returns a length of 0.
    auto n = h->recv(std::span<uint8_t>(one, 1), got);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(got.event, DivertEvent::socketBind);
    EXPECT_EQ(got.localPort, 5353);
    EXPECT_EQ(got.processId, 88u);

    Error waited;
    // This receive blocks on the empty queue until shutdown releases it with the driver's shutdown
    // error.
    std::thread t([&] { waited = h->recv(std::span<uint8_t>(one, 1), got).error(); });
    // The sleep gives the thread time to block before shutdown. It makes that likely but does not
    // enforce it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(h->shutdown());
    t.join();
    EXPECT_EQ(waited.message(),
              "The handle has been shutdown using WinDivertShutdown() and the packet queue is "
              "empty");
    EXPECT_FALSE(h->close());
    EXPECT_EQ(standin().state(filter), 3);
    // A second close returns an error, and receiving on the closed handle fails.
    EXPECT_TRUE(h->close()) << "a second close fails";
    EXPECT_FALSE(h->recv(std::span<uint8_t>(one, 1), got).ok());
}

}  // namespace
}  // namespace quellmark
