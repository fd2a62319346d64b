// The Noise_IKpsk2 handshake of WireGuard at the level of single messages: each step reads and
// writes the message bytes and the running chaining key and hash. The state between the steps
// is a peer's handshake (wireguard/handshake.h); which peer a message belongs to, its indices and
// its timers are the protocol core's business (wireguard/protocol.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace quellmark {

// This side's static identity and the keys derived from it.
struct WgIdentity {
    WgKey priv;
    WgKey pub;
    WgKey mac1Key;    // HASH("mac1----" || pub): checks mac1 of messages sent to us
    WgKey cookieKey;  // HASH("cookie--" || pub): seals our cookie replies
    bool valid = false;
};
void wgMakeIdentity(WgIdentity& id, const WgKey& priv);
// HASH(label || pub) for the label "mac1----" or "cookie--".
WgKey wgLabelKey(const char* label, const WgKey& pub);

// Running handshake state; wiped when dropped.
struct WgNoiseState {
    uint8_t chainKey[wgHashSize];
    uint8_t hash[wgHashSize];
    WgNoiseState() = default;
    WgNoiseState(const WgNoiseState&) = default;
    WgNoiseState& operator=(const WgNoiseState&) = default;
    ~WgNoiseState();
    void wipe();
};

// TAI64N of a wall-clock time in ns since 1970: 8 bytes big-endian label, 4 bytes big-endian ns.
void wgTai64n(uint8_t out[wgTimestampSize], int64_t wallNanos);

// Initiator: writes type, sender and the encrypted fields of an initiation (not the MACs).
// ephemeral receives the new ephemeral private key. False when a key agreement fails.
bool wgNoiseCreateInitiation(uint8_t msg[], uint32_t sender, const WgIdentity& id,
                             const WgKey& remoteStatic, const WgKey& precomputedSS,
                             const uint8_t timestamp[wgTimestampSize], WgKey& ephemeral,
                             WgNoiseState& st);
// Responder, first half: the initiator's ephemeral and static keys.
bool wgNoiseOpenInitiationStatic(const uint8_t msg[], const WgIdentity& id, WgNoiseState& st,
                                 WgKey& remoteEphemeral, WgKey& remoteStatic);
// Responder, second half: the timestamp, with DH(our static, their static) precomputed.
bool wgNoiseOpenInitiationTimestamp(const uint8_t msg[], const WgKey& precomputedSS,
                                    WgNoiseState& st, uint8_t timestamp[wgTimestampSize]);
// Responder: writes type, sender, receiver and the encrypted fields of a response.
bool wgNoiseCreateResponse(uint8_t msg[], uint32_t sender, uint32_t receiver,
                           const WgKey& remoteEphemeral, const WgKey& remoteStatic,
                           const WgKey& psk, WgNoiseState& st);
// Initiator: checks a response against the initiation's state.
bool wgNoiseOpenResponse(const uint8_t msg[], const WgIdentity& id, const WgKey& ephemeral,
                         const WgKey& psk, WgNoiseState& st);
// The transport keys: first is the initiator's sending key, second the responder's.
void wgNoiseSplit(const WgNoiseState& st, WgKey& first, WgKey& second);

// mac1 = MAC(key, msg[0, macOffset)) with a 32-byte key; mac2 = MAC(cookie, msg[0, mac2Offset)).
void wgMac(uint8_t out[wgMacSize], std::span<const uint8_t> key, std::span<const uint8_t> msg);

// The cookie of a sender under a secret: MAC(secret, address bytes || port little-endian).
void wgCookie(uint8_t out[wgCookieSize], const uint8_t secret[32], std::span<const uint8_t> addr,
              uint16_t port);

}  // namespace quellmark
