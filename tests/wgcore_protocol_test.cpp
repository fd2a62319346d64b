// Two protocol cores talking to each other in memory, on one manual clock: handshakes, data,
// replay, cookies, timers, key rotation and expiry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/wgcore_pair.h"
#include "wireguard/protocol.h"
#include "wireguard/ratelimit.h"

namespace quellmark {
namespace {

using Buf = std::vector<uint8_t>;

WgEndpoint endpoint(const char* addr, uint16_t port) {
    return wgTestEndpoint(addr, port);
}

// An IPv4 packet of 20 + payload bytes.
Buf ipv4(const char* src, const char* dst, size_t payload) {
    Buf p(20 + payload);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], parseAddr(src)->data(), 4);
    std::memcpy(&p[16], parseAddr(dst)->data(), 4);
    for (size_t i = 20; i < p.size(); ++i) p[i] = uint8_t(i * 7);
    return p;
}

// An IPv6 packet of 40 + payload bytes.
Buf ipv6(const char* src, const char* dst, size_t payload) {
    Buf p(40 + payload);
    p[0] = 0x60;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], parseAddr(src)->data(), 16);
    std::memcpy(&p[24], parseAddr(dst)->data(), 16);
    for (size_t i = 40; i < p.size(); ++i) p[i] = uint8_t(i * 3);
    return p;
}

class WgPair : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = std::make_unique<WgCorePair>(clock);
        ASSERT_TRUE(pair->linked);
        a = &pair->a;
        b = &pair->b;
    }

    // Makes `other` a peer of `s`, reachable at its endpoint, owning the prefixes.
    static void link(WgCoreSide& s, WgCoreSide& other, const char* p4, const char* p6) {
        ASSERT_TRUE(wgLink(s, other, {p4, p6}));
    }

    WgRecvResult deliver(WgCoreSide& to, Buf msg, const WgEndpoint& from, Buf* reply = nullptr,
                         bool underLoad = false) {
        Buf out(wgMaxControlSize);
        last = msg;
        WgRecvResult r = to.core.receive(last, from, underLoad, out);
        if (reply != nullptr) {
            out.resize(r.kind == WgRecvKind::reply ? r.size : 0);
            *reply = out;
        }
        return r;
    }

    Buf initiation(WgCoreSide& s) {
        Buf m(wgMaxControlSize);
        size_t n = s.core.initiate(*s.peer, m);
        m.resize(n);
        return m;
    }

    Buf seal(WgCoreSide& s, const Buf& pkt, size_t mtu = 1420, WgSealResult* res = nullptr) {
        Buf buf(wgDataOverhead + pkt.size() + 16);
        std::copy(pkt.begin(), pkt.end(), buf.begin() + wgDataHeaderSize);
        WgSealResult r = s.core.seal(*s.peer, buf, pkt.size(), mtu);
        if (res != nullptr) *res = r;
        buf.resize(r.status == WgSealStatus::ok ? r.size : 0);
        return buf;
    }

    // Initiation, response and the confirming keepalive.
    void handshake(WgCoreSide& init, WgCoreSide& resp) {
        Buf m = initiation(init);
        ASSERT_EQ(m.size(), wgInitiationSize);
        Buf reply;
        WgRecvResult r = deliver(resp, m, init.ep, &reply);
        ASSERT_EQ(r.kind, WgRecvKind::reply) << int(r.why);
        ASSERT_EQ(reply.size(), wgResponseSize);
        EXPECT_EQ(r.peer, resp.peer);
        r = deliver(init, reply, resp.ep);
        ASSERT_EQ(r.kind, WgRecvKind::consumed) << int(r.why);
        EXPECT_TRUE(r.flushStaged);
        Buf ka = seal(init, {});
        ASSERT_EQ(ka.size(), wgKeepaliveSize);
        r = deliver(resp, ka, init.ep);
        ASSERT_EQ(r.kind, WgRecvKind::consumed) << int(r.why);
        EXPECT_TRUE(r.flushStaged);
    }

    // Sends pkt from s to other and returns the packet other's host receives (empty if none).
    Buf roundTrip(WgCoreSide& s, WgCoreSide& other, const Buf& pkt, WgDropReason* why = nullptr) {
        Buf msg = seal(s, pkt);
        if (msg.empty()) return {};
        WgRecvResult r = deliver(other, msg, s.ep);
        if (why != nullptr) *why = r.why;
        if (r.kind != WgRecvKind::tunnel) return {};
        return Buf(last.begin() + r.offset, last.begin() + r.offset + r.size);
    }

    ManualClock clock;
    std::unique_ptr<WgCorePair> pair;
    WgCoreSide* a = nullptr;
    WgCoreSide* b = nullptr;
    Buf last;  // the datagram of the latest deliver(), decrypted in place
};

