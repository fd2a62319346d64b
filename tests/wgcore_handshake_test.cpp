// The handshake state machine and the keypair slots of one peer on their own, where the core's
// message exchange cannot reach: responses and initiations in the wrong state, index hand-over,
// and which keypairs each rotation drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "wireguard/handshake.h"
#include "wireguard/session.h"

namespace quellmark {
namespace {

struct Party {
    Party() { wgMakeIdentity(id, wgGeneratePrivateKey()); }
    WgIdentity id;
};

class WgHandshakeMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        initiator.setIdentity(a.id);
        responder.setIdentity(b.id);
    }

    // Makes an initiation from `initiator` holding `index`.
    std::vector<uint8_t> initiation(uint32_t index) {
        std::vector<uint8_t> m(wgInitiationSize);
        EXPECT_EQ(initiator.hold(index), std::nullopt);
        EXPECT_TRUE(initiator.createInitiation(m.data(), a.id, 1'000'000'000, now));
        return m;
    }

    // Takes the initiation in at `responder`; true when it was accepted.
    bool consume(const std::vector<uint8_t>& m, uint32_t senderIndex) {
        WgInitiationConsumed in;
        WgKey remoteStatic;
        if (!wgNoiseOpenInitiationStatic(m.data(), b.id, in.noise, in.remoteEphemeral,
                                         remoteStatic)) {
            return false;
        }
        uint8_t ts[wgTimestampSize];
        if (responder.checkInitiation(m.data(), in.noise, ts, now) != WgDropReason::none)
            return false;
        in.remoteIndex = senderIndex;
        responder.consumeInitiation(in, ts, now);
        return true;
    }

    Party a, b;
    WgHandshake initiator{b.id.pub};
    WgHandshake responder{a.id.pub};
    Duration now = std::chrono::seconds(100);
};

TEST_F(WgHandshakeMachine, ResponseOnlyForTheInitiationInProgressAndOnlyOnce) {
    std::vector<uint8_t> init = initiation(7);
    EXPECT_TRUE(std::holds_alternative<WgInitiationSent>(initiator.state()));
    ASSERT_TRUE(consume(init, 7));
    EXPECT_TRUE(std::holds_alternative<WgInitiationConsumed>(responder.state()));

    std::vector<uint8_t> resp(wgResponseSize);
    EXPECT_EQ(responder.hold(9), std::nullopt);
    std::optional<WgSessionKeys> rk = responder.createResponse(resp.data());
    ASSERT_TRUE(rk.has_value());
    EXPECT_TRUE(std::holds_alternative<WgHandshakeIdle>(responder.state()));
    EXPECT_EQ(responder.index(), std::nullopt);  // moved to the session
    EXPECT_EQ(rk->localIndex, 9u);
    EXPECT_EQ(rk->remoteIndex, 7u);
    EXPECT_FALSE(rk->initiator);

    WgNoiseState st;
    EXPECT_FALSE(initiator.openResponse(resp.data(), 8, a.id, st));  // another index
    ASSERT_TRUE(initiator.openResponse(resp.data(), 7, a.id, st));
    WgSessionKeys ik = initiator.completeAsInitiator(st, 9);
    EXPECT_TRUE(ik.initiator);
    EXPECT_EQ(ik.localIndex, 7u);
    EXPECT_EQ(ik.remoteIndex, 9u);
    EXPECT_TRUE(ik.send == rk->recv);
    EXPECT_TRUE(ik.recv == rk->send);
    EXPECT_TRUE(std::holds_alternative<WgHandshakeIdle>(initiator.state()));
    EXPECT_EQ(initiator.index(), std::nullopt);

    // The same response again finds no initiation in progress.
    EXPECT_FALSE(initiator.openResponse(resp.data(), 7, a.id, st));
}

TEST_F(WgHandshakeMachine, NoResponseWithoutAConsumedInitiationOrAnIndex) {
    std::vector<uint8_t> resp(wgResponseSize);
    EXPECT_EQ(responder.hold(3), std::nullopt);
    EXPECT_FALSE(responder.createResponse(resp.data()).has_value());  // idle

    // Our own initiation in progress is not something to respond to.
    std::vector<uint8_t> init = initiation(5);
    EXPECT_FALSE(initiator.createResponse(resp.data()).has_value());

    // A consumed initiation but no index held.
    EXPECT_EQ(responder.clear(), 3u);
    ASSERT_TRUE(consume(init, 5));
    EXPECT_FALSE(responder.createResponse(resp.data()).has_value());
}

TEST_F(WgHandshakeMachine, HeldIndicesAreHandedBack) {
    EXPECT_EQ(initiator.hold(1), std::nullopt);
    EXPECT_EQ(initiator.hold(2), 1u);  // a new initiation replaces the old one's index
    EXPECT_EQ(initiator.index(), 2u);
    EXPECT_EQ(initiator.clear(), 2u);
    EXPECT_EQ(initiator.clear(), std::nullopt);

    // Without a usable static secret no initiation is made, and the index stays to be freed.
    WgHandshake stranger{b.id.pub};
    EXPECT_FALSE(stranger.canInitiate());
    std::vector<uint8_t> m(wgInitiationSize);
    EXPECT_EQ(stranger.hold(4), std::nullopt);
    EXPECT_FALSE(stranger.createInitiation(m.data(), a.id, 1, now));
    EXPECT_TRUE(std::holds_alternative<WgHandshakeIdle>(stranger.state()));
    EXPECT_EQ(stranger.clear(), 4u);
}

WgKeypairRef keypair(bool initiator, uint32_t index) {
    WgSessionKeys k;
    k.initiator = initiator;
    k.localIndex = index;
    return std::make_shared<WgKeypair>(k, Duration{});
}

bool dropped(const WgKeypairs::Dropped& d, const WgKeypairRef& kp) {
    return std::find(d.begin(), d.end(), kp) != d.end();
}

TEST(WgKeypairSlots, RotationDropsExactlyTheKeypairsNoLongerNeeded) {
    WgKeypairs slots;
    WgKeypairs::Dropped d;

    // A responder's keypair waits in next until data arrives on it.
    WgKeypairRef r1 = keypair(false, 1);
    d = slots.install(r1);
    EXPECT_EQ(slots.current(), nullptr);
    EXPECT_FALSE(slots.hasUsable(Duration{}));
    // Replaced before it was confirmed: the unconfirmed one goes.
    WgKeypairRef r2 = keypair(false, 2);
    d = slots.install(r2);
    EXPECT_TRUE(dropped(d, r1));
    EXPECT_FALSE(slots.promoteIfNext(r1, d));
    ASSERT_TRUE(slots.promoteIfNext(r2, d));
    EXPECT_EQ(slots.current(), r2);
    EXPECT_TRUE(slots.hasUsable(Duration{}));
    EXPECT_FALSE(slots.promoteIfNext(r2, d));  // once

    // Our own session: current at once, the old current stays as previous.
    WgKeypairRef i3 = keypair(true, 3);
    d = slots.install(i3);
    EXPECT_EQ(slots.current(), i3);
    EXPECT_FALSE(dropped(d, r2));

    // A responder keypair comes to wait in next: the old previous goes, current stays.
    WgKeypairRef r4 = keypair(false, 4);
    d = slots.install(r4);
    EXPECT_TRUE(dropped(d, r2));
    EXPECT_EQ(slots.current(), i3);
    // We complete our own handshake meanwhile: the waiting one becomes previous (the peer may
    // use it), the old current goes.
    WgKeypairRef i5 = keypair(true, 5);
    d = slots.install(i5);
    EXPECT_EQ(slots.current(), i5);
    EXPECT_TRUE(dropped(d, i3));
    EXPECT_FALSE(dropped(d, r4));
    EXPECT_FALSE(slots.promoteIfNext(r4, d));  // it is previous now, not next

    d = slots.takeAll();
    EXPECT_TRUE(dropped(d, i5));
    EXPECT_TRUE(dropped(d, r4));
    EXPECT_EQ(slots.current(), nullptr);
}

}  // namespace
}  // namespace quellmark
