#include "wireguard/cookies.h"

#include <cstring>

#include "wireguard/noise.h"

namespace quellmark {

bool wgCheckMac1(std::span<const uint8_t> msg, size_t mac1Offset, const WgKey& mac1Key) {
    uint8_t mac[wgMacSize];
    wgMac(mac, {mac1Key.data(), wgKeySize}, msg.first(mac1Offset));
    return wgEqual(mac, msg.data() + mac1Offset, wgMacSize);
}

WgCookieChecker::~WgCookieChecker() {
    wgWipe(secret_, sizeof secret_);
}

void WgCookieChecker::cookieFor(uint8_t out[wgCookieSize], const IPAddr& addr, uint16_t port,
                                Duration now) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!secretSetAt_ || now - *secretSetAt_ >= wgCookieRefreshTime) {
        wgRandomBytes(secret_, sizeof secret_);
        secretSetAt_ = now;
    }
    wgCookie(out, secret_, {addr.data(), addr.size()}, port);
}

bool WgCookieChecker::checkMac2(std::span<const uint8_t> msg, size_t mac2Offset, const IPAddr& addr,
                                uint16_t port, Duration now) {
    uint8_t c[wgCookieSize];
    cookieFor(c, addr, port, now);
    uint8_t expect[wgMacSize];
    wgMac(expect, {c, wgCookieSize}, msg.first(mac2Offset));
    return wgEqual(expect, msg.data() + mac2Offset, wgMacSize);
}

size_t WgCookieChecker::writeReply(std::span<const uint8_t> msg, size_t mac1Offset,
                                   const WgKey& cookieKey, const IPAddr& addr, uint16_t port,
                                   Duration now, std::span<uint8_t> out) {
    if (out.size() < wgCookieReplySize) return 0;
    uint8_t c[wgCookieSize];
    cookieFor(c, addr, port, now);
    uint8_t* r = out.data();
    wgPutType(r, wgMsgCookieReply);
    // The sender index sits at the same offset in both handshake messages.
    static_assert(WgInitiationMsg::sender == WgResponseMsg::sender);
    std::memcpy(r + WgCookieReplyMsg::receiver, msg.data() + WgInitiationMsg::sender, wgIndexSize);
    wgRandomBytes(r + WgCookieReplyMsg::nonce, wgCookieNonceSize);
    wgXAeadSeal(r + WgCookieReplyMsg::encryptedCookie, cookieKey.data(),
                r + WgCookieReplyMsg::nonce, {c, wgCookieSize},
                {msg.data() + mac1Offset, wgMacSize});
    return wgCookieReplySize;
}

WgPeerMacs::WgPeerMacs(const WgKey& peerPublic)
    : mac1Key_(wgLabelKey("mac1----", peerPublic)),
      cookieKey_(wgLabelKey("cookie--", peerPublic)) {}

WgPeerMacs::~WgPeerMacs() {
    if (cookie_) wgWipe(cookie_->bytes, sizeof cookie_->bytes);
}

void WgPeerMacs::addMacs(uint8_t* msg, size_t size, Duration now) {
    size_t mac1Off = size - 2 * wgMacSize;
    uint8_t* mac2 = msg + mac1Off + wgMacSize;
    wgMac(msg + mac1Off, {mac1Key_.data(), wgKeySize}, {msg, mac1Off});
    lastMac1_.emplace();
    std::memcpy(lastMac1_->bytes, msg + mac1Off, wgMacSize);
    if (cookie_ && now - cookie_->receivedAt < wgCookieRefreshTime) {
        wgMac(mac2, {cookie_->bytes, wgCookieSize}, {msg, mac1Off + wgMacSize});
    } else {
        std::memset(mac2, 0, wgMacSize);
    }
}

bool WgPeerMacs::consumeReply(std::span<const uint8_t> msg, Duration now) {
    if (!lastMac1_) return false;
    uint8_t c[wgCookieSize];
    if (!wgXAeadOpen(
            c, cookieKey_.data(), msg.data() + WgCookieReplyMsg::nonce,
            msg.subspan(WgCookieReplyMsg::encryptedCookie, WgCookieReplyMsg::encryptedCookieSize),
            {lastMac1_->bytes, wgMacSize})) {
        return false;
    }
    cookie_.emplace();
    std::memcpy(cookie_->bytes, c, wgCookieSize);
    wgWipe(c, sizeof c);
    cookie_->receivedAt = now;
    lastMac1_.reset();
    return true;
}

}  // namespace quellmark