TEST_F(WgPair, HandshakeAndDataEitherWayWithAndWithoutPresharedKey) {
    struct Case {
        bool psk;
        bool aInitiates;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "psk=" << c.psk << " aInitiates=" << c.aInitiates);
        SetUp();
        if (c.psk) {
            WgKey psk = wgGeneratePrivateKey();
            a->peer->setPresharedKey(psk);
            b->peer->setPresharedKey(psk);
        }
        EXPECT_FALSE(a->peer->hasSession());
        if (c.aInitiates) {
            handshake(*a, *b);
        } else {
            handshake(*b, *a);
        }
        EXPECT_TRUE(a->peer->hasSession());
        EXPECT_TRUE(b->peer->hasSession());
        EXPECT_EQ(a->peer->lastHandshakeNanos(), clock.wallNanos());
        EXPECT_EQ(b->peer->lastHandshakeNanos(), clock.wallNanos());

        Buf p1 = ipv4("10.9.0.1", "10.9.0.2", 1000);
        EXPECT_EQ(roundTrip(*a, *b, p1), p1);
        Buf p2 = ipv6("fd09::2", "fd09::1", 77);
        EXPECT_EQ(roundTrip(*b, *a, p2), p2);
        // Everything one side produced, the other took in.
        EXPECT_EQ(a->peer->txBytes(), b->peer->rxBytes());
        EXPECT_EQ(b->peer->txBytes(), a->peer->rxBytes());
        EXPECT_GT(a->peer->txBytes(), 1000u);
    }
}

TEST_F(WgPair, MismatchedPresharedKeyFailsTheHandshake) {
    a->peer->setPresharedKey(wgGeneratePrivateKey());
    Buf reply;
    ASSERT_EQ(deliver(*b, initiation(*a), a->ep, &reply).kind, WgRecvKind::reply);
    WgRecvResult r = deliver(*a, reply, b->ep);
    EXPECT_EQ(r.kind, WgRecvKind::drop);
    EXPECT_EQ(r.why, WgDropReason::badHandshake);
    EXPECT_FALSE(a->peer->hasSession());
}

TEST_F(WgPair, ResponderWaitsForFirstDataBeforeUsingNewSession) {
    Buf reply;
    deliver(*b, initiation(*a), a->ep, &reply);
    // The responder's keypair is only "next": it cannot send yet.
    WgSealResult s;
    EXPECT_TRUE(seal(*b, ipv4("10.9.0.2", "10.9.0.1", 10), 1420, &s).empty());
    EXPECT_EQ(s.status, WgSealStatus::noSession);
    EXPECT_EQ(b->peer->lastHandshakeNanos(), 0);
    deliver(*a, reply, b->ep);
    Buf p = ipv4("10.9.0.1", "10.9.0.2", 30);
    Buf msg = seal(*a, p);
    WgRecvResult r = deliver(*b, msg, a->ep);
    EXPECT_EQ(r.kind, WgRecvKind::tunnel);
    EXPECT_TRUE(r.flushStaged);
    EXPECT_TRUE(b->peer->hasSession());
    EXPECT_NE(b->peer->lastHandshakeNanos(), 0);
}

