// The in-memory TUN device: the up event, the bounded never-waiting outbound queue, reads that
// take what is queued up to their buffers, cut packets longer than the MTU and lose those that
// cannot be cut, writes that hand private copies to the inbound handler, and close.
// test-labels: tsan
#include "split/vtun.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/bytes.h"
#include "tests/support/testpackets.h"

namespace quellmark {
namespace {

constexpr size_t kOffset = 16;

// count read buffers of n bytes each, the packets placed from kOffset on.
struct ReadBuf {
    std::vector<std::vector<uint8_t>> mem;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
    explicit ReadBuf(size_t count = 1, size_t n = 2016) : mem(count, std::vector<uint8_t>(n)) {
        for (auto& m : mem) bufs.emplace_back(m);
        sizes.resize(count);
    }
    Result<size_t> read(virtualTun& t) { return t.Read(bufs, sizes, kOffset); }
    std::vector<uint8_t> packet(size_t i = 0) const {
        return std::vector<uint8_t>(mem[i].begin() + kOffset, mem[i].begin() + kOffset + sizes[i]);
    }
};

std::vector<uint8_t> filled(size_t n, uint8_t fill) {
    return std::vector<uint8_t>(n, fill);
}

TEST(VirtualTun, NewDeviceReportsUpOnceAndItsMTU) {
    auto t = newVirtualTun(1280);
    EXPECT_EQ(*t->MTU(), 1280);
    EXPECT_EQ(t->BatchSize(), virtualTun::batch);
    auto ev = t->Events().tryPop();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev, tunEventUp);
    EXPECT_FALSE(t->Events().tryPop().has_value());
}

TEST(VirtualTun, FullQueueRefusesAtOnceAndAcceptsAgainAfterARead) {
    auto t = newVirtualTun(1420);
    for (size_t i = 0; i < virtualTun::outboundCapacity; ++i) {
        ASSERT_TRUE(t->queueOutbound(filled(20, static_cast<uint8_t>(i))));
    }
    auto extra = filled(20, 0xEE);
    EXPECT_FALSE(t->queueOutbound(std::move(extra)));
    EXPECT_EQ(extra.size(), 20u) << "a refused packet stays with the caller";

    ReadBuf rb;
    auto r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(rb.packet(), filled(20, 0)) << "first in, first out";
    EXPECT_TRUE(t->queueOutbound(filled(20, 0xEE)));
    EXPECT_FALSE(t->queueOutbound(filled(20, 0xEF)));
}

TEST(VirtualTun, PacketLongerThanTheMtuThatCannotBeCutIsLostAndTheNextOneIsRead) {
    auto t = newVirtualTun(1420);
    ASSERT_TRUE(t->queueOutbound(filled(1421, 1)));  // not IPv4: nothing to cut
    ASSERT_TRUE(t->queueOutbound(filled(1420, 2)));
    ReadBuf rb;
    auto r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 1u) << "the same read passes over the lost packet";
    EXPECT_EQ(rb.packet(), filled(1420, 2));
    // A read that found only a lost packet returns none, without waiting for another.
    ASSERT_TRUE(t->queueOutbound(filled(1421, 3)));
    r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(t->queued(), 0u);
}

// Reads until the marker packet comes: the pieces read before it.
std::vector<std::vector<uint8_t>> piecesBefore(virtualTun& t, const std::vector<uint8_t>& marker) {
    std::vector<std::vector<uint8_t>> out;
    ReadBuf rb;
    for (int i = 0; i < 200; i++) {
        auto r = rb.read(t);
        if (!r.ok()) break;
        if (*r == 0) continue;
        if (rb.packet() == marker) return out;
        out.push_back(rb.packet());
    }
    ADD_FAILURE() << "the marker never came";
    return out;
}

