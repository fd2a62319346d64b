// test-labels: tsan
// The data path of one session used from several threads at once, and handshakes racing it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/wgcore_pair.h"
#include "wireguard/protocol.h"

namespace quellmark {
namespace {

using Buf = std::vector<uint8_t>;

Buf packet(const char* src, const char* dst, size_t len) {
    Buf p(len);
    p[0] = 0x45;
    p[2] = uint8_t(len >> 8);
    p[3] = uint8_t(len);
    std::memcpy(&p[12], parseAddr(src)->data(), 4);
    std::memcpy(&p[16], parseAddr(dst)->data(), 4);
    return p;
}

uint64_t counterOf(const Buf& m) {
    uint64_t c = 0;
    for (int i = 7; i >= 0; --i) c = c << 8 | m[8 + i];
    return c;
}

class WgConcurrent : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pair.linked); }
    bool handshake() { return WgCorePair::handshake(a, b); }

    ManualClock clock;
    WgCorePair pair{clock};
    WgCoreSide& a = pair.a;
    WgCoreSide& b = pair.b;
};

TEST_F(WgConcurrent, ParallelSealAndOpenOfOneSession) {
    ASSERT_TRUE(handshake());
    constexpr int kPerThread = 3000;
    Buf pkt = packet("10.9.0.1", "10.9.0.2", 1000);
    std::vector<Buf> msgs(2 * kPerThread, Buf(pkt.size() + 64));
    {
        std::vector<std::jthread> ts;
        for (int t = 0; t < 2; ++t) {
            ts.emplace_back([&, t] {
                for (int i = t; i < 2 * kPerThread; i += 2) {
                    Buf& m = msgs[i];
                    std::copy(pkt.begin(), pkt.end(), m.begin() + wgDataHeaderSize);
                    WgSealResult r = a.core.seal(*a.peer, m, pkt.size(), 1420);
                    ASSERT_EQ(r.status, WgSealStatus::ok);
                    m.resize(r.size);
                }
            });
        }
    }
    std::set<uint64_t> counters;
    for (const Buf& m : msgs) counters.insert(counterOf(m));
    EXPECT_EQ(counters.size(), msgs.size());
    // Counter 0 went to the keepalive that confirmed the session.
    EXPECT_EQ(*counters.begin(), 1u);
    EXPECT_EQ(*counters.rbegin(), msgs.size());

    // Two receivers get every message, in opposite orders: each is let through exactly once.
    std::vector<Buf> copies = msgs;
    std::atomic<int> delivered{0}, replayed{0}, other{0};
    {
        std::vector<std::jthread> ts;
        for (int t = 0; t < 2; ++t) {
            ts.emplace_back([&, t] {
                Buf reply(wgMaxControlSize);
                std::vector<Buf>& mine = t == 0 ? msgs : copies;
                for (size_t k = 0; k < mine.size(); ++k) {
                    Buf& m = mine[t == 0 ? k : mine.size() - 1 - k];
                    WgRecvResult r = b.core.receive(m, a.ep, false, reply);
                    if (r.kind == WgRecvKind::tunnel && r.size == pkt.size()) {
                        ++delivered;
                    } else if (r.why == WgDropReason::replayed) {
                        ++replayed;
                    } else {
                        ++other;
                    }
                }
            });
        }
    }
    EXPECT_EQ(delivered.load(), 2 * kPerThread);
    EXPECT_EQ(replayed.load(), 2 * kPerThread);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(WgConcurrent, HandshakesRaceTheDataPathAndTimers) {
    ASSERT_TRUE(handshake());
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::jthread sender([&] {
        Buf pkt = packet("10.9.0.1", "10.9.0.2", 200);
        Buf m(400), reply(wgMaxControlSize);
        while (!stop) {
            std::copy(pkt.begin(), pkt.end(), m.begin() + wgDataHeaderSize);
            WgSealResult r = a.core.seal(*a.peer, m, pkt.size(), 1420);
            if (r.status != WgSealStatus::ok) continue;
            if (b.core.receive({m.data(), r.size}, a.ep, false, reply).kind == WgRecvKind::tunnel)
                ++ok;
        }
    });
    std::jthread ticker([&] {
        Buf out(wgMaxControlSize);
        while (!stop) {
            a.core.tick(*a.peer, out);
            b.core.tick(*b.peer, out);
            (void)a.core.nextDeadline(*a.peer);
            (void)a.peer->rxBytes();
            (void)b.core.peers();
        }
    });
    int done = 0;
    for (int i = 0; i < 30; ++i) {
        clock.advance(wgRekeyTimeout);
        done += handshake();
    }
    stop = true;
    sender.join();
    ticker.join();
    EXPECT_GT(done, 0);
    EXPECT_GT(ok.load(), 0);
    EXPECT_TRUE(a.peer->hasSession());
}

}  // namespace
}  // namespace quellmark
