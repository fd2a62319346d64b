// Micro-benchmarks of the per-packet work of the split engine: packet rewrites, flow tables, the
// site decision and DNS answer learning. Heap allocations are counted (operator new is replaced in
// this binary) and reported per operation. The last line summarises the ratios:
//
//   BENCH micro tunnel-rewrite/baseline=<r> nat-full/nat-empty=<r> decide-full/decide-empty=<r>
//
// where each ratio is of the medians of the repetitions, in CPU time (the machines this runs on
// are shared, and wall time there includes the time other processes had the core). The baseline is
// the least work a rewrite with full checksum recomputation can do: one copy of the packet into a
// new buffer (as the tunnel path makes) and one Internet-checksum pass over it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "sites/sites.h"
#include "split/nat.h"
#include "wire/dnsmsg.h"
#include "wire/packet.h"

namespace {
std::atomic<uint64_t> gAllocs{0};

// Kept out of line so that the compiler never pairs an inlined free() with operator new.
[[gnu::noinline]] void* countedAlloc(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void countedFree(void* p) {
    std::free(p);
}
}  // namespace

void* operator new(size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return countedAlloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return countedAlloc(n);
}
void operator delete(void* p) noexcept {
    countedFree(p);
}
void operator delete[](void* p) noexcept {
    countedFree(p);
}
void operator delete(void* p, size_t) noexcept {
    countedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
    countedFree(p);
}

namespace quellmark {
namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 packet of `total` bytes with valid checksums.
std::vector<uint8_t> makePacket(uint8_t proto, size_t total, uint8_t tcpFlags, IPAddr src,
                                uint16_t sport, IPAddr dst, uint16_t dport) {
    std::vector<uint8_t> b(total, 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(total));
    put16(b, 6, 0x4000);
    b[8] = 64;
    b[9] = proto;
    std::copy(src.data(), src.data() + 4, b.begin() + 12);
    std::copy(dst.data(), dst.data() + 4, b.begin() + 16);
    put16(b, 20, sport);
    put16(b, 22, dport);
    if (proto == protoTCP) {
        b[32] = 0x50;
        b[33] = tcpFlags;
        put16(b, 34, 65535);
        for (size_t i = 40; i < total; ++i) b[i] = static_cast<uint8_t>(i * 31);
    } else {
        put16(b, 24, static_cast<uint16_t>(total - 20));
        for (size_t i = 28; i < total; ++i) b[i] = static_cast<uint8_t>(i * 17);
    }
    parseIPv4(b)->recompute();
    return b;
}

const IPAddr localIP = IPAddr::v4(192, 168, 1, 20);
const IPAddr remoteIP = IPAddr::v4(93, 184, 216, 34);
const IPAddr tunIP = IPAddr::v4(10, 66, 66, 2);
const IPAddr dnsIP = IPAddr::v4(9, 9, 9, 9);

void reportAllocs(benchmark::State& st, uint64_t before) {
    st.counters["allocs/op"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before) /
                                                  static_cast<double>(st.iterations()));
}

// One copy of the packet into a new buffer plus one checksum pass over it.
void BM_Baseline(benchmark::State& st) {
    auto pkt = makePacket(protoTCP, 1400, tcpACK | 0x08, localIP, 50123, remoteIP, 443);
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        std::vector<uint8_t> cp(pkt.begin(), pkt.end());
        uint16_t c = checksum(cp, 0);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(cp.data());
    }
    reportAllocs(st, a0);
}

// Outbound tunnel path of a 1400-byte TCP data segment: parse, copy, new source, MSS clamp.
void BM_TunnelRewriteTCP(benchmark::State& st) {
    auto pkt = makePacket(protoTCP, 1400, tcpACK | 0x08, localIP, 50123, remoteIP, 443);
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        auto h = parseIPv4(pkt);
        std::vector<uint8_t> cp(pkt.begin(), pkt.end());
        auto ch = parseIPv4(cp);
        ch->setSrcIP(tunIP);
        bool changed = ch->clampMSS(1380);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(cp.data());
    }
    reportAllocs(st, a0);
}

// Outbound tunnel path of a DNS query: parse, copy, new destination, new source, MSS clamp.
void BM_TunnelRewriteDNS(benchmark::State& st) {
    auto pkt = makePacket(protoUDP, 20 + 8 + 33, 0, localIP, 53000, IPAddr::v4(192, 168, 1, 1), 53);
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        auto h = parseIPv4(pkt);
        std::vector<uint8_t> cp(pkt.begin(), pkt.end());
        auto ch = parseIPv4(cp);
        ch->setDstIP(dnsIP);
        ch->setSrcIP(tunIP);
        bool changed = ch->clampMSS(1380);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(cp.data());
    }
    reportAllocs(st, a0);
}