TEST(VirtualTun, PacketsLongerThanTheMtuLeaveInPieces) {
    using namespace testing;
    const std::vector<uint8_t> timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    struct Case {
        const char* name;
        uint8_t proto;
        size_t payload;
        uint16_t fragment;  // flags of the packet queued
        uint8_t tcpFlags;
        size_t pieces;  // 0: lost
    } cases[] = {
        // TCP super-packets: segments of 1420 - 20 - 32 = 1368 payload bytes.
        {"TCP 5000 with FIN and PSH", 6, 5000, 0x4000, 0x19, 4},
        {"TCP 1400", 6, 1400, 0x4000, 0x10, 2},
        // UDP: fragments of (1420 - 20) bytes, 1400 being a multiple of 8.
        {"UDP 3000", 17, 3000, 0, 0, 3},
        {"UDP 1450", 17, 1450, 0, 0, 2},
        {"UDP 1392 fits", 17, 1392, 0x4000, 0, 1},
        {"UDP 1450 don't fragment", 17, 1450, 0x4000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = newVirtualTun(1420);
        PacketFields shape;
        shape.proto = c.proto;
        shape.payload = filler(c.payload);
        shape.fragment = c.fragment;
        shape.tcpFlags = c.tcpFlags;
        if (c.proto == 6) shape.tcpOptions = timestamps;
        std::vector<uint8_t> big = buildPacket(shape);
        auto marker = udpPacket(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2);
        ASSERT_TRUE(t->queueOutbound(std::vector<uint8_t>(big)));
        ASSERT_TRUE(t->queueOutbound(std::vector<uint8_t>(marker)));
        auto pieces = piecesBefore(*t, marker);
        ASSERT_EQ(pieces.size(), c.pieces);
        if (c.pieces == 0) continue;
        std::vector<uint8_t> data;
        const size_t ihl = 20;
        size_t headers = c.proto == 6 ? ihl + 32 : ihl;
        for (size_t i = 0; i < pieces.size(); i++) {
            const auto& p = pieces[i];
            SCOPED_TRACE(i);
            EXPECT_LE(p.size(), 1420u);
            EXPECT_TRUE(ipHeaderValid(p));
            EXPECT_EQ(getBE16(p.data() + 2), p.size());
            uint16_t frag = getBE16(p.data() + 6);
            if (c.proto == 6) {
                EXPECT_TRUE(checksumsValid(p));
                EXPECT_EQ(pktSeq(p), 1000 + data.size());
                bool last = i + 1 == pieces.size();
                EXPECT_EQ(pktTCPFlags(p), last ? c.tcpFlags : (c.tcpFlags & ~0x09));
                EXPECT_EQ(frag, 0x4000);
                EXPECT_EQ(getBE16(p.data() + 4), uint16_t(0x1234 + i));  // ids count up
                data.insert(data.end(), p.begin() + headers, p.end());
            } else {
                // Offsets count 8-byte units of the transport part, which the first one opens.
                EXPECT_EQ(size_t(frag & 0x1fff) * 8, data.size());
                EXPECT_EQ((frag & 0x2000) != 0, i + 1 < pieces.size());
                EXPECT_EQ(getBE16(p.data() + 4), 0x1234);
                data.insert(data.end(), p.begin() + ihl, p.end());
            }
        }
        if (c.proto == 6) {
            EXPECT_EQ(data, shape.payload);
        } else {
            // The transport part, its header and checksum as they were.
            EXPECT_EQ(data, std::vector<uint8_t>(big.begin() + ihl, big.end()));
        }
    }
}

TEST(VirtualTun, OneReadTakesWhatIsQueuedInOrderUntilItsBuffersAreFull) {
    using namespace testing;
    auto t = newVirtualTun(1420);
    auto a = udpPacket(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2);
    auto b = udpPacket(ip("10.0.0.1"), 3, ip("10.0.0.2"), 4);
    PacketFields shape;
    shape.proto = 6;
    shape.payload = filler(5000);  // four segments of 1380 bytes
    shape.fragment = 0x4000;
    std::vector<uint8_t> big = buildPacket(shape);
    ASSERT_TRUE(t->queueOutbound(std::vector<uint8_t>(a)));
    ASSERT_TRUE(t->queueOutbound(std::move(big)));
    ASSERT_TRUE(t->queueOutbound(filled(1421, 1)));  // not IPv4, too long: lost on the way
    ASSERT_TRUE(t->queueOutbound(std::vector<uint8_t>(b)));

    ReadBuf rb(3);
    auto r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 3u);
    EXPECT_EQ(rb.packet(0), a);
    EXPECT_EQ(pktSeq(rb.packet(1)), 1000u);
    EXPECT_EQ(pktSeq(rb.packet(2)), 1000u + 1380u);
    EXPECT_EQ(t->piecesLeft(), 2u) << "the rest of the long packet waits for the next read";
    r = rb.read(*t);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 3u);
    EXPECT_EQ(pktSeq(rb.packet(0)), 1000u + 2 * 1380u);
    EXPECT_EQ(pktSeq(rb.packet(1)), 1000u + 3 * 1380u);
    EXPECT_EQ(rb.packet(2), b);
    EXPECT_EQ(t->queued(), 0u);
    EXPECT_EQ(t->piecesLeft(), 0u);
}

TEST(VirtualTun, WriteSkipsEmptyBuffersAndHandsPrivateCopies) {
    auto t = newVirtualTun(1420);
    std::vector<std::vector<uint8_t>> seen;
    t->setInbound([&](std::span<uint8_t> p) {
        seen.emplace_back(p.begin(), p.end());
        p[0] = 0xFF;  // the handler owns its copy
    });
    std::vector<uint8_t> a = filled(kOffset + 3, 7), b = filled(kOffset, 8),
                         c = filled(kOffset + 1, 9);
    std::array<std::span<uint8_t>, 3> bufs{std::span<uint8_t>(a), std::span<uint8_t>(b),
                                           std::span<uint8_t>(c)};
    auto r = t->Write(bufs, kOffset);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], filled(3, 7));
    EXPECT_EQ(seen[1], filled(1, 9));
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
    std::vector<uint8_t> a = filled(kOffset + 4, 1);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(a)};
    auto w = t->Write(bufs, kOffset);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(ErrKind::closed));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(t->queueOutbound(filled(20, 1)));
    EXPECT_TRUE(t->Events().closed());
    EXPECT_FALSE(t->Close());  // a second Close changes nothing
}

TEST(VirtualTun, QueueAndReadRunConcurrentlyWithoutLoss) {
    auto t = newVirtualTun(1420);
    constexpr int n = 5000;
    std::thread reader([&] {
        ReadBuf rb(virtualTun::batch);
        for (int i = 0; i < n;) {
            auto r = rb.read(*t);
            ASSERT_TRUE(r.ok());
            ASSERT_GE(*r, 1u);
            for (size_t k = 0; k < *r; ++k, ++i) {
                ASSERT_EQ(rb.packet(k), std::vector<uint8_t>(40, static_cast<uint8_t>(i)));
            }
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
