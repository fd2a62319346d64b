// Transport data path of the protocol core: sealing and opening 1420-byte packets of one session,
// with the heap allocations made per packet (operator new is counted in this binary).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tests/support/wgcore_pair.h"
#include "wireguard/protocol.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// The replacements pair malloc with free; g++ cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace quellmark {
namespace {

using Buf = std::vector<uint8_t>;
constexpr size_t kPacket = 1420;
constexpr size_t kMtu = 1420;

// Two cores with one established session, built once for all benchmarks.
struct Pair {
    Pair() {
        if (!cores.linked || !WgCorePair::handshake(a, b) || !b.peer->hasSession()) std::abort();
    }
    ManualClock clock;
    WgCorePair cores{clock};
    WgCoreSide& a = cores.a;
    WgCoreSide& b = cores.b;
};

Pair& pair() {
    static Pair p;
    return p;
}

void fillPacket(uint8_t* p) {
    std::memset(p, 0xab, kPacket);
    p[0] = 0x45;
    p[2] = uint8_t(kPacket >> 8);
    p[3] = uint8_t(kPacket);
    const uint8_t src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, 2};
    std::memcpy(p + 12, src, 4);
    std::memcpy(p + 16, dst, 4);
}

void BM_Seal(benchmark::State& state) {
    Pair& p = pair();
    Buf buf(kPacket + 64);
    fillPacket(buf.data() + wgDataHeaderSize);
    uint64_t allocs = gAllocs.load();
    for (auto _ : state) {
        WgSealResult r = p.a.core.seal(*p.a.peer, buf, kPacket, kMtu);
        if (r.status != WgSealStatus::ok) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
    state.counters["allocs/pkt"] =
        benchmark::Counter(double(gAllocs.load() - allocs) / double(state.iterations()));
}
BENCHMARK(BM_Seal)->Threads(1)->Threads(2)->UseRealTime();

// Opens fresh messages (each counter once); a batch is sealed outside the timed region and
// copied into the receive buffer inside it (a 1.4 kB memcpy per packet, like a socket read).
void BM_Open(benchmark::State& state) {
    Pair& p = pair();
    constexpr size_t kBatch = 4096;
    const size_t msgSize = wgDataOverhead + kPacket;
    Buf batch(kBatch * msgSize);
    Buf work(msgSize), reply(wgMaxControlSize);
    size_t next = kBatch;
    uint64_t allocs = 0;
    uint64_t dropped = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            uint64_t before = gAllocs.load();
            for (size_t i = 0; i < kBatch; ++i) {
                uint8_t* m = &batch[i * msgSize];
                fillPacket(m + wgDataHeaderSize);
                p.a.core.seal(*p.a.peer, {m, msgSize}, kPacket, kMtu);
            }
            allocs -= gAllocs.load() - before;
            next = 0;
            state.ResumeTiming();
        }
        uint64_t before = gAllocs.load();
        std::memcpy(work.data(), &batch[next++ * msgSize], msgSize);
        WgRecvResult r = p.b.core.receive(work, p.a.ep, false, reply);
        if (r.kind != WgRecvKind::tunnel) ++dropped;
        allocs += gAllocs.load() - before;
    }
    if (dropped) state.SkipWithError("packets dropped");
    state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
    state.counters["allocs/pkt"] = benchmark::Counter(double(allocs) / double(state.iterations()));
}
BENCHMARK(BM_Open);

// The AEAD alone, for comparison: what sealing costs beyond the cipher.
void BM_AeadOnly(benchmark::State& state) {
    WgKey key = wgGeneratePrivateKey();
    Buf buf(kPacket + wgAeadTagSize);
    uint64_t counter = 0;
    for (auto _ : state) {
        wgAeadSeal(buf.data(), key, counter++, {buf.data(), kPacket}, {});
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_AeadOnly);

void BM_PeerForPacket(benchmark::State& state) {
    Pair& p = pair();
    for (int i = 0; i < 200; ++i) {
        IPPrefix pre{IPAddr::v4(uint32_t(0x0a000000u + (uint32_t(i) << 12))), 20 + i % 12};
        p.a.core.addAllowedIP(pre, p.a.peer);
    }
    Buf pkt(kPacket);
    fillPacket(pkt.data());
    uint64_t allocs = gAllocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(p.a.core.peerForPacket(pkt));
    state.counters["allocs/pkt"] =
        benchmark::Counter(double(gAllocs.load() - allocs) / double(state.iterations()));
}
BENCHMARK(BM_PeerForPacket);

}  // namespace
}  // namespace quellmark

BENCHMARK_MAIN();
