// The in-memory TUN device: the up event, the bounded never-waiting outbound queue, reads that
// lose packets too long for the buffer, writes that hand private copies to the inbound handler,
// and close.
// test-labels: tsan
#include "split/vtun.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace quellmark {
namespace {

constexpr size_t kOffset = 16;

struct ReadBuf {
    std::vector<uint8_t> mem;
    std::array<std::span<uint8_t>, 1> bufs;
    std::array<size_t, 1> sizes{};
    explicit ReadBuf(size_t n = 2016) : mem(n) { bufs[0] = std::span<uint8_t>(mem); }
    Result<size_t> read(virtualTun& t) { return t.Read(bufs, sizes, kOffset); }
    std::vector<uint8_t> packet() const {
        return std::vector<uint8_t>(mem.begin() + kOffset, mem.begin() + kOffset + sizes[0]);
    }
};

std::vector<uint8_t> bytes(size_t n, uint8_t fill) {
    return std::vector<uint8_t>(n, fill);
}

TEST(VirtualTun, NewDeviceReportsUpOnceAndItsMTU) {
    auto t = newVirtualTun(1280);
    EXPECT_EQ(*t->MTU(), 1280);
    EXPECT_EQ(t->BatchSize(), 1);
    auto ev = t->Events().tryPop();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev, tunEventUp);
    EXPECT_FALSE(t->Events().tryPop().has_value());
}

TEST(VirtualTun, FullQueueRefusesAtOnceAndAcceptsAgainAfterARead) {
    auto t = newVirtualTun(1420);
    for (size_t i = 0; i < virtualTun::outboundCapacity; ++i) {
        ASSERT_TRUE(t->queueOutbound(bytes(20, static_cast<uint8_t>(i))));
    }
    auto extra = bytes(20, 0xEE);
    EXPECT_FALSE(t->queueOutbound(std::move(extra)));
    EXPECT_EQ(extra.size(), 20u) << "a refused packet stays with the caller";

    ReadBuf rb;
    auto r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(rb.packet(), bytes(20, 0)) << "first in, first out";
    EXPECT_TRUE(t->queueOutbound(bytes(20, 0xEE)));
    EXPECT_FALSE(t->queueOutbound(bytes(20, 0xEF)));
}

TEST(VirtualTun, PacketTooLongForTheBufferIsLostAndTheNextOneIsRead) {
    auto t = newVirtualTun(1420);
    ASSERT_TRUE(t->queueOutbound(bytes(2001, 1)));  // 2016 - 16 = 2000 bytes of room
    ASSERT_TRUE(t->queueOutbound(bytes(2000, 2)));
    ReadBuf rb;
    auto r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(rb.packet(), bytes(2000, 2));
}

TEST(VirtualTun, WriteSkipsEmptyBuffersAndHandsPrivateCopies) {
    auto t = newVirtualTun(1420);
    std::vector<std::vector<uint8_t>> seen;
    t->setInbound([&](std::span<uint8_t> p) {
        seen.emplace_back(p.begin(), p.end());
        p[0] = 0xFF;  // the handler owns its copy
    });
    std::vector<uint8_t> a = bytes(kOffset + 3, 7), b = bytes(kOffset, 8),
                         c = bytes(kOffset + 1, 9);
    std::array<std::span<uint8_t>, 3> bufs{std::span<uint8_t>(a), std::span<uint8_t>(b),
                                           std::span<uint8_t>(c)};
    auto r = t->Write(bufs, kOffset);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], bytes(3, 7));
    EXPECT_EQ(seen[1], bytes(1, 9));
    EXPECT_EQ(a[kOffset], 7) << "the caller's buffer is untouched";
}

TEST(VirtualTun, CloseEndsReadsWritesAndQueueingAndActsOnce) {
    auto t = newVirtualTun(1420);
    (void)t->Events().tryPop();
    ReadBuf rb;
    Result<size_t> blocked = size_t{99};
    std::thread reader([&] { blocked = rb.read(*t); });
    // The reader waits on an empty queue until Close.
    EXPECT_FALSE(t->isClosed());
    EXPECT_FALSE(t->Close());
    reader.join();
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().is(ErrKind::closed));
    EXPECT_EQ(blocked.error().message(), "file already closed");

    int calls = 0;
    t->setInbound([&](std::span<uint8_t>) { ++calls; });
    std::vector<uint8_t> a = bytes(kOffset + 4, 1);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(a)};
    auto w = t->Write(bufs, kOffset);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(ErrKind::closed));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(t->queueOutbound(bytes(20, 1)));
    EXPECT_TRUE(t->Events().closed());
    EXPECT_FALSE(t->Close());  // a second Close changes nothing
}

TEST(VirtualTun, QueueAndReadRunConcurrentlyWithoutLoss) {
    auto t = newVirtualTun(1420);
    constexpr int n = 5000;
    std::thread reader([&] {
        ReadBuf rb;
        for (int i = 0; i < n; ++i) {
            auto r = rb.read(*t);
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(*r, 1u);
            ASSERT_EQ(rb.packet()[0], static_cast<uint8_t>(i));
        }
    });
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> p = t->outboundBuffer();
        p.assign(40, static_cast<uint8_t>(i));
        while (!t->queueOutbound(std::move(p))) std::this_thread::yield();
    }
    reader.join();
    (void)t->Close();  // closing the in-memory TUN cannot fail
}

}  // namespace
}  // namespace quellmark
