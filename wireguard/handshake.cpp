#include "wireguard/handshake.h"

#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace quellmark {

namespace {

// Least spacing of initiations accepted from one peer.
constexpr Duration kInitiationRate = std::chrono::milliseconds(20);

WgSessionKeys split(const WgNoiseState& st, bool initiator, uint32_t localIndex,
                    uint32_t remoteIndex) {
    WgSessionKeys keys;
    WgKey first, second;
    wgNoiseSplit(st, first, second);
    keys.send = initiator ? first : second;
    keys.recv = initiator ? second : first;
    keys.localIndex = localIndex;
    keys.remoteIndex = remoteIndex;
    keys.initiator = initiator;
    return keys;
}

}  // namespace

void WgHandshake::setIdentity(const WgIdentity& id) {
    if (!id.valid || !wgDH(staticSecret_, id.priv, peerPublic_)) staticSecret_.clear();
}

std::optional<uint32_t> WgHandshake::hold(uint32_t index) {
    return std::exchange(index_, index);
}

std::optional<uint32_t> WgHandshake::clear() {
    state_ = WgHandshakeIdle{};
    return std::exchange(index_, std::nullopt);
}

bool WgHandshake::initiatedWithin(Duration now, Duration interval) const {
    return lastInitiationSent_ && now - *lastInitiationSent_ < interval;
}

bool WgHandshake::createInitiation(uint8_t* msg, const WgIdentity& id, int64_t wallNanos,
                                   Duration now) {
    if (!index_) return false;
    uint8_t ts[wgTimestampSize];
    wgTai64n(ts, wallNanos);
    WgInitiationSent sent;
    if (!wgNoiseCreateInitiation(msg, *index_, id, peerPublic_, staticSecret_, ts, sent.ephemeral,
                                 sent.noise)) {
        return false;
    }
    state_ = std::move(sent);
    lastInitiationSent_ = now;
    return true;
}

bool WgHandshake::openResponse(const uint8_t* msg, uint32_t receiver, const WgIdentity& id,
                               WgNoiseState& st) const {
    const auto* sent = std::get_if<WgInitiationSent>(&state_);
    if (sent == nullptr || index_ != receiver) return false;
    st = sent->noise;
    return wgNoiseOpenResponse(msg, id, sent->ephemeral, psk_, st);
}

WgSessionKeys WgHandshake::completeAsInitiator(const WgNoiseState& st, uint32_t remoteIndex) {
    WgSessionKeys keys = split(st, true, index_.value_or(0), remoteIndex);
    state_ = WgHandshakeIdle{};
    index_.reset();
    return keys;
}

WgDropReason WgHandshake::checkInitiation(const uint8_t* msg, WgNoiseState& st,
                                          uint8_t ts[wgTimestampSize], Duration now) const {
    if (!wgNoiseOpenInitiationTimestamp(msg, staticSecret_, st, ts))
        return WgDropReason::badHandshake;
    if (latestTimestamp_ && std::memcmp(ts, latestTimestamp_->data(), wgTimestampSize) <= 0)
        return WgDropReason::staleTimestamp;
    if (lastInitiationConsumed_ && now - *lastInitiationConsumed_ < kInitiationRate)
        return WgDropReason::floodLimited;
    return WgDropReason::none;
}

void WgHandshake::consumeInitiation(const WgInitiationConsumed& in,
                                    const uint8_t ts[wgTimestampSize], Duration now) {
    latestTimestamp_.emplace();
    std::memcpy(latestTimestamp_->data(), ts, wgTimestampSize);
    lastInitiationConsumed_ = now;
    state_ = in;
}

std::optional<WgSessionKeys> WgHandshake::createResponse(uint8_t* msg) {
    auto* in = std::get_if<WgInitiationConsumed>(&state_);
    if (in == nullptr || !index_) return std::nullopt;
    if (!wgNoiseCreateResponse(msg, *index_, in->remoteIndex, in->remoteEphemeral, peerPublic_,
                               psk_, in->noise)) {
        return std::nullopt;
    }
    WgSessionKeys keys = split(in->noise, false, *index_, in->remoteIndex);
    state_ = WgHandshakeIdle{};
    index_.reset();
    return keys;
}

}  // namespace quellmark
