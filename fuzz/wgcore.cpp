// WireGuard datagrams into a protocol core with one configured peer and one session made by a
// real handshake with it. Input: a
// mode byte (bit 7: the device is under load), then
//   mode 0: the raw datagram
//   mode 1: a typed message: the next byte picks initiation, response, cookie reply or data; the
//           rest is the body, cut or padded to the type's size, with a valid mac1 for handshake
//           messages (so the fuzzer gets past the first check); a data message names the
//           session's index
//
// Invariants: nothing made up here authenticates: every datagram is dropped with a reason, except
// that under load a handshake message with a valid mac1 and no valid mac2 is answered with a
// cookie reply; the peer's endpoint, counters, session and handshake time never change; a valid
// mac1 is never reported as bad.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "fuzz/fuzzcheck.h"
#include "wireguard/noise.h"
#include "wireguard/protocol.h"

using namespace quellmark;

namespace {

WgKey keyOf(uint8_t fill) {
    uint8_t b[wgKeySize];
    for (size_t i = 0; i < wgKeySize; ++i) b[i] = static_cast<uint8_t>(fill + i);
    return WgKey(b);
}

const WgEndpoint peerEndpoint{IPAddr::v4(192, 0, 2, 1), 51820};
const WgEndpoint sender{IPAddr::v4(198, 51, 100, 9), 40000};

struct Core {
    ManualClock clock;
    WgCore core{clock};
    WgKey mac1Key;
    std::shared_ptr<WgPeer> peer;

    Core() {
        WgKey priv = keyOf(1);
        core.setPrivateKey(priv);
        mac1Key = wgLabelKey("mac1----", core.publicKey());
        auto added = core.addPeer(wgPublicKey(keyOf(101)));
        FUZZ_CHECK(added.ok());
        peer = *added;
        core.addAllowedIP(*parsePrefix("10.0.0.0/8"), peer);
        peer->setEndpoint(peerEndpoint);
        core.up();

        // A handshake with the peer, so data messages can name a live session.
        ManualClock peerClock;
        WgCore other(peerClock);
        other.setPrivateKey(keyOf(101));
        auto us = other.addPeer(core.publicKey());
        FUZZ_CHECK(us.ok());
        other.up();
        std::vector<uint8_t> init(wgMaxControlSize), resp(wgMaxControlSize);
        size_t n = other.initiate(**us, init);
        FUZZ_CHECK(n == wgInitiationSize);
        init.resize(n);
        WgRecvResult r = core.receive(init, peerEndpoint, false, resp);
        FUZZ_CHECK(r.kind == WgRecvKind::reply && r.size == wgResponseSize);
        sessionIndex = {resp[4], resp[5], resp[6], resp[7]};
        resp.resize(r.size);
        std::vector<uint8_t> scratch(wgMaxControlSize);
        FUZZ_CHECK(other.receive(resp, peerEndpoint, false, scratch).kind != WgRecvKind::drop);
        // The responder may send once the initiator's first message (a keepalive) arrived.
        std::vector<uint8_t> ka(wgKeepaliveSize);
        WgSealResult sealed = other.seal(**us, ka, 0, 1420);
        FUZZ_CHECK(sealed.status == WgSealStatus::ok);
        ka.resize(sealed.size);
        FUZZ_CHECK(core.receive(ka, peerEndpoint, false, scratch).kind == WgRecvKind::consumed);
        FUZZ_CHECK(peer->hasSession());
        rx = peer->rxBytes();
        tx = peer->txBytes();
        handshake = peer->lastHandshakeNanos();
    }

    std::array<uint8_t, 4> sessionIndex{};  // our index of the session, as it goes on the wire
    uint64_t rx = 0, tx = 0;
    int64_t handshake = 0;
};

struct TypeInfo {
    uint8_t type;
    size_t size;  // 0: any size
    size_t mac1;  // 0: no mac1
};
constexpr TypeInfo types[] = {
    {wgMsgInitiation, wgInitiationSize, WgInitiationMsg::mac1},
    {wgMsgResponse, wgResponseSize, WgResponseMsg::mac1},
    {wgMsgCookieReply, wgCookieReplySize, 0},
    {wgMsgData, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Core* c = new Core;  // runs until the process ends
    if (size < 2) return 0;
    const bool underLoad = (data[0] & 0x80) != 0;
    std::vector<uint8_t> msg;
    const TypeInfo* typed = nullptr;
    if ((data[0] & 1) == 0) {
        msg.assign(data + 1, data + size);
    } else {
        typed = &types[data[1] % 4];
        msg.assign(data + 2, data + size);
        if (typed->size != 0) msg.resize(typed->size);
        if (msg.size() < 4) msg.resize(4);
        msg[0] = typed->type;
        msg[1] = msg[2] = msg[3] = 0;
        if (typed->type == wgMsgData) {
            if (msg.size() < wgDataOverhead) msg.resize(wgDataOverhead);
            std::copy(c->sessionIndex.begin(), c->sessionIndex.end(), msg.begin() + 4);
        }
        if (typed->mac1 != 0) {
            wgMac(msg.data() + typed->mac1, {c->mac1Key.data(), wgKeySize},
                  {msg.data(), typed->mac1});
        }
    }
    std::vector<uint8_t> reply(wgMaxControlSize);
    WgRecvResult r = c->core.receive(msg, sender, underLoad, reply);

    const bool validMac1 = typed != nullptr && typed->mac1 != 0;
    if (validMac1) FUZZ_CHECK(r.why != WgDropReason::badMac1 && r.why != WgDropReason::malformed);
    if (r.kind == WgRecvKind::reply) {
        FUZZ_CHECK(underLoad && validMac1);
        FUZZ_CHECK(r.size == wgCookieReplySize && reply[0] == wgMsgCookieReply);
        FUZZ_CHECK(r.peer == nullptr);
    } else {
        FUZZ_CHECK(r.kind == WgRecvKind::drop && r.why != WgDropReason::none);
    }
    FUZZ_CHECK(!r.flushStaged);
    FUZZ_CHECK(c->peer->endpoint() == peerEndpoint);
    FUZZ_CHECK(c->peer->rxBytes() == c->rx && c->peer->txBytes() == c->tx);
    FUZZ_CHECK(c->peer->hasSession() && c->peer->lastHandshakeNanos() == c->handshake);
    return 0;
}
