// The four WireGuard messages as byte layouts: one table per message type with each field's
// offset, the sizes between them checked at compile time. Every message starts with its type
// byte and three zero bytes; integers are little-endian. Also the protocol's limits and times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

#include "wireguard/crypto.h"

namespace quellmark {

constexpr uint8_t wgMsgInitiation = 1;
constexpr uint8_t wgMsgResponse = 2;
constexpr uint8_t wgMsgCookieReply = 3;
constexpr uint8_t wgMsgData = 4;

constexpr size_t wgMacSize = 16;
constexpr size_t wgCookieSize = 16;
constexpr size_t wgTimestampSize = 12;
constexpr size_t wgCookieNonceSize = 24;
// The type byte and three reserved zero bytes.
constexpr size_t wgTypeFieldSize = 4;
constexpr size_t wgIndexSize = 4;

// Handshake initiation: the initiator's index, ephemeral, sealed static key and sealed TAI64N
// timestamp, then mac1 and mac2.
struct WgInitiationMsg {
    static constexpr size_t type = 0;
    static constexpr size_t sender = type + wgTypeFieldSize;
    static constexpr size_t ephemeral = sender + wgIndexSize;
    static constexpr size_t encryptedStatic = ephemeral + wgKeySize;
    static constexpr size_t encryptedStaticSize = wgKeySize + wgAeadTagSize;
    static constexpr size_t encryptedTimestamp = encryptedStatic + encryptedStaticSize;
    static constexpr size_t encryptedTimestampSize = wgTimestampSize + wgAeadTagSize;
    static constexpr size_t mac1 = encryptedTimestamp + encryptedTimestampSize;
    static constexpr size_t mac2 = mac1 + wgMacSize;
    static constexpr size_t size = mac2 + wgMacSize;
};
static_assert(WgInitiationMsg::mac1 == 116 && WgInitiationMsg::size == 148);

// Handshake response: the responder's index, the initiation's index, the responder's ephemeral
// and an empty sealed payload, then mac1 and mac2.
struct WgResponseMsg {
    static constexpr size_t type = 0;
    static constexpr size_t sender = type + wgTypeFieldSize;
    static constexpr size_t receiver = sender + wgIndexSize;
    static constexpr size_t ephemeral = receiver + wgIndexSize;
    static constexpr size_t encryptedNothing = ephemeral + wgKeySize;
    static constexpr size_t encryptedNothingSize = wgAeadTagSize;
    static constexpr size_t mac1 = encryptedNothing + encryptedNothingSize;
    static constexpr size_t mac2 = mac1 + wgMacSize;
    static constexpr size_t size = mac2 + wgMacSize;
};
static_assert(WgResponseMsg::mac1 == 60 && WgResponseMsg::size == 92);

// Cookie reply: the index of the message it answers, a random nonce and the sealed cookie.
struct WgCookieReplyMsg {
    static constexpr size_t type = 0;
    static constexpr size_t receiver = type + wgTypeFieldSize;
    static constexpr size_t nonce = receiver + wgIndexSize;
    static constexpr size_t encryptedCookie = nonce + wgCookieNonceSize;
    static constexpr size_t encryptedCookieSize = wgCookieSize + wgAeadTagSize;
    static constexpr size_t size = encryptedCookie + encryptedCookieSize;
};
static_assert(WgCookieReplyMsg::size == 64);

// Transport data: the receiver's index, the counter (le64, also the AEAD nonce), then the sealed
// packet, padded to a multiple of 16, and its tag.
struct WgDataMsg {
    static constexpr size_t type = 0;
    static constexpr size_t receiver = type + wgTypeFieldSize;
    static constexpr size_t counter = receiver + wgIndexSize;
    static constexpr size_t payload = counter + 8;
};
static_assert(WgDataMsg::payload == 16);

constexpr size_t wgInitiationSize = WgInitiationMsg::size;
constexpr size_t wgResponseSize = WgResponseMsg::size;
constexpr size_t wgCookieReplySize = WgCookieReplyMsg::size;
constexpr size_t wgDataHeaderSize = WgDataMsg::payload;
constexpr size_t wgDataOverhead = wgDataHeaderSize + wgAeadTagSize;
constexpr size_t wgKeepaliveSize = wgDataOverhead;
// A buffer of this size holds any message that initiate(), tick() or a handshake reply writes.
constexpr size_t wgMaxControlSize = wgInitiationSize;

// Protocol constants (the WireGuard paper, section 6.1: "Rekey-After-Messages" and so on).
constexpr uint64_t wgRekeyAfterMessages = 1ULL << 60;
constexpr uint64_t wgRejectAfterMessages = ~0ULL - (1ULL << 13);  // 2^64 - 2^13 - 1
constexpr Duration wgRekeyAfterTime = std::chrono::seconds(120);
constexpr Duration wgRejectAfterTime = std::chrono::seconds(180);
constexpr Duration wgRekeyAttemptTime = std::chrono::seconds(90);
constexpr Duration wgRekeyTimeout = std::chrono::seconds(5);
constexpr Duration wgRekeyTimeoutJitterMax = std::chrono::milliseconds(334);
constexpr Duration wgKeepaliveTimeout = std::chrono::seconds(10);
constexpr Duration wgCookieRefreshTime = std::chrono::seconds(120);

// Writes the type field.
inline void wgPutType(uint8_t* msg, uint8_t type) {
    msg[0] = type;
    msg[1] = msg[2] = msg[3] = 0;
}

}  // namespace quellmark
