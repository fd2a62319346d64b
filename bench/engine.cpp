// Per-packet cost of the split engine on an in-memory platform:
//
//   direct    a captured 1400-byte TCP segment of a port whose decision (direct) is recorded,
//             through the outbound task: receive, parse, port-set look-up, re-inject
//   tunnel    a captured 1400-byte TCP segment of a tunnelled port, through the outbound task:
//             receive, parse, one copy, source rewrite with checksum updates, MSS check, NAT
//             record, queue to the virtualTun; the device's read of the copy off the queue is
//             included (it runs on the outbound task here, before each receive)
//   inbound   a 1400-byte TCP reply written to the virtualTun: its one copy, parse, NAT look-up,
//             destination rewrite with checksum updates, MSS check, injection
//   baseline  one copy of the 1400-byte segment and one Internet-checksum pass over it
//
// Times are processor time of the process per packet (the machine is shared), reported as
// manual time. Allocations are counted by replacing the global operator new; they are reported per
// packet. Each figure is the median of the repetitions. The last line is
//   BENCH engine direct-ns=<> tunnel-ns=<> inbound-ns=<> tunnel/baseline=<> allocs-direct=<>
//         allocs-tunnel=<>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "core/splitengine.h"
#include "platform/divert.h"
#include "platform/platform.h"
#include "platform/procinfo.h"
#include "split/splittunnel.h"
#include "split/vtun.h"
#include "wire/packet.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}