TEST_F(WgPair, HandshakeMessagesThatDoNotAuthenticateAreDropped) {
    Buf m = initiation(*a);
    struct Case {
        const char* name;
        size_t flip;  // byte to change
        WgDropReason why;
    } cases[] = {
        {"mac1", WgInitiationMsg::mac1, WgDropReason::badMac1},
        {"ephemeral", 8, WgDropReason::badMac1},
        {"sender index", 4, WgDropReason::badMac1},
    };
    for (const auto& c : cases) {
        Buf bad = m;
        bad[c.flip] ^= 0x20;
        WgRecvResult r = deliver(*b, bad, a->ep);
        EXPECT_EQ(r.kind, WgRecvKind::drop) << c.name;
        EXPECT_EQ(r.why, c.why) << c.name;
    }
    // Truncated, padded and unknown messages.
    for (Buf bad : {Buf(m.begin(), m.end() - 1), Buf(m.size() + 1), Buf{9, 0, 0, 0}}) {
        EXPECT_EQ(deliver(*b, bad, a->ep).why, WgDropReason::malformed);
    }
    // An initiation from a key b does not know.
    WgCoreSide c(clock);
    c.core.setPrivateKey(wgGeneratePrivateKey());
    c.core.up();
    c.ep = endpoint("192.0.2.3", 1);
    link(c, *b, "10.9.9.9/32", "fd09::9/128");
    EXPECT_EQ(deliver(*b, initiation(c), c.ep).why, WgDropReason::unknownPeer);
    // The original still works and no state was disturbed.
    Buf reply;
    EXPECT_EQ(deliver(*b, m, a->ep, &reply).kind, WgRecvKind::reply);
    EXPECT_EQ(deliver(*a, reply, b->ep).kind, WgRecvKind::consumed);
}

TEST_F(WgPair, ReplayedAndOlderInitiationsAreRejected) {
    Buf first = initiation(*a);
    clock.advance(wgRekeyTimeout);
    Buf second = initiation(*a);
    ASSERT_EQ(second.size(), wgInitiationSize);
    EXPECT_EQ(deliver(*b, second, a->ep).kind, WgRecvKind::reply);
    EXPECT_EQ(deliver(*b, second, a->ep).why, WgDropReason::staleTimestamp);
    EXPECT_EQ(deliver(*b, first, a->ep).why, WgDropReason::staleTimestamp);

    // A restarted initiator (same key, fresh state) is accepted once its clock moved on, but not
    // faster than the flood limit.
    WgCoreSide again(clock);
    again.core.setPrivateKey(a->core.privateKey());
    again.core.up();
    link(again, *b, "10.9.0.2/32", "fd09::2/128");
    again.ep = a->ep;
    EXPECT_EQ(deliver(*b, initiation(again), a->ep).why, WgDropReason::staleTimestamp);
    clock.advance(std::chrono::milliseconds(10));
    WgCoreSide third(clock);
    third.core.setPrivateKey(a->core.privateKey());
    third.core.up();
    link(third, *b, "10.9.0.2/32", "fd09::2/128");
    EXPECT_EQ(deliver(*b, initiation(third), a->ep).why, WgDropReason::floodLimited);
    clock.advance(std::chrono::milliseconds(20));
    WgCoreSide fourth(clock);
    fourth.core.setPrivateKey(a->core.privateKey());
    fourth.core.up();
    link(fourth, *b, "10.9.0.2/32", "fd09::2/128");
    EXPECT_EQ(deliver(*b, initiation(fourth), a->ep).kind, WgRecvKind::reply);
}

