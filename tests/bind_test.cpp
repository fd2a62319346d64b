// test-labels: tsan
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace quellmark {
namespace {

// Copies the characters of a C string into a byte vector, leaving out the terminating null.
std::vector<uint8_t> bytes(const char* s) {
    return {s, s + strlen(s)};
}

// Receive scratch space: eight 64-byte buffers with parallel arrays of sizes and source endpoints.
// A receive call fills the first N entries and returns N.
struct Rx {
    std::vector<std::vector<uint8_t>> store =
        std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(64));
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes = std::vector<size_t>(8);
    std::vector<WgEndpoint> from = std::vector<WgEndpoint>(8);
    Rx() {
        // The spans point into store's inner vectors, so store must not be resized after
        // construction.
        for (auto& s : store) bufs.emplace_back(s);
    }
    Result<size_t> receive(Bind& b) { return b.receive(bufs, sizes, from); }
    // Reads only the byte count that the last receive wrote for slot i.
    std::string text(size_t i) const {
        return std::string(store[i].begin(), store[i].begin() + sizes[i]);
    }
};

TEST(Bind, LoopbackBatchBothFamilies) {
    auto a = newDefaultBind();
    auto b = newDefaultBind();
    auto pa = a->open(0);
    auto pb = b->open(0);
    ASSERT_TRUE(pa.ok()) << pa.error().message();
    ASSERT_TRUE(pb.ok());
    // Opening port 0 asks for any free port, so the returned port must be a real, nonzero one.
    EXPECT_NE(*pa, 0);
    EXPECT_NE(*pa, *pb);

    for (const char* host : {"127.0.0.1", "::1"}) {
        auto one = bytes("one"), two = bytes("two"), big = std::vector<uint8_t>(100, 'x');
        std::vector<std::span<const uint8_t>> out = {one, big, two};
        WgEndpoint to{*parseAddr(host), *pb};
        ASSERT_FALSE(a->send(out, to));
        Rx rx;
        size_t got = 0;
        std::vector<std::string> texts;
        // A single receive may return fewer datagrams than were sent. The loop therefore waits for
        // exactly the two that fit and does not count the dropped 100-byte one.
        while (texts.size() < 2) {
            auto r = rx.receive(*b);
            ASSERT_TRUE(r.ok());
            got = *r;
            for (size_t i = 0; i < got; i++) {
                texts.push_back(rx.text(i));
                // Each datagram must report the sender's loopback address in the same family and
                // a's bound port.
                EXPECT_EQ(rx.from[i].addr, *parseAddr(host));
                EXPECT_EQ(rx.from[i].port, *pa);
            }
        }
        // The 100-byte datagram did not fit its 64-byte buffer and was dropped.
        EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    }
}

TEST(Bind, RunsOfEqualSizesArriveAsSeparateDatagramsInOrder) {
    auto a = newDefaultBind();
    auto b = newDefaultBind();
    ASSERT_TRUE(a->open(0).ok());
    auto pb = b->open(0);
    ASSERT_TRUE(pb.ok());
    // Runs: 12 x 60 bytes, a shorter one closing the run, then a longer one starting anew.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 12; i++) sent.emplace_back(60, uint8_t('a' + i));
    sent.emplace_back(20, uint8_t('x'));
    sent.emplace_back(61, uint8_t('y'));
    sent.emplace_back(61, uint8_t('z'));
    std::vector<std::span<const uint8_t>> out(sent.begin(), sent.end());
    ASSERT_FALSE(a->send(out, WgEndpoint{*parseAddr("127.0.0.1"), *pb}));

    std::vector<std::vector<uint8_t>> got;
    Rx rx;
    // Datagrams can arrive split over several receive batches, so the loop collects until all 15
    // are in.
    while (got.size() < sent.size()) {
        auto r = rx.receive(*b);
        ASSERT_TRUE(r.ok());
        for (size_t i = 0; i < *r; i++) {
            got.emplace_back(rx.store[i].begin(), rx.store[i].begin() + rx.sizes[i]);
        }
    }
    // Comparing whole vectors checks contents, lengths and order together, so any merged or split
    // run would fail here.
    EXPECT_EQ(got, sent);
}

TEST(Bind, PortInUseAndCloseWakesReceive) {
    auto a = newDefaultBind();
    auto pa = a->open(0);
    ASSERT_TRUE(pa.ok());
    auto b = newDefaultBind();
    auto again = b->open(*pa);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(ErrKind::alreadyExists));

    // This thread blocks in receive, and close from the main thread must wake it with a closed
    // error.
    std::thread t([&] {
        Rx rx;
        auto r = rx.receive(*a);
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(ErrKind::closed));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a->close();
    t.join();
    // A second close is allowed, and afterwards receive and send still report closed.
    a->close();
    Rx rx;
    EXPECT_TRUE(rx.receive(*a).error().is(ErrKind::closed));
    auto one = bytes("x");
    std::vector<std::span<const uint8_t>> out = {one};
    EXPECT_TRUE(a->send(out, WgEndpoint{*parseAddr("127.0.0.1"), 9}).is(ErrKind::closed));
    // The port is free again.
    EXPECT_TRUE(b->open(*pa).ok());
}

}  // namespace
}  // namespace quellmark