__attribute__((noinline)) void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void* operator new[](size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace quellmark {
namespace {

constexpr int64_t packetsPerRun = 200000;
constexpr size_t segmentSize = 1400;
constexpr uint16_t directPort = 50000;
constexpr uint16_t tunnelPort = 50001;

// A capture handle that serves one packet a given number of times without blocking, then waits
// for more work; sends are only counted.
class BenchHandle : public DivertHandle {
  public:
    std::vector<uint8_t> pkt;
    DivertAddress addr;
    std::function<void()> beforeRecv;
    std::atomic<uint64_t> sends{0};

    Result<size_t> recv(std::span<uint8_t> buf, DivertAddress& a) override {
        if (remaining_.load(std::memory_order_acquire) == 0) {
            std::unique_lock<std::mutex> lk(mu_);
            idle_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return remaining_ > 0 || shut_; });
            if (shut_) return Error("shut down", ErrKind::closed);
            idle_ = false;
        }
        if (beforeRecv) beforeRecv();
        remaining_.fetch_sub(1, std::memory_order_relaxed);
        // The packet is copied into the receive buffer once: the engine never writes to that
        // buffer, and the driver's own copy is not the engine's cost.
        if (buf.data() != last_ || copied_ != pkt.size()) {
            std::memcpy(buf.data(), pkt.data(), pkt.size());
            last_ = buf.data();
            copied_ = pkt.size();
        }
        a = addr;
        return pkt.size();
    }
    Error send(std::span<const uint8_t>, const DivertAddress&) override {
        sends.fetch_add(1, std::memory_order_relaxed);
        return Error();
    }
    Error setParam(DivertParam, uint64_t) override { return Error(); }
    Error shutdown() override {
        std::lock_guard<std::mutex> lk(mu_);
        shut_ = true;
        cv_.notify_all();
        return Error();
    }
    Error close() override { return Error(); }

    // The next receive copies the packet again (after pkt changed).
    void invalidate() { last_ = nullptr; }

    // Serves the packet n times and waits until the receiving task asks for the next one.
    void serve(int64_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return idle_; });
        remaining_ = n;
        idle_ = false;
        cv_.notify_all();
        cv_.wait(lk, [&] { return idle_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<int64_t> remaining_{0};
    const uint8_t* last_ = nullptr;  // the receiver's buffer and what it holds
    size_t copied_ = 0;              // set by serve only while the receiver is idle
    bool idle_ = false;
    bool shut_ = false;
};

class BenchDivert : public Divert {
  public:
    BenchHandle* net = nullptr;
    BenchHandle* inject = nullptr;
    Result<std::unique_ptr<DivertHandle>> open(const std::string& filter, DivertLayer, int16_t,
                                               uint64_t) override {
        auto h = std::make_unique<BenchHandle>();
        if (filter.rfind("outbound and ip ", 0) == 0) net = h.get();
        if (filter == "false") inject = h.get();
        return std::unique_ptr<DivertHandle>(std::move(h));
    }
};

class NoProcesses : public ProcInfo {
  public:
    std::string resolveProcessName(uint32_t) override { return {}; }
    uint32_t selfProcessId() override { return 1; }
    uint32_t extendedTable(OwnerTable, uint32_t, uint8_t*, uint32_t& size) override {
        size = 0;
        return procNotSupported;
    }
};

std::vector<uint8_t> tcpDataPacket(IPAddr src, uint16_t sport, IPAddr dst, uint16_t dport) {
    std::vector<uint8_t> p(segmentSize, 0x5A);  // payload
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(segmentSize >> 8);
    p[3] = static_cast<uint8_t>(segmentSize);
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    p[32] = 0x50;
    p[33] = 0x10;  // ACK
    std::optional<ipv4Header> h = parseIPv4(std::span<uint8_t>(p));
    if (!h) std::abort();
    h->recompute();
    return p;
}

struct Engine {
    Config cfg;
    BenchDivert divert;
    NoProcesses procs;
    Platform platform;
    std::shared_ptr<virtualTun> vtun;
    std::unique_ptr<splitTunnel> engine;
    const IPAddr local = IPAddr::v4(192, 168, 1, 20);
    const IPAddr remote = IPAddr::v4(93, 184, 216, 34);

    Engine() {
        auto parsed = ParseConfig(
            "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
            "Address = 10.66.0.2/32\nDNS = 198.51.100.53\n[Peer]\n"
            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
            "Endpoint = 192.0.2.1:51820\nAllowedApps = curl\n",
            [](const std::string&) -> Result<std::vector<IPAddr>> { return Error("none"); });
        if (!parsed.ok()) {
            std::fprintf(stderr, "config: %s\n", parsed.error().message().c_str());
            std::exit(1);
        }
        cfg = std::move(parsed).value();
        platform.clock = &realClock();
        platform.divert = &divert;
        platform.procs = &procs;
        vtun = newVirtualTun(cfg.MTU);
        engine = newSplitTunnel(cfg, vtun, platform);
        if (Error e = engine->Start()) {
            std::fprintf(stderr, "start: %s\n", e.message().c_str());
            std::exit(1);
        }
        engine->portDecisions().set(family::v4, 6, directPort, false);
        engine->portDecisions().set(family::v4, 6, tunnelPort, true);
        divert.net->addr.outbound = true;
        divert.net->addr.ifIdx = 7;
        divert.net->addr.subIfIdx = 3;
        // As the Linux queue hands packets out: with finished checksums.
        divert.net->addr.ipChecksum = true;
        divert.net->addr.tcpChecksum = true;
        divert.net->addr.udpChecksum = true;
        // The device's reader: takes each tunnelled copy off the queue before the next receive.
        divert.net->beforeRecv = [this] {
            if (vtun->queued() == 0) return;
            static thread_local std::vector<uint8_t> mem(2016);
            std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(mem)};
            std::array<size_t, 1> sizes{};
            (void)vtun->Read(bufs, sizes, 16);
        };
    }
    ~Engine() {
        (void)vtun->Close();  // the in-memory TUN closes without error
        engine->Stop();
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

// Processor time of the whole process: the engine's tasks and the benchmark's own thread, which
// only waits while the outbound task works. Less disturbed by other load than wall time.
double cpuSeconds(std::clock_t t0, std::clock_t t1) {
    return static_cast<double>(t1 - t0) / CLOCKS_PER_SEC;
}

struct Figures {
    std::vector<double> direct, tunnel, inbound, baseline, allocsDirect, allocsTunnel;
};
Figures figures;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void outbound(benchmark::State& state, uint16_t port, std::vector<double>& ns,
              std::vector<double>& allocs) {
    Engine& e = engine();
    e.divert.net->pkt = tcpDataPacket(e.local, port, e.remote, 443);
    e.divert.net->invalidate();
    e.divert.net->serve(1000);  // warm up: buffers and tables reach their steady state
    for (auto _ : state) {
        uint64_t a0 = gAllocs.load();
        std::clock_t t0 = std::clock();
        e.divert.net->serve(packetsPerRun);
        std::clock_t t1 = std::clock();
        double perPacket = cpuSeconds(t0, t1) / packetsPerRun;
        state.SetIterationTime(perPacket);
        ns.push_back(perPacket * 1e9);
        allocs.push_back(static_cast<double>(gAllocs.load() - a0) / packetsPerRun);
        state.counters["allocs/packet"] = allocs.back();
    }
}

void BM_Direct(benchmark::State& state) {
    outbound(state, directPort, figures.direct, figures.allocsDirect);
}
void BM_Tunnel(benchmark::State& state) {
    outbound(state, tunnelPort, figures.tunnel, figures.allocsTunnel);
}

void BM_Inbound(benchmark::State& state) {
    Engine& e = engine();
    e.engine->flows().rememberFlow(6, tunnelPort, e.local, IPAddr::v4(0, 0, 0, 0), false, 7, 3,
                                   false);
    std::vector<uint8_t> buf(16, 0);
    std::vector<uint8_t> reply = tcpDataPacket(e.remote, 443, IPAddr::v4(10, 66, 0, 2), tunnelPort);
    buf.insert(buf.end(), reply.begin(), reply.end());
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
    for (int i = 0; i < 1000; ++i) (void)e.vtun->Write(bufs, 16);
    std::vector<double> allocs;
    for (auto _ : state) {
        uint64_t a0 = gAllocs.load();
        std::clock_t t0 = std::clock();
        for (int64_t i = 0; i < packetsPerRun; ++i) (void)e.vtun->Write(bufs, 16);
        std::clock_t t1 = std::clock();
        double perPacket = cpuSeconds(t0, t1) / packetsPerRun;
        state.SetIterationTime(perPacket);
        figures.inbound.push_back(perPacket * 1e9);
        state.counters["allocs/packet"] = static_cast<double>(gAllocs.load() - a0) / packetsPerRun;
    }
}

void BM_Baseline(benchmark::State& state) {
    std::vector<uint8_t> src =
        tcpDataPacket(IPAddr::v4(192, 168, 1, 20), tunnelPort, IPAddr::v4(93, 184, 216, 34), 443);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::clock_t t0 = std::clock();
        uint32_t acc = 0;
        for (int64_t i = 0; i < packetsPerRun; ++i) {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::DoNotOptimize(dst.data());
            acc += checksum(std::span<const uint8_t>(dst), 0);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(acc);
        std::clock_t t1 = std::clock();
        double perPacket = cpuSeconds(t0, t1) / packetsPerRun;
        state.SetIterationTime(perPacket);
        figures.baseline.push_back(perPacket * 1e9);
    }
}

}  // namespace
}  // namespace quellmark

using namespace quellmark;

BENCHMARK(BM_Baseline)
    ->Iterations(1)
    ->Repetitions(9)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Direct)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Tunnel)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Inbound)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double base = median(figures.baseline);
    double tunnel = median(figures.tunnel);
    std::printf(
        "BENCH engine direct-ns=%.1f tunnel-ns=%.1f inbound-ns=%.1f tunnel/baseline=%.2f "
        "allocs-direct=%.3f allocs-tunnel=%.3f\n",
        median(figures.direct), tunnel, median(figures.inbound), base > 0 ? tunnel / base : 0.0,
        median(figures.allocsDirect), median(figures.allocsTunnel));
    return 0;
}
