#include "wireguard/noise.h"

#include <cstring>

#include "base/bytes.h"

namespace quellmark {

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> bytes(const void* p, size_t n) {
    return {static_cast<const uint8_t*>(p), n};
}
std::span<const uint8_t> bytes(const WgKey& k) {
    return {k.data(), wgKeySize};
}

// C0 = HASH(construction), H0 = HASH(C0 || identifier), computed once.
struct Initial {
    uint8_t chainKey[wgHashSize];
    uint8_t hash[wgHashSize];
    Initial() {
        wgBlake2s(chainKey, wgHashSize, bytes(kConstruction, sizeof kConstruction - 1));
        wgHash2(hash, bytes(chainKey, wgHashSize), bytes(kIdentifier, sizeof kIdentifier - 1));
    }
};
const Initial& initial() {
    static const Initial init;
    return init;
}

void start(WgNoiseState& st, const WgKey& responderStatic) {
    std::memcpy(st.chainKey, initial().chainKey, wgHashSize);
    wgHash2(st.hash, bytes(initial().hash, wgHashSize), bytes(responderStatic));
}

void mixHash(WgNoiseState& st, std::span<const uint8_t> data) {
    wgHash2(st.hash, bytes(st.hash, wgHashSize), data);
}

void mixKey(WgNoiseState& st, std::span<const uint8_t> data) {
    wgKdf(st.chainKey, data, st.chainKey);
}

// (C, k) = KDF2(C, data)
void mixKeyAndKey(WgNoiseState& st, std::span<const uint8_t> data, WgKey& k) {
    wgKdf(st.chainKey, data, st.chainKey, k.data());
}

}  // namespace

WgKey wgLabelKey(const char* label, const WgKey& pub) {
    WgKey out;
    wgHash2(out.data(), bytes(label, 8), bytes(pub));
    return out;
}

void wgMakeIdentity(WgIdentity& id, const WgKey& priv) {
    id.priv = priv;
    id.valid = !priv.isZero();
    if (!id.valid) {
        id.pub.clear();
        id.mac1Key.clear();
        id.cookieKey.clear();
        return;
    }
    id.pub = wgPublicKey(priv);
    id.mac1Key = wgLabelKey("mac1----", id.pub);
    id.cookieKey = wgLabelKey("cookie--", id.pub);
}

WgNoiseState::~WgNoiseState() {
    wipe();
}
void WgNoiseState::wipe() {
    wgWipe(chainKey, sizeof chainKey);
    wgWipe(hash, sizeof hash);
}

void wgTai64n(uint8_t out[wgTimestampSize], int64_t wallNanos) {
    // The label of TAI64 is 2^62 plus the seconds; like the reference implementations we add
    // the 10 s that TAI was ahead of UTC in 1972, so timestamps keep rising for a key that moves
    // over from another implementation.
    uint64_t secs = uint64_t(wallNanos / 1000000000) + 0x400000000000000aULL;
    uint32_t nanos = uint32_t(wallNanos % 1000000000);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
}

bool wgNoiseCreateInitiation(uint8_t msg[], uint32_t sender, const WgIdentity& id,
                             const WgKey& remoteStatic, const WgKey& precomputedSS,
                             const uint8_t timestamp[wgTimestampSize], WgKey& ephemeral,
                             WgNoiseState& st) {
    if (!id.valid || precomputedSS.isZero()) return false;
    wgPutType(msg, wgMsgInitiation);
    putLE32(msg + WgInitiationMsg::sender, sender);
    start(st, remoteStatic);

    ephemeral = wgGeneratePrivateKey();
    WgKey epub = wgPublicKey(ephemeral);
    std::memcpy(msg + WgInitiationMsg::ephemeral, epub.data(), wgKeySize);
    mixKey(st, bytes(epub));
    mixHash(st, bytes(epub));

    WgKey dh, k;
    if (!wgDH(dh, ephemeral, remoteStatic)) return false;
    mixKeyAndKey(st, bytes(dh), k);
    wgAeadSeal(msg + WgInitiationMsg::encryptedStatic, k, 0, bytes(id.pub),
               bytes(st.hash, wgHashSize));
    mixHash(st,
            bytes(msg + WgInitiationMsg::encryptedStatic, WgInitiationMsg::encryptedStaticSize));

    mixKeyAndKey(st, bytes(precomputedSS), k);
    wgAeadSeal(msg + WgInitiationMsg::encryptedTimestamp, k, 0, bytes(timestamp, wgTimestampSize),
               bytes(st.hash, wgHashSize));
    mixHash(st, bytes(msg + WgInitiationMsg::encryptedTimestamp,
                      WgInitiationMsg::encryptedTimestampSize));
    return true;
}