TEST_F(WgPair, CookieReplyUnderLoad) {
    Buf m = initiation(*a);
    Buf reply;
    WgRecvResult r = deliver(*b, m, a->ep, &reply, true);
    ASSERT_EQ(r.kind, WgRecvKind::reply);
    EXPECT_EQ(r.peer, nullptr);
    ASSERT_EQ(reply.size(), wgCookieReplySize);
    EXPECT_EQ(reply[0], wgMsgCookieReply);
    EXPECT_EQ(b->peer->rxBytes(), 0u);

    // A tampered cookie reply is ignored; the real one is stored.
    Buf bad = reply;
    bad[40] ^= 1;
    EXPECT_EQ(deliver(*a, bad, b->ep).why, WgDropReason::badHandshake);
    EXPECT_EQ(deliver(*a, reply, b->ep).kind, WgRecvKind::consumed);

    // The retransmission carries mac2 and passes under load.
    clock.advance(wgRekeyTimeout + wgRekeyTimeoutJitterMax);
    Buf retry(wgMaxControlSize);
    WgTickResult t = a->core.tick(*a->peer, retry);
    ASSERT_EQ(t.size, wgInitiationSize);
    retry.resize(t.size);
    Buf resp;
    r = deliver(*b, retry, a->ep, &resp, true);
    EXPECT_EQ(r.kind, WgRecvKind::reply);
    EXPECT_EQ(resp.size(), wgResponseSize);
    // The cookie is bound to the sender's address and port.
    clock.advance(wgRekeyTimeout);
    Buf moved = initiation(*a);
    r = deliver(*b, moved, endpoint("192.0.2.1", 51999), &resp, true);
    EXPECT_EQ(resp.size(), wgCookieReplySize);
    // Not under load, mac2 is not needed.
    EXPECT_EQ(deliver(*b, moved, endpoint("192.0.2.1", 51999), &resp, false).kind,
              WgRecvKind::reply);
    EXPECT_EQ(resp.size(), wgResponseSize);
}

// Under load a flood from one address is refused after its burst, before any cookie reply is
// made; other addresses keep their own budget, and the bucket refills with time.
TEST_F(WgPair, UnderLoadEachSourceAddressHasItsOwnBudget) {
    const WgEndpoint flooder = endpoint("192.0.2.66", 4000);
    const Buf m = initiation(*a);
    Buf reply;
    for (uint32_t i = 0; i < wgUnderLoadBurst; i++) {
        ASSERT_EQ(deliver(*b, m, flooder, &reply, true).kind, WgRecvKind::reply) << i;
        EXPECT_EQ(reply.size(), wgCookieReplySize);
    }
    EXPECT_EQ(deliver(*b, m, flooder, &reply, true).why, WgDropReason::rateLimited);
    EXPECT_TRUE(reply.empty());
    // Another port of the same address shares its budget; another address has its own.
    EXPECT_EQ(deliver(*b, m, endpoint("192.0.2.66", 4001), &reply, true).why,
              WgDropReason::rateLimited);
    EXPECT_EQ(deliver(*b, m, a->ep, &reply, true).kind, WgRecvKind::reply);
    EXPECT_EQ(reply.size(), wgCookieReplySize);
    // Not under load nothing is limited: the handshake is answered.
    EXPECT_EQ(deliver(*b, m, flooder, &reply, false).kind, WgRecvKind::reply);
    EXPECT_EQ(reply.size(), wgResponseSize);
    clock.advance(std::chrono::milliseconds(1000 / wgUnderLoadPerSecond));
    EXPECT_EQ(deliver(*b, m, flooder, &reply, true).kind, WgRecvKind::reply);
    EXPECT_EQ(deliver(*b, m, flooder, &reply, true).why, WgDropReason::rateLimited);
}

TEST_F(WgPair, CookieExpiresAfterTwoMinutes) {
    Buf reply;
    deliver(*b, initiation(*a), a->ep, &reply, true);
    ASSERT_EQ(deliver(*a, reply, b->ep).kind, WgRecvKind::consumed);
    clock.advance(wgCookieRefreshTime);
    Buf m = initiation(*a);
    ASSERT_EQ(m.size(), wgInitiationSize);
    deliver(*b, m, a->ep, &reply, true);
    EXPECT_EQ(reply.size(), wgCookieReplySize);
}

