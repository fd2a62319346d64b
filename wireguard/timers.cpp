#include "wireguard/timers.h"

#include <algorithm>

namespace quellmark {

namespace {

// Retransmissions before giving up: Rekey-Attempt-Time / Rekey-Timeout.
constexpr int kMaxRetransmits = int(wgRekeyAttemptTime / wgRekeyTimeout);
static_assert(kMaxRetransmits == 18);

int64_t ns(Duration d) {
    return d.count();
}

// Up to a third of a second, so that peers retrying at once drift apart.
Duration jitter() {
    uint32_t r;
    wgRandomBytes(&r, sizeof r);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wgRekeyTimeoutJitterMax);
    return std::chrono::microseconds(r % uint32_t(us.count()));
}

}  // namespace

int64_t WgTimers::onDataSent(int64_t now) {
    if (newHandshakeAt_.load(std::memory_order_relaxed) != never) return never;
    int64_t expected = never;
    int64_t at = now + ns(wgKeepaliveTimeout + wgRekeyTimeout + jitter());
    return newHandshakeAt_.compare_exchange_strong(expected, at) ? at : never;
}

int64_t WgTimers::onDataReceived(int64_t now) {
    if (sendKeepaliveAt_.load(std::memory_order_relaxed) == never) {
        int64_t expected = never;
        int64_t at = now + ns(wgKeepaliveTimeout);
        if (sendKeepaliveAt_.compare_exchange_strong(expected, at)) return at;
    }
    if (!needAnotherKeepalive_.load(std::memory_order_relaxed)) needAnotherKeepalive_ = true;
    return never;
}

void WgTimers::onAuthSent() {
    if (sendKeepaliveAt_.load(std::memory_order_relaxed) != never) sendKeepaliveAt_ = never;
}

void WgTimers::onAuthReceived() {
    if (newHandshakeAt_.load(std::memory_order_relaxed) != never) newHandshakeAt_ = never;
}

void WgTimers::onTraversal(int64_t now) {
    uint16_t iv = keepaliveInterval_.load(std::memory_order_relaxed);
    if (iv == 0) return;
    int64_t at = now + ns(std::chrono::seconds(iv));
    // Skip the store while the deadline would move by less than a millisecond.
    int64_t cur = persistentAt_.load(std::memory_order_relaxed);
    if (cur == never || at - cur > 1000000) persistentAt_ = at;
}

bool WgTimers::takeLastMinuteHandshake() {
    return !sentLastMinuteHandshake_.load(std::memory_order_relaxed) &&
           !sentLastMinuteHandshake_.exchange(true);
}

void WgTimers::onInitiationSent(int64_t now) {
    retransmitAt_ = now + ns(wgRekeyTimeout + jitter());
}

void WgTimers::onHandshakeComplete() {
    retransmitAt_ = never;
    attempts_ = 0;
    sentLastMinuteHandshake_ = false;
}

void WgTimers::onSessionDerived(int64_t now) {
    zeroKeysAt_ = now + ns(3 * wgRejectAfterTime);
}

bool WgTimers::setPersistentInterval(uint16_t seconds, int64_t now) {
    uint16_t old = keepaliveInterval_.exchange(seconds);
    if (seconds == 0) {
        persistentAt_ = never;
    } else if (old == 0) {
        persistentAt_ = now;
        return true;
    }
    return false;
}

void WgTimers::onUp(int64_t now) {
    if (keepaliveInterval_.load() > 0) persistentAt_ = now;
}

void WgTimers::reset() {
    retransmitAt_ = never;
    zeroKeysAt_ = never;
    attempts_ = 0;
    newHandshakeAt_ = never;
    sendKeepaliveAt_ = never;
    needAnotherKeepalive_ = false;
    persistentAt_ = never;
    sentLastMinuteHandshake_ = false;
}

bool WgTimers::takeZeroKeys(int64_t now) {
    if (zeroKeysAt_ > now) return false;
    zeroKeysAt_ = never;
    return true;
}

WgTimers::Retransmit WgTimers::takeRetransmit(int64_t now) {
    if (retransmitAt_ > now) return Retransmit::notDue;
    retransmitAt_ = never;
    if (attempts_ > kMaxRetransmits) {
        sendKeepaliveAt_ = never;
        if (zeroKeysAt_ == never) onSessionDerived(now);
        return Retransmit::giveUp;
    }
    ++attempts_;
    return Retransmit::again;
}

bool WgTimers::takeNewHandshake(int64_t now) {
    if (newHandshakeAt_.load() > now) return false;
    newHandshakeAt_ = never;
    return true;
}

bool WgTimers::takeKeepalive(int64_t now) {
    if (sendKeepaliveAt_.load() <= now) {
        sendKeepaliveAt_ = never;
        if (needAnotherKeepalive_.exchange(false)) sendKeepaliveAt_ = now + ns(wgKeepaliveTimeout);
        return true;
    }
    if (persistentAt_.load() <= now) {
        persistentAt_ = never;
        return keepaliveInterval_.load() > 0;
    }
    return false;
}

int64_t WgTimers::nextDeadline() const {
    int64_t at =
        std::min({retransmitAt_, zeroKeysAt_, newHandshakeAt_.load(), sendKeepaliveAt_.load()});
    if (keepaliveInterval_.load() > 0) at = std::min(at, persistentAt_.load());
    return at;
}

}  // namespace quellmark