bool wgNoiseOpenInitiationStatic(const uint8_t msg[], const WgIdentity& id, WgNoiseState& st,
                                 WgKey& remoteEphemeral, WgKey& remoteStatic) {
    if (!id.valid) return false;
    start(st, id.pub);
    remoteEphemeral = WgKey(msg + WgInitiationMsg::ephemeral);
    mixKey(st, bytes(remoteEphemeral));
    mixHash(st, bytes(remoteEphemeral));

    WgKey dh, k;
    if (!wgDH(dh, id.priv, remoteEphemeral)) return false;
    mixKeyAndKey(st, bytes(dh), k);
    if (!wgAeadOpen(
            remoteStatic.data(), k, 0,
            bytes(msg + WgInitiationMsg::encryptedStatic, WgInitiationMsg::encryptedStaticSize),
            bytes(st.hash, wgHashSize))) {
        return false;
    }
    mixHash(st,
            bytes(msg + WgInitiationMsg::encryptedStatic, WgInitiationMsg::encryptedStaticSize));
    return true;
}

bool wgNoiseOpenInitiationTimestamp(const uint8_t msg[], const WgKey& precomputedSS,
                                    WgNoiseState& st, uint8_t timestamp[wgTimestampSize]) {
    if (precomputedSS.isZero()) return false;
    WgKey k;
    mixKeyAndKey(st, bytes(precomputedSS), k);
    if (!wgAeadOpen(timestamp, k, 0,
                    bytes(msg + WgInitiationMsg::encryptedTimestamp,
                          WgInitiationMsg::encryptedTimestampSize),
                    bytes(st.hash, wgHashSize))) {
        return false;
    }
    mixHash(st, bytes(msg + WgInitiationMsg::encryptedTimestamp,
                      WgInitiationMsg::encryptedTimestampSize));
    return true;
}

bool wgNoiseCreateResponse(uint8_t msg[], uint32_t sender, uint32_t receiver,
                           const WgKey& remoteEphemeral, const WgKey& remoteStatic,
                           const WgKey& psk, WgNoiseState& st) {
    wgPutType(msg, wgMsgResponse);
    putLE32(msg + WgResponseMsg::sender, sender);
    putLE32(msg + WgResponseMsg::receiver, receiver);

    WgKey ephemeral = wgGeneratePrivateKey();
    WgKey epub = wgPublicKey(ephemeral);
    std::memcpy(msg + WgResponseMsg::ephemeral, epub.data(), wgKeySize);
    mixKey(st, bytes(epub));
    mixHash(st, bytes(epub));

    WgKey dh;
    if (!wgDH(dh, ephemeral, remoteEphemeral)) return false;
    mixKey(st, bytes(dh));
    if (!wgDH(dh, ephemeral, remoteStatic)) return false;
    mixKey(st, bytes(dh));

    uint8_t tau[wgHashSize];
    WgKey k;
    wgKdf(st.chainKey, bytes(psk), st.chainKey, tau, k.data());
    mixHash(st, bytes(tau, wgHashSize));
    wgWipe(tau, sizeof tau);
    wgAeadSeal(msg + WgResponseMsg::encryptedNothing, k, 0, {}, bytes(st.hash, wgHashSize));
    mixHash(st, bytes(msg + WgResponseMsg::encryptedNothing, WgResponseMsg::encryptedNothingSize));
    return true;
}

bool wgNoiseOpenResponse(const uint8_t msg[], const WgIdentity& id, const WgKey& ephemeral,
                         const WgKey& psk, WgNoiseState& st) {
    WgKey repub(msg + WgResponseMsg::ephemeral);
    mixKey(st, bytes(repub));
    mixHash(st, bytes(repub));

    WgKey dh;
    if (!wgDH(dh, ephemeral, repub)) return false;
    mixKey(st, bytes(dh));
    if (!wgDH(dh, id.priv, repub)) return false;
    mixKey(st, bytes(dh));

    uint8_t tau[wgHashSize];
    WgKey k;
    wgKdf(st.chainKey, bytes(psk), st.chainKey, tau, k.data());
    mixHash(st, bytes(tau, wgHashSize));
    wgWipe(tau, sizeof tau);
    uint8_t empty[1];
    if (!wgAeadOpen(
            empty, k, 0,
            bytes(msg + WgResponseMsg::encryptedNothing, WgResponseMsg::encryptedNothingSize),
            bytes(st.hash, wgHashSize))) {
        return false;
    }
    mixHash(st, bytes(msg + WgResponseMsg::encryptedNothing, WgResponseMsg::encryptedNothingSize));
    return true;
}

void wgNoiseSplit(const WgNoiseState& st, WgKey& first, WgKey& second) {
    wgKdf(st.chainKey, {}, first.data(), second.data());
}

void wgMac(uint8_t out[wgMacSize], std::span<const uint8_t> key, std::span<const uint8_t> msg) {
    wgBlake2s(out, wgMacSize, msg, key);
}

void wgCookie(uint8_t out[wgCookieSize], const uint8_t secret[32], std::span<const uint8_t> addr,
              uint16_t port) {
    uint8_t buf[18];
    std::memcpy(buf, addr.data(), addr.size());
    buf[addr.size()] = uint8_t(port);
    buf[addr.size() + 1] = uint8_t(port >> 8);
    wgBlake2s(out, wgCookieSize, bytes(buf, addr.size() + 2), bytes(secret, 32));
}

}  // namespace quellmark