TEST_F(WgPair, CookieSecretRotatesEveryTwoMinutes) {
    // b's secret is made for a cookie reply to some other sender at t0.
    Buf reply;
    Buf m = initiation(*a);
    deliver(*b, m, endpoint("192.0.2.99", 9), &reply, true);
    ASSERT_EQ(reply.size(), wgCookieReplySize);
    clock.advance(std::chrono::seconds(60));
    // a's cookie at t0 + 60 s comes from the same secret ...
    m = initiation(*a);
    deliver(*b, m, a->ep, &reply, true);
    ASSERT_EQ(deliver(*a, reply, b->ep).kind, WgRecvKind::consumed);
    clock.advance(std::chrono::seconds(54));
    m = initiation(*a);
    EXPECT_EQ(deliver(*b, m, a->ep, &reply, true).kind, WgRecvKind::reply);
    EXPECT_EQ(reply.size(), wgResponseSize);
    // ... and stops working once the secret is two minutes old, though a still holds it.
    clock.advance(std::chrono::seconds(7));
    m = initiation(*a);
    ASSERT_EQ(m.size(), wgInitiationSize);
    deliver(*b, m, a->ep, &reply, true);
    EXPECT_EQ(reply.size(), wgCookieReplySize);
}

TEST_F(WgPair, DataReplayReorderAndTampering) {
    handshake(*a, *b);
    std::vector<Buf> msgs;
    for (int i = 0; i < 4; ++i) msgs.push_back(seal(*a, ipv4("10.9.0.1", "10.9.0.2", 50 + i)));
    for (int i : {2, 0, 3, 1}) EXPECT_EQ(deliver(*b, msgs[i], a->ep).kind, WgRecvKind::tunnel);
    EXPECT_EQ(deliver(*b, msgs[1], a->ep).why, WgDropReason::replayed);
    Buf bad = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 50));
    bad[30] ^= 1;
    EXPECT_EQ(deliver(*b, bad, a->ep).why, WgDropReason::decryptFailed);
    Buf unknown = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 50));
    unknown[4] ^= 1;
    EXPECT_EQ(deliver(*b, unknown, a->ep).why, WgDropReason::unknownIndex);
}

TEST_F(WgPair, InnerSourceMustBeAnAllowedIPOfTheSender) {
    handshake(*a, *b);
    struct Case {
        Buf pkt;
        WgDropReason why;
    } cases[] = {
        {ipv4("10.9.0.1", "10.9.0.2", 5), WgDropReason::none},
        {ipv4("10.9.0.7", "10.9.0.2", 5), WgDropReason::disallowedSource},
        {ipv4("10.9.0.2", "10.9.0.2", 5), WgDropReason::disallowedSource},  // the receiver's own
        {ipv6("fd09::1", "fd09::2", 5), WgDropReason::none},
        {ipv6("fd09::3", "fd09::2", 5), WgDropReason::disallowedSource},
        {Buf{0x12, 1, 2, 3, 4}, WgDropReason::badPacket},
    };
    for (const auto& c : cases) {
        WgDropReason why = WgDropReason::none;
        Buf got = roundTrip(*a, *b, c.pkt, &why);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(got.empty(), c.why != WgDropReason::none);
    }
}

TEST_F(WgPair, PaddingStaysWithinMtuAndIsRemovedOnReceipt) {
    handshake(*a, *b);
    struct Case {
        size_t len, mtu, size;
    } cases[] = {
        {21, 1420, 32 + 32},     {32, 1420, 32 + 32},     {1419, 1420, 32 + 1420},
        {1420, 1420, 32 + 1420}, {1500, 1420, 32 + 1500}, {21, 0, 32 + 32},
    };
    for (const auto& c : cases) {
        Buf p = ipv4("10.9.0.1", "10.9.0.2", c.len - 20);
        WgSealResult s;
        Buf msg = seal(*a, p, c.mtu, &s);
        EXPECT_EQ(s.size, c.size) << c.len << "/" << c.mtu;
        WgRecvResult r = deliver(*b, msg, a->ep);
        EXPECT_EQ(r.kind, WgRecvKind::tunnel);
        EXPECT_EQ(r.size, c.len);
    }
    // A buffer too small for the padded message is refused.
    Buf small(wgDataOverhead + 21);
    EXPECT_EQ(a->core.seal(*a->peer, small, 21, 1420).status, WgSealStatus::tooLarge);
}