// Inbound path of a 1400-byte TCP segment, in place: parse, original destination, MSS clamp.
void BM_InboundRewriteTCP(benchmark::State& st) {
    auto pkt = makePacket(protoTCP, 1400, tcpACK | 0x08, remoteIP, 443, tunIP, 50123);
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        auto h = parseIPv4(pkt);
        h->setDstIP(localIP);
        bool changed = h->clampMSS(1380);
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(pkt.data());
    }
    reportAllocs(st, a0);
}

// The flow-table benchmarks touch a working set of 4096 random keys. "empty": the table holds
// only those keys; "full": it holds every key (131,072 for the NAT table, the 20,001 the port set
// can hold at most).
std::vector<natKey> workingSet() {
    std::mt19937 rng(42);
    std::vector<natKey> keys;
    for (int i = 0; i < 4096; ++i) {
        keys.push_back({rng() % 2 ? protoTCP : protoUDP, static_cast<uint16_t>(rng())});
    }
    return keys;
}

void fillNAT(natTable& nat, bool full, const std::vector<natKey>& keys) {
    for (auto& k : keys)
        nat.rememberFlow(k.proto, k.port, localIP, IPAddr::v4(0u), false, 3, 0, false);
    if (!full) return;
    for (uint8_t proto : {protoTCP, protoUDP}) {
        for (uint32_t p = 0; p < 65536; ++p) {
            nat.rememberFlow(proto, static_cast<uint16_t>(p), localIP, IPAddr::v4(0u), false, 3, 0,
                             false);
        }
    }
}

void BM_NATRemember(benchmark::State& st) {
    ManualClock clock;
    natTable nat(clock);
    auto keys = workingSet();
    fillNAT(nat, st.range(0) != 0, keys);
    size_t i = 0;
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        const natKey& k = keys[i++ & 4095];
        nat.rememberFlow(k.proto, k.port, localIP, IPAddr::v4(0u), false, 3, 0, false);
    }
    reportAllocs(st, a0);
}

void BM_NATLookup(benchmark::State& st) {
    ManualClock clock;
    natTable nat(clock);
    auto keys = workingSet();
    fillNAT(nat, st.range(0) != 0, keys);
    size_t i = 0;
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        const natKey& k = keys[i++ & 4095];
        auto e = nat.lookup(k.proto, k.port);
        benchmark::DoNotOptimize(e);
    }
    reportAllocs(st, a0);
}

void BM_PortSetGet(benchmark::State& st) {
    portSet ports;
    auto keys = workingSet();
    if (st.range(0) != 0) {
        for (uint32_t p = 0; p < portSet::maxEntries + 1 - keys.size(); ++p) {
            ports.set(family::v4, protoTCP, static_cast<uint16_t>(p * 3), true);
        }
    }
    for (auto& k : keys) ports.set(family::v4, k.proto, k.port, k.port % 2 == 0);
    size_t i = 0;
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        const natKey& k = keys[i++ & 4095];
        auto a = ports.get(family::v4, k.proto, k.port);
        benchmark::DoNotOptimize(a);
    }
    st.counters["entries"] = static_cast<double>(ports.size());
    reportAllocs(st, a0);
}

// decide() for destinations that are not sites. "empty": a router with one listed name and no
// learned addresses, pins or ranges; "full": 1,024 ranges, 16,384 learned addresses and 65,536
// pins. The packets go to 1,024 addresses outside all of them: half in the /8 of the ranges (in
// the gaps between them), half random public addresses elsewhere.
void BM_Decide(benchmark::State& st) {
    bool full = st.range(0) != 0;
    Config cfg;
    cfg.AllowedDomains = {"example.com"};
    std::mt19937 rng(7);
    if (full) {
        for (uint32_t i = 0; i < 1024; ++i) {
            IPPrefix p{IPAddr::v4(0x50000000u + i * 0x200u), 24};  // 80.0.0.0 on, every other /24
            cfg.AllowedCIDRs.push_back(p);
        }
    }
    auto r = newSiteRouter(cfg, [](const IPAddr& a) { return isBypassDestination(a); });
    Duration now = std::chrono::seconds(1000);
    if (full) {
        for (uint32_t i = 0; i < siteMaxLearned; ++i)
            r->learn(IPAddr::v4(0x60000000u + i), 3600, now);
        for (uint32_t i = 0; i < siteMaxPins; ++i) {
            auto pkt = makePacket(protoUDP, 28, 0, localIP, static_cast<uint16_t>(i),
                                  IPAddr::v4(0x50000000u + (i % 256)), 443);
            r->decide(*parseIPv4(pkt), now);
        }
    }
    std::vector<std::vector<uint8_t>> pkts;
    for (int i = 0; i < 1024; ++i) {
        uint32_t gap = 0x50000000u + (2 * (rng() % 1024) + 1) * 0x100u + (rng() & 0xFFu);
        IPAddr dst = IPAddr::v4(i % 2 == 0 ? gap : 0x70000000u + (rng() & 0x0FFFFFFFu));
        pkts.push_back(makePacket(protoTCP, 40, tcpACK, localIP,
                                  static_cast<uint16_t>(1024 + (rng() % 60000)), dst, 443));
    }
    std::vector<ipv4Header> views;
    for (auto& p : pkts) views.push_back(*parseIPv4(p));
    auto [learned, pins] = r->counts();
    size_t i = 0;
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        siteVerdict v = r->decide(views[i++ & 1023], now);
        benchmark::DoNotOptimize(v);
    }
    reportAllocs(st, a0);
    st.counters["learned"] = static_cast<double>(learned);
    st.counters["pins"] = static_cast<double>(pins);
    st.counters["ranges"] = static_cast<double>(r->ranges().size());
}

