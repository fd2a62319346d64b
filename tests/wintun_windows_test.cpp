// The Wintun binding over a recording fake of wintun.dll's functions: adapter creation and its
// errors, the TUN contract's batched Read and Write, waits that Close ends, and teardown.
#include "platform/windows/wintun_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "tests/support/console_capture.h"

namespace quellmark {
namespace {

// What the fake library holds and records. One at a time (the functions reach it through g).
struct FakeWintun {
    // Distinct fixed non-null values handed out as the adapter and session handles;
    // fakeCloseAdapter and fakeEnd check the binding passes these same values back.
    WintunAdapterObject* adapter = reinterpret_cast<WintunAdapterObject*>(0x1000);
    WintunSessionObject* session = reinterpret_cast<WintunSessionObject*>(0x2000);
    // When non-zero, fakeCreate or fakeStart sets it as the last error and returns null, driving
    // the binding's error path for that step.
    DWORD createError = 0, startError = 0;
    DWORD receiveError = 0;  // answered instead of ERROR_NO_MORE_ITEMS when set
    DWORD sendError = 0;     // answered by AllocateSendPacket when set
    // Compared with the running count of allocation attempts, so 1 fails the second packet of a
    // batch while the first and third go through.
    int sendErrorAt = -1;    // the index of the allocation that fails (-1: every one)

    std::wstring name, tunnelType;
    // Overwritten by every create, so after a GUID fallback it reflects only the last call.
    bool guidGiven = true;
    GUID guid{};
    DWORD guidError = 0;  // answered to a create that requests a GUID, when set
    int creates = 0;
    DWORD capacity = 0;
    int closeAdapter = 0, endSession = 0;
    // Set by fakeEnd when packets are still held unreleased as the session ends; the blocked-read
    // test expects it to stay false across a Close that interrupts a Read.
    bool endedWhileBusy = false;