TEST_F(WgPair, EndpointFollowsTheLatestAuthenticatedSender) {
    handshake(*a, *b);
    WgEndpoint roamed = endpoint("2001:db8::7", 4000);
    Buf msg = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    Buf forged = msg;
    forged[20] ^= 1;
    deliver(*b, forged, roamed);
    EXPECT_EQ(b->peer->endpoint(), a->ep);
    deliver(*b, msg, roamed);
    EXPECT_EQ(b->peer->endpoint(), roamed);
}

TEST_F(WgPair, InitiatorRekeysAfterRekeyTimeAndKeysExpireAtRejectTime) {
    handshake(*a, *b);
    WgSealResult s;
    seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5), 1420, &s);
    EXPECT_FALSE(s.wantHandshake);
    Buf early = seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5));

    clock.advance(wgRekeyAfterTime + std::chrono::seconds(1));
    seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5), 1420, &s);
    EXPECT_EQ(s.status, WgSealStatus::ok);
    EXPECT_TRUE(s.wantHandshake);
    seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5), 1420, &s);
    EXPECT_FALSE(s.wantHandshake);  // the responder does not rekey on time

    // Close to reject time, receiving on the initiator's old keypair asks for a handshake once.
    clock.advance(wgRejectAfterTime - wgKeepaliveTimeout - wgRekeyTimeout - wgRekeyAfterTime);
    WgRecvResult r = deliver(*a, seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5)), b->ep);
    EXPECT_EQ(r.kind, WgRecvKind::tunnel);
    EXPECT_TRUE(r.wantHandshake);
    r = deliver(*a, seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5)), b->ep);
    EXPECT_FALSE(r.wantHandshake);

    clock.advance(wgRejectAfterTime);
    seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5), 1420, &s);
    EXPECT_EQ(s.status, WgSealStatus::noSession);
    EXPECT_TRUE(s.wantHandshake);
    EXPECT_FALSE(a->peer->hasSession());
    EXPECT_EQ(deliver(*a, early, b->ep).why, WgDropReason::expired);
}

TEST_F(WgPair, RotationKeepsPreviousKeypairForPacketsInFlight) {
    handshake(*a, *b);
    Buf old1 = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    Buf oldB = seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5));
    clock.advance(wgRekeyTimeout);
    handshake(*a, *b);
    // Both keep the old keypair as previous: late packets still arrive.
    EXPECT_EQ(deliver(*b, old1, a->ep).kind, WgRecvKind::tunnel);
    EXPECT_EQ(deliver(*a, oldB, b->ep).kind, WgRecvKind::tunnel);
    // New traffic uses the new keypair, which differs.
    Buf fresh = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    EXPECT_NE(std::memcmp(&fresh[4], &old1[4], 4), 0);
    EXPECT_EQ(deliver(*b, fresh, a->ep).kind, WgRecvKind::tunnel);
    // A third handshake drops the first keypair.
    Buf old2 = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    clock.advance(wgRekeyTimeout);
    handshake(*a, *b);
    EXPECT_EQ(deliver(*b, old2, a->ep).kind, WgRecvKind::tunnel);
    Buf now = seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5));
    EXPECT_EQ(deliver(*a, oldB, b->ep).why, WgDropReason::unknownIndex);
    EXPECT_EQ(deliver(*a, now, b->ep).kind, WgRecvKind::tunnel);
}