// learnDNS on a typical A answer (CNAME and two A records, compressed names).
void BM_LearnDNS(benchmark::State& st) {
    bool listed = st.range(0) != 0;
    Config cfg;
    cfg.AllowedDomains = {listed ? "example.com" : "example.org"};
    auto r = newSiteRouter(cfg, [](const IPAddr& a) { return isBypassDestination(a); });
    dnsBuilder b(0x1234, 0x8180);
    (void)b.question("www.shop.example.com.", dnsTypeA, dnsClassIN);
    (void)b.nameRecord("www.shop.example.com.", dnsTypeCNAME, dnsClassIN, 300,
                       "edge.cdn-provider.example.com.");
    const uint8_t a1[4] = {93, 184, 216, 34};
    const uint8_t a2[4] = {93, 184, 216, 35};
    (void)b.record("edge.cdn-provider.example.com.", dnsTypeA, dnsClassIN, 300, a1);
    (void)b.record("edge.cdn-provider.example.com.", dnsTypeA, dnsClassIN, 300, a2);
    auto msg = b.finish();
    Duration now = std::chrono::seconds(1000);
    uint64_t a0 = gAllocs.load();
    for (auto _ : st) {
        auto got = r->learnDNS(msg, now);
        benchmark::DoNotOptimize(got.matched);
    }
    reportAllocs(st, a0);
}

BENCHMARK(BM_Baseline);
BENCHMARK(BM_TunnelRewriteTCP);
BENCHMARK(BM_TunnelRewriteDNS);
BENCHMARK(BM_InboundRewriteTCP);
BENCHMARK(BM_PortSetGet)->ArgName("full")->Arg(0)->Arg(1);
BENCHMARK(BM_NATRemember)->ArgName("full")->Arg(0)->Arg(1);
BENCHMARK(BM_NATLookup)->ArgName("full")->Arg(0)->Arg(1);
BENCHMARK(BM_Decide)->ArgName("full")->Arg(0)->Arg(1);
BENCHMARK(BM_LearnDNS)->ArgName("listed")->Arg(0)->Arg(1);

// Console output as usual, and the medians kept for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.str()] = r.GetAdjustedCPUTime();
            } else if (r.run_type == Run::RT_Iteration) {
                singles[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
    }
    double get(const std::string& name) const {
        auto it = medians.find(name);
        if (it != medians.end()) return it->second;
        auto s = singles.find(name);
        return s != singles.end() ? s->second : 0;
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> singles;
};

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

}  // namespace
}  // namespace quellmark

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    quellmark::SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto g = [&](const char* n) { return rep.get(n); };
    double tunnel = quellmark::ratio(g("BM_TunnelRewriteTCP"), g("BM_Baseline"));
    double natRemember = quellmark::ratio(g("BM_NATRemember/full:1"), g("BM_NATRemember/full:0"));
    double natLookup = quellmark::ratio(g("BM_NATLookup/full:1"), g("BM_NATLookup/full:0"));
    double ports = quellmark::ratio(g("BM_PortSetGet/full:1"), g("BM_PortSetGet/full:0"));
    double decide = quellmark::ratio(g("BM_Decide/full:1"), g("BM_Decide/full:0"));
    std::printf(
        "ratios (medians): rememberFlow full/empty=%.2f lookup full/empty=%.2f "
        "portSet.get full/empty=%.2f\n",
        natRemember, natLookup, ports);
    std::printf(
        "BENCH micro tunnel-rewrite/baseline=%.2f nat-full/nat-empty=%.2f "
        "decide-full/decide-empty=%.2f\n",
        tunnel, std::max(natRemember, natLookup), decide);
    benchmark::Shutdown();
    return 0;
}