    std::mutex mu;
    // Filled by arrive from any thread and drained by fakeReceive, both under mu.
    std::deque<std::vector<uint8_t>> rx;   // packets waiting in the receive ring; guarded by mu
    // A list keeps each held packet's data pointer valid while others are added or erased;
    // fakeRelease finds a packet by that pointer.
    std::list<std::vector<uint8_t>> held;  // received and not released; guarded by mu
    int allocations = 0;                   // guarded by mu
    // Each allocation appends a zero-filled buffer the binding fills in place; when this vector
    // grows, its inner vectors are moved, which keeps their storage and so the pointers already
    // returned.
    std::vector<std::vector<uint8_t>> sent;
    // Manual-reset and initially clear: arrive sets it and fakeReceive clears it only on finding
    // the ring empty, so it stays signalled while packets remain.
    HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~FakeWintun() { CloseHandle(readEvent); }
    void arrive(std::vector<uint8_t> p) {
        std::lock_guard<std::mutex> lk(mu);
        rx.push_back(std::move(p));
        SetEvent(readEvent);
    }
};
// The fake functions carry no context of their own and reach the fake through this; WintunRig sets
// and clears it, so only one rig may live at a time.
FakeWintun* g = nullptr;

// Records every argument before checking errors, so a failing call still leaves name, type and
// GUID to inspect; guidError applies only to calls with a GUID, so a fallback create without one
// reaches createError or succeeds.
WintunAdapterHandle WINAPI fakeCreate(const wchar_t* name, const wchar_t* type, const GUID* guid) {
    g->name = name;
    g->tunnelType = type;
    g->guidGiven = guid != nullptr;
    g->creates++;
    if (guid != nullptr) g->guid = *guid;
    if (guid != nullptr && g->guidError) {
        SetLastError(g->guidError);
        return nullptr;
    }
    if (g->createError) {
        SetLastError(g->createError);
        return nullptr;
    }
    return g->adapter;
}
void WINAPI fakeCloseAdapter(WintunAdapterHandle a) {
    EXPECT_EQ(a, g->adapter);
    g->closeAdapter++;
}
void WINAPI fakeLUID(WintunAdapterHandle, uint64_t* luid) {
    *luid = 0x0047000001000000ULL;
}
WintunSessionHandle WINAPI fakeStart(WintunAdapterHandle, DWORD capacity) {
    g->capacity = capacity;
    if (g->startError) {
        SetLastError(g->startError);
        return nullptr;
    }
    return g->session;
}
void WINAPI fakeEnd(WintunSessionHandle s) {
    EXPECT_EQ(s, g->session);
    std::lock_guard<std::mutex> lk(g->mu);
    if (!g->held.empty()) g->endedWhileBusy = true;
    g->endSession++;
}
HANDLE WINAPI fakeEvent(WintunSessionHandle) {
    return g->readEvent;
}
// Moves the front packet into held and returns its data, valid until fakeRelease; on an empty ring
// it answers ERROR_NO_MORE_ITEMS, or receiveError in its place.
BYTE* WINAPI fakeReceive(WintunSessionHandle, DWORD* size) {
    std::lock_guard<std::mutex> lk(g->mu);
    if (g->rx.empty()) {
        // Clearing under mu after finding the ring empty means a concurrent arrive, which takes mu
        // too, pushes and sets either before this check or after the reset, so no arrival is left
        // unsignalled.
        ResetEvent(g->readEvent);
        SetLastError(g->receiveError ? g->receiveError : ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    g->held.push_back(std::move(g->rx.front()));
    g->rx.pop_front();
    *size = DWORD(g->held.back().size());
    return g->held.back().data();
}
void WINAPI fakeRelease(WintunSessionHandle, const BYTE* packet) {
    std::lock_guard<std::mutex> lk(g->mu);
    auto it = std::find_if(g->held.begin(), g->held.end(),
                           [&](const std::vector<uint8_t>& p) { return p.data() == packet; });
    // An ASSERT failing in a void function returns from it, so a pointer never handed out, or
    // released twice, fails the test without erasing anything.
    ASSERT_NE(it, g->held.end());
    g->held.erase(it);
}
BYTE* WINAPI fakeAllocate(WintunSessionHandle, DWORD size) {
    std::lock_guard<std::mutex> lk(g->mu);
    // Every call is counted, failing ones included, so sendErrorAt indexes attempts.
    int index = g->allocations++;
    if (g->sendError && (g->sendErrorAt < 0 || g->sendErrorAt == index)) {
        SetLastError(g->sendError);
        return nullptr;
    }
    g->sent.emplace_back(size);
    return g->sent.back().data();
}
void WINAPI fakeSend(WintunSessionHandle, const BYTE* packet) {
    // Only the latest allocation is accepted, so the binding must send each packet before
    // allocating the next.
    EXPECT_EQ(packet, g->sent.back().data());
}

// Aggregate initialisation fills members by position, so this order must match WintunApi's
// declaration.
constexpr WintunApi fakeApi = {fakeCreate, fakeCloseAdapter, fakeLUID,    fakeStart,    fakeEnd,
                               fakeEvent,  fakeReceive,      fakeRelease, fakeAllocate, fakeSend};

struct WintunRig {
    FakeWintun fake;
    // Each rig owns a fresh fake, so every loop iteration below starts from clean counters and
    // queues.
    WintunRig() { g = &fake; }
    ~WintunRig() { g = nullptr; }
};

// Every byte is tag except the first, set to 0x45, which the tests check to find where a packet
// starts; len must be at least 1.
std::vector<uint8_t> taggedPacket(uint8_t tag, size_t len) {
    std::vector<uint8_t> p(len, tag);
    p[0] = 0x45;
    return p;
}

TEST(WintunAdapter, CreatesNamedAdapterWithSessionAndPostsUpOnce) {
    const struct {
        int mtu;
        int want;
    } cases[] = {{0, 1420}, {-5, 1420}, {1280, 1280}};
    const GUID want = adapterGUID("Quellmark");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mtu);
        WintunRig rig;
        Result<Adapter> a = createWintunAdapter(fakeApi, "Quellmark", tc.mtu);
        ASSERT_TRUE(a.ok()) << a.error().message();
        EXPECT_EQ(rig.fake.name, L"Quellmark");
        EXPECT_EQ(rig.fake.tunnelType, L"WireGuard");
        EXPECT_TRUE(rig.fake.guidGiven);
        EXPECT_EQ(std::memcmp(&rig.fake.guid, &want, sizeof want), 0);
        // The ring capacity requested is the same whatever the MTU.
        EXPECT_EQ(rig.fake.capacity, 0x800000u);
        EXPECT_EQ(a->ifLUID, 0x0047000001000000ULL);
        EXPECT_EQ(*a->tun->MTU(), tc.want);
        // Exactly one up event is queued at creation; the second tryPop finds none.
        EXPECT_EQ(a->tun->Events().tryPop(), std::optional<int>(tunEventUp));
        EXPECT_EQ(a->tun->Events().tryPop(), std::nullopt);
        EXPECT_EQ(a->tun->File(), -1);
    }
}

// The GUID comes from the name alone: the same on every run, another for another name, and a
// well-formed name-based GUID (version 8, variant 10).
TEST(WintunAdapter, GUIDIsDerivedFromTheName) {
    // Only Data1 to Data3 and the first two Data4 bytes are formatted, so the comparisons below
    // cover just those bytes.
    auto text = [](const GUID& g) {
        char b[40];
        std::snprintf(b, sizeof b, "%08lx-%04x-%04x-%02x%02x", static_cast<unsigned long>(g.Data1),
                      g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
        return std::string(b);
    };
    const GUID a = adapterGUID("Quellmark"), again = adapterGUID("Quellmark");
    const GUID other = adapterGUID("Quellmark2"), empty = adapterGUID("");
    EXPECT_EQ(text(a), text(again));
    EXPECT_NE(text(a), text(other));
    EXPECT_NE(text(a), text(empty));
    for (const GUID& g : {a, other, empty}) {
        // Data3's top four bits hold the version and the top two bits of Data4[0] the variant.
        EXPECT_EQ(g.Data3 >> 12, 8) << text(g);
        EXPECT_EQ(g.Data4[0] >> 6, 2) << text(g);
    }
}

// A Wintun that refuses the requested GUID (a leftover adapter holding it, or the undocumented
// request failing): the adapter is created with a GUID Windows chooses, and a warning says so.
TEST(WintunAdapter, RefusedGUIDFallsBackToOneWindowsChooses) {
    testing::ConsoleCapture con;
    WintunRig rig;
    rig.fake.guidError = ERROR_ALREADY_EXISTS;
    Result<Adapter> a = createWintunAdapter(fakeApi, "Quellmark", 0);
    ASSERT_TRUE(a.ok()) << a.error().message();
    // Two creates: the first, with the GUID, fails with guidError; the second, without one,
    // succeeds.
    EXPECT_EQ(rig.fake.creates, 2);
    EXPECT_FALSE(rig.fake.guidGiven) << "the second create lets Windows choose";
    auto lines = con.linesWith("[core] warning: adapter created without its own GUID");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WintunCreateAdapter"), std::string::npos) << lines[0];
}

TEST(WintunAdapter, CreationErrorsNameTheStepAndCloseWhatWasOpened) {
    struct Case {
        const char* name;
        DWORD createError, startError;
        const char* wantPrefix;
        int wantCloses;
    };
    // A failed adapter create leaves nothing open, so nothing is closed; a failed session start
    // closes the adapter once. No session begins in either case, so endSession stays zero.
    const Case cases[] = {
        {"adapter", ERROR_ACCESS_DENIED, 0, "Error creating interface: WintunCreateAdapter: ", 0},
        {"session", 0, ERROR_NOT_ENOUGH_MEMORY, "Error starting session: WintunStartSession: ", 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        WintunRig rig;
        rig.fake.createError = tc.createError;
        rig.fake.startError = tc.startError;
        Result<Adapter> a = createWintunAdapter(fakeApi, "Quellmark", 0);
        ASSERT_FALSE(a.ok());
        const std::string& msg = a.error().message();
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(msg.rfind(tc.wantPrefix, 0), 0u) << msg;
        DWORD code = tc.createError ? tc.createError : tc.startError;
        // The code the fake set with SetLastError reaches the error's cause unchanged.
        EXPECT_EQ(a.error().cause().sysCode(), int(code));
        EXPECT_EQ(rig.fake.closeAdapter, tc.wantCloses);
        EXPECT_EQ(rig.fake.endSession, 0);
    }
}

TEST(WintunTun, ReadTakesWhatIsThereUpToTheBatchAtTheOffset) {
    WintunRig rig;
    auto tun = createWintunAdapter(fakeApi, "Quellmark", 0)->tun;
    // Lengths 61, 62 and 63 with tags 1 to 3 let each read be matched to its packet.
    for (uint8_t i = 1; i <= 3; i++) rig.fake.arrive(taggedPacket(i, 60 + i));
    std::vector<std::vector<uint8_t>> store(2, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(2);

    Result<size_t> n = tun->Read(bufs, sizes, 16);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(*n, 2u);  // two buffers offered: the third packet waits in the ring
    EXPECT_EQ(sizes[0], 61u);
    EXPECT_EQ(sizes[1], 62u);
    EXPECT_EQ(store[0][16], 0x45);
    EXPECT_EQ(store[0][17], 1);
    // Index 16 + 61 is the last byte of the 62-byte packet 2, which carries its tag.
    EXPECT_EQ(store[1][16 + 61], 2);
    EXPECT_EQ(store[0][15], 0);  // nothing written before the offset

    n = tun->Read(bufs, sizes, 16);
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(sizes[0], 63u);
    EXPECT_TRUE(rig.fake.held.empty());  // every ring packet released
    (void)tun->Close();                  // closing cannot fail
}

TEST(WintunTun, BlockedReadWakesForAPacketAndForClose) {
    WintunRig rig;
    auto tun = createWintunAdapter(fakeApi, "Quellmark", 0)->tun;
    std::vector<uint8_t> store(2016);
    std::span<uint8_t> buf(store);
    size_t size = 0;

    // The 50 ms delay lets the Read below start waiting on the event before the packet arrives.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.fake.arrive(taggedPacket(7, 100));
    });
    Result<size_t> n = tun->Read({&buf, 1}, {&size, 1}, 16);
    late.join();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(size, 100u);

    // Starts as a success, so the checks below pass only if the reader's Read assigns an error.
    Result<size_t> blocked = size_t(0);
    std::thread reader([&] { blocked = tun->Read({&buf, 1}, {&size, 1}, 16); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An empty error from Close means success; it must wake the reader blocked on the event, then
    // end the session and close the adapter once each, with no packet still held.
    ASSERT_FALSE(tun->Close());
    reader.join();
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().is(ErrKind::closed));
    EXPECT_EQ(blocked.error().message(), "file already closed");
    EXPECT_EQ(rig.fake.endSession, 1);
    EXPECT_EQ(rig.fake.closeAdapter, 1);
    EXPECT_FALSE(rig.fake.endedWhileBusy);
}

TEST(WintunTun, AfterCloseEveryCallAnswersClosedAndCloseActsOnce) {
    WintunRig rig;
    auto tun = createWintunAdapter(fakeApi, "Quellmark", 0)->tun;
    ASSERT_FALSE(tun->Close());
    // The second Close changes nothing: both counts stay at one.
    ASSERT_FALSE(tun->Close());
    EXPECT_EQ(rig.fake.endSession, 1);
    EXPECT_EQ(rig.fake.closeAdapter, 1);
    std::vector<uint8_t> store(2016);
    std::span<uint8_t> buf(store);
    size_t size = 0;
    EXPECT_TRUE(tun->Read({&buf, 1}, {&size, 1}, 16).error().is(ErrKind::closed));
    EXPECT_TRUE(tun->Write({&buf, 1}, 16).error().is(ErrKind::closed));
    // pop answers nullopt rather than blocking, though the up event posted at creation was never
    // taken.
    EXPECT_EQ(tun->Events().pop(), std::nullopt);
}

TEST(WintunTun, ReceiveErrorsOfTheRing) {
    const struct {
        DWORD code;
        bool closed;
    } cases[] = {{ERROR_HANDLE_EOF, true}, {ERROR_INVALID_DATA, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.code);
        WintunRig rig;
        auto tun = createWintunAdapter(fakeApi, "Quellmark", 0)->tun;
        rig.fake.receiveError = tc.code;
        std::vector<uint8_t> store(2016);
        std::span<uint8_t> buf(store);
        size_t size = 0;
        Result<size_t> n = tun->Read({&buf, 1}, {&size, 1}, 16);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().is(ErrKind::closed), tc.closed) << n.error().message();
        EXPECT_EQ(n.error().sysCode(), tc.closed ? 0 : int(tc.code));
        (void)tun->Close();  // closing cannot fail
    }
}

TEST(WintunTun, WriteSendsEachPacketWithoutTheOffsetAndDropsOnAFullRing) {
    struct Case {
        const char* name;
        DWORD error;
        int errorAt;
        size_t wantCount;  // packets accepted
        bool wantError;
    };
    // A full ring drops that one packet and Write goes on, so 2 of 3 are sent; ERROR_HANDLE_EOF
    // ends the batch, reported as closed only when nothing was sent, otherwise as the count sent
    // so far.
    const Case cases[] = {
        {"all sent", 0, -1, 3, false},
        {"ring full for the second", ERROR_BUFFER_OVERFLOW, 1, 2, false},
        {"adapter gone before the first", ERROR_HANDLE_EOF, 0, 0, true},
        {"adapter gone after the first", ERROR_HANDLE_EOF, 1, 1, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        WintunRig rig;
        auto tun = createWintunAdapter(fakeApi, "Quellmark", 0)->tun;
        rig.fake.sendError = tc.error;
        rig.fake.sendErrorAt = tc.errorAt;
        std::vector<std::vector<uint8_t>> store;
        for (uint8_t i = 1; i <= 3; i++) {
            // 16 bytes of 0xEE headroom precede each packet of 40, 80 or 120 bytes.
            std::vector<uint8_t> b(16, 0xEE);
            std::vector<uint8_t> p = taggedPacket(i, 40 * i);
            b.insert(b.end(), p.begin(), p.end());
            store.push_back(b);
        }
        std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
        Result<size_t> n = tun->Write(bufs, 16);
        if (tc.wantError) {
            ASSERT_FALSE(n.ok());
            EXPECT_TRUE(n.error().is(ErrKind::closed));
        } else {
            ASSERT_TRUE(n.ok()) << n.error().message();
            EXPECT_EQ(*n, tc.wantCount);
        }
        ASSERT_EQ(rig.fake.sent.size(), tc.wantCount);
        for (const auto& s : rig.fake.sent) {
            EXPECT_EQ(s[0], 0x45);
            EXPECT_EQ(s.size() % 40, 0u);
            // Packet i is 40 * i bytes and ends with tag i, so equality shows the sent bytes are
            // the packet's own, starting after the headroom.
            EXPECT_EQ(s.back(), s.size() / 40);  // the packet's own bytes, not the headroom
        }
        (void)tun->Close();  // closing cannot fail
    }
}

TEST(WintunLibrary, MissingExportIsNamed) {
    // kernel32.dll is loaded in every process and exports no Wintun function, so resolving against
    // it fails and the error names WintunCreateAdapter.
    Result<WintunApi> api = resolveWintun(GetModuleHandleW(L"kernel32.dll"));
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error().message(), "wintun.dll has no function WintunCreateAdapter");
}

}  // namespace
}  // namespace quellmark