TEST_F(WgPair, AllKeysZeroedAfterThreeRejectTimes) {
    handshake(*a, *b);
    Buf out(wgMaxControlSize);
    clock.advance(3 * wgRejectAfterTime - std::chrono::seconds(1));
    EXPECT_LE(a->core.nextDeadline(*a->peer), clock.now() + std::chrono::seconds(1));
    clock.advance(std::chrono::seconds(1));
    bool dropped = false;
    for (int i = 0; i < 5; ++i) {
        WgTickResult t = a->core.tick(*a->peer, out);
        dropped |= t.dropStaged;
        if (t.size == 0) break;
    }
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(a->peer->hasSession());
    EXPECT_EQ(a->core.nextDeadline(*a->peer), Duration::max());
}

TEST_F(WgPair, HandshakeRetransmitsThenGivesUp) {
    Buf out(wgMaxControlSize);
    ASSERT_EQ(initiation(*a).size(), wgInitiationSize);
    EXPECT_EQ(a->core.tick(*a->peer, out).size, 0u);
    int sent = 1;
    bool gaveUp = false;
    Duration start = clock.now();
    while (!gaveUp && clock.now() - start < std::chrono::seconds(200)) {
        Duration next = a->core.nextDeadline(*a->peer);
        ASSERT_NE(next, Duration::max());
        EXPECT_LE(next - clock.now(), wgRekeyTimeout + wgRekeyTimeoutJitterMax);
        clock.advance(next - clock.now());
        WgTickResult t = a->core.tick(*a->peer, out);
        if (t.size == wgInitiationSize) ++sent;
        gaveUp = t.dropStaged;
    }
    EXPECT_TRUE(gaveUp);
    // About REKEY_ATTEMPT_TIME of attempts, one per REKEY_TIMEOUT.
    EXPECT_EQ(sent, 20);
    EXPECT_GE(clock.now() - start, wgRekeyAttemptTime);
    EXPECT_LE(clock.now() - start, wgRekeyAttemptTime + std::chrono::seconds(15));
    // Only the zeroing of key material is left.
    EXPECT_GE(a->core.nextDeadline(*a->peer), clock.now() + 2 * wgRejectAfterTime);
}

