// The handshake of one peer as a state machine over the Noise steps of wireguard/noise.h. The
// state carries its own data: after we send an initiation, our ephemeral key and the running
// hash and chaining key; after we take in the peer's initiation, its ephemeral, index and the
// running state until our response is written. A completed handshake yields the session keys and
// returns to idle. Also kept here: the preshared key, DH(our static, peer's static), the newest
// accepted timestamp (replay of initiations) and when we last took in or sent an initiation
// (flood limit, Rekey-Timeout spacing).
//
// Index table entries are the caller's: a handshake remembers the index it holds, hands it to
// the session when it completes and hands it back when cleared, for the caller to free.
// Not synchronised: the peer's handshake lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "wireguard/noise.h"
#include "wireguard/protocol.h"
#include "wireguard/session.h"

namespace quellmark {

struct WgHandshakeIdle {};
// We sent an initiation and wait for the response.
struct WgInitiationSent {
    WgKey ephemeral;
    WgNoiseState noise;
};
// We took in the peer's initiation; the response is still to be written.
struct WgInitiationConsumed {
    WgKey remoteEphemeral;
    uint32_t remoteIndex = 0;
    WgNoiseState noise;
};
using WgHandshakeState = std::variant<WgHandshakeIdle, WgInitiationSent, WgInitiationConsumed>;

class WgHandshake {
  public:
    explicit WgHandshake(const WgKey& peerPublic) : peerPublic_(peerPublic) {}

    const WgKey& peerPublic() const { return peerPublic_; }
    void setPresharedKey(const WgKey& psk) { psk_ = psk; }
    const WgKey& presharedKey() const { return psk_; }

    // Takes our (new) identity: precomputes DH(our static, peer's static), zero when there is no
    // identity or the agreement fails. Does not touch the state (see clear()).
    void setIdentity(const WgIdentity& id);
    // Both static keys are known and agree, so an initiation can be made.
    bool canInitiate() const { return !staticSecret_.isZero(); }

    const WgHandshakeState& state() const { return state_; }
    // The index table entry the handshake in progress holds.
    std::optional<uint32_t> index() const { return index_; }
    // The handshake now holds `index` (freshly reserved by the caller). Returns the index it
    // held before, which the caller frees.
    [[nodiscard]] std::optional<uint32_t> hold(uint32_t index);
    // Back to idle. Returns the index the handshake held, which the caller frees.
    [[nodiscard]] std::optional<uint32_t> clear();

    // --- initiator ---
    // True when our latest initiation went out less than `interval` before now.
    bool initiatedWithin(Duration now, Duration interval) const;
    // Forgets when we last initiated, so the next initiation is not held back.
    void forgetInitiationTime() { lastInitiationSent_.reset(); }
    // Writes an initiation (without MACs) with the held index as our sender index; the state
    // becomes WgInitiationSent. False when no index is held or a key agreement fails; the caller
    // then clears the handshake.
    bool createInitiation(uint8_t* msg, const WgIdentity& id, int64_t wallNanos, Duration now);
    // Checks a response sent to `receiver`: only in WgInitiationSent with that index. On success
    // `st` holds the advanced state; nothing is changed until completeAsInitiator().
    bool openResponse(const uint8_t* msg, uint32_t receiver, const WgIdentity& id,
                      WgNoiseState& st) const;
    // The response checked out: the session keys (our index moves to the session); idle again.
    WgSessionKeys completeAsInitiator(const WgNoiseState& st, uint32_t remoteIndex);

    // --- responder ---
    // The initiation's static key is opened (wgNoiseOpenInitiationStatic into `st`): opens the
    // timestamp into `ts` and applies the replay and flood rules. none = acceptable.
    WgDropReason checkInitiation(const uint8_t* msg, WgNoiseState& st, uint8_t ts[wgTimestampSize],
                                 Duration now) const;
    // Takes in a checked initiation: remembers its timestamp and time, the state becomes
    // WgInitiationConsumed (an initiation of ours in progress is abandoned; its index stays
    // held until released).
    void consumeInitiation(const WgInitiationConsumed& in, const uint8_t ts[wgTimestampSize],
                           Duration now);
    // Writes the response with the held index as our sender index and completes the handshake
    // as responder (idle again; the index moves to the session). Nothing when the state is not
    // WgInitiationConsumed, no index is held or a key agreement fails; the caller then clears
    // the handshake.
    std::optional<WgSessionKeys> createResponse(uint8_t* msg);

  private:
    const WgKey peerPublic_;
    WgKey psk_;
    WgKey staticSecret_;  // DH(our static, peer's static); zero when unusable
    WgHandshakeState state_;
    std::optional<uint32_t> index_;
    std::optional<std::array<uint8_t, wgTimestampSize>> latestTimestamp_;
    std::optional<Duration> lastInitiationConsumed_;
    std::optional<Duration> lastInitiationSent_;
};

}  // namespace quellmark