TEST_F(WgPair, InitiationsAreRateLimited) {
    EXPECT_EQ(initiation(*a).size(), wgInitiationSize);
    EXPECT_EQ(initiation(*a).size(), 0u);
    clock.advance(wgRekeyTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(initiation(*a).size(), 0u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(initiation(*a).size(), wgInitiationSize);
}

TEST_F(WgPair, KeepaliveAfterReceivingDataWithoutReplying) {
    handshake(*a, *b);
    Buf out(wgMaxControlSize);
    ASSERT_EQ(roundTrip(*a, *b, ipv4("10.9.0.1", "10.9.0.2", 5)).size(), 25u);
    EXPECT_EQ(b->core.nextDeadline(*b->peer), clock.now() + wgKeepaliveTimeout);
    clock.advance(wgKeepaliveTimeout);
    WgTickResult t = b->core.tick(*b->peer, out);
    ASSERT_EQ(t.size, wgKeepaliveSize);
    out.resize(t.size);
    EXPECT_EQ(deliver(*a, out, b->ep).kind, WgRecvKind::consumed);
    // A reply in time cancels the keepalive.
    roundTrip(*a, *b, ipv4("10.9.0.1", "10.9.0.2", 5));
    roundTrip(*b, *a, ipv4("10.9.0.2", "10.9.0.1", 5));
    clock.advance(wgKeepaliveTimeout);
    out.assign(wgMaxControlSize, 0);
    EXPECT_EQ(b->core.tick(*b->peer, out).size, 0u);
}

TEST_F(WgPair, NewHandshakeWhenSentDataGetsNoAnswer) {
    handshake(*a, *b);
    Buf out(wgMaxControlSize);
    seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    clock.advance(wgKeepaliveTimeout + wgRekeyTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(a->core.tick(*a->peer, out).size, 0u);
    clock.advance(wgRekeyTimeoutJitterMax + std::chrono::milliseconds(1));
    EXPECT_EQ(a->core.tick(*a->peer, out).size, wgInitiationSize);
}

TEST_F(WgPair, PersistentKeepalive) {
    Buf out(wgMaxControlSize);
    a->peer->setPersistentKeepalive(25);
    // Without a session the first keepalive starts a handshake.
    WgTickResult t = a->core.tick(*a->peer, out);
    ASSERT_EQ(t.size, wgInitiationSize);
    clock.advance(wgRekeyTimeout);
    handshake(*a, *b);
    for (int i = 0; i < 3; ++i) {
        Duration next = a->core.nextDeadline(*a->peer);
        EXPECT_EQ(next, clock.now() + std::chrono::seconds(25));
        clock.advance(next - clock.now());
        out.assign(wgMaxControlSize, 0);
        t = a->core.tick(*a->peer, out);
        ASSERT_EQ(t.size, wgKeepaliveSize);
        out.resize(t.size);
        EXPECT_EQ(deliver(*b, out, a->ep).kind, WgRecvKind::consumed);
    }
    a->peer->setPersistentKeepalive(0);
    clock.advance(std::chrono::seconds(60));
    out.assign(wgMaxControlSize, 0);
    EXPECT_EQ(a->core.tick(*a->peer, out).size, 0u);
}

TEST_F(WgPair, TimerWakeAnnouncesNewDeadlines) {
    handshake(*a, *b);
    std::vector<Duration> announced;
    b->core.setTimerWake([&](Duration at) { announced.push_back(at); });
    Duration t0 = clock.now();
    Buf msg = seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5));
    deliver(*b, msg, a->ep);  // arms b's keepalive
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], t0 + std::chrono::seconds(10));
    EXPECT_EQ(b->core.nextDeadline(*b->peer), announced[0]);
    deliver(*b, seal(*a, ipv4("10.9.0.1", "10.9.0.2", 5)), a->ep);  // already armed
    EXPECT_EQ(announced.size(), 1u);
    // b answers: the keepalive is no longer owed, the new-handshake deadline (15 s plus at most
    // a third of a second of jitter) is armed.
    seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5));
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_GE(announced[1], t0 + std::chrono::seconds(15));
    EXPECT_LE(announced[1], t0 + std::chrono::milliseconds(15334));
    EXPECT_EQ(b->core.nextDeadline(*b->peer), announced[1]);
    seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5));
    EXPECT_EQ(announced.size(), 2u);
    // Settings may move any deadline.
    b->peer->setPersistentKeepalive(15);
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[2], Duration::min());
    EXPECT_EQ(b->core.nextDeadline(*b->peer), clock.now());
}

TEST_F(WgPair, DownDropsSessionsAndNewPrivateKeyExpiresThem) {
    handshake(*a, *b);
    a->core.down();
    EXPECT_FALSE(a->peer->hasSession());
    EXPECT_EQ(deliver(*a, seal(*b, ipv4("10.9.0.2", "10.9.0.1", 5)), b->ep).why,
              WgDropReason::down);
    a->core.up();
    clock.advance(std::chrono::seconds(1));
    handshake(*a, *b);
    EXPECT_TRUE(b->peer->hasSession());
    b->core.setPrivateKey(wgGeneratePrivateKey());
    EXPECT_FALSE(b->peer->hasSession());
    // a does not know b's new key.
    EXPECT_EQ(deliver(*a, initiation(*b), b->ep).why, WgDropReason::unknownPeer);
}

TEST_F(WgPair, PeerWithOwnPublicKeyIsRemovedAndDuplicatesRefused) {
    EXPECT_FALSE(a->core.addPeer(b->core.publicKey()).ok());
    WgKey priv = wgGeneratePrivateKey();
    ASSERT_TRUE(a->core.addPeer(wgPublicKey(priv)).ok());
    EXPECT_EQ(a->core.peers().size(), 2u);
    a->core.setPrivateKey(priv);
    EXPECT_EQ(a->core.peers().size(), 1u);
    EXPECT_EQ(a->core.findPeer(wgPublicKey(priv)), nullptr);
}

}  // namespace
}  // namespace quellmark
