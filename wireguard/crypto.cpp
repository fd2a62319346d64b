#include "wireguard/crypto.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace quellmark {

namespace {

struct SodiumInit {
    SodiumInit() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    }
};

void ensureSodium() {
    static SodiumInit once;
}

void nonceOf(uint8_t nonce[12], uint64_t counter) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

WgKey::WgKey(const uint8_t bytes[wgKeySize]) {
    std::memcpy(b_.data(), bytes, wgKeySize);
}
WgKey::WgKey(const WgKey& o) : b_(o.b_) {}
WgKey& WgKey::operator=(const WgKey& o) {
    if (this != &o) b_ = o.b_;
    return *this;
}
WgKey::~WgKey() {
    sodium_memzero(b_.data(), b_.size());
}

bool WgKey::isZero() const {
    return sodium_is_zero(b_.data(), b_.size()) == 1;
}
void WgKey::clear() {
    sodium_memzero(b_.data(), b_.size());
}

bool operator==(const WgKey& a, const WgKey& b) {
    return sodium_memcmp(a.b_.data(), b.b_.data(), wgKeySize) == 0;
}

std::optional<WgKey> parseKeyHex(std::string_view hex) {
    if (hex.size() != 2 * wgKeySize) return std::nullopt;
    for (char c : hex) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return std::nullopt;
    }
    WgKey k;
    size_t n = 0;
    if (sodium_hex2bin(k.data(), wgKeySize, hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
        n != wgKeySize) {
        return std::nullopt;
    }
    return k;
}

std::string keyHex(const WgKey& k) {
    char buf[2 * wgKeySize + 1];
    sodium_bin2hex(buf, sizeof buf, k.data(), wgKeySize);
    std::string s(buf, 2 * wgKeySize);
    sodium_memzero(buf, sizeof buf);
    return s;
}

std::optional<WgKey> parseKeyBase64(std::string_view b64) {
    if (b64.size() != sodium_base64_ENCODED_LEN(wgKeySize, sodium_base64_VARIANT_ORIGINAL) - 1) {
        return std::nullopt;
    }
    WgKey k;
    size_t n = 0;
    const char* end = nullptr;
    if (sodium_base642bin(k.data(), wgKeySize, b64.data(), b64.size(), nullptr, &n, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n != wgKeySize || end != b64.data() + b64.size()) {
        return std::nullopt;
    }
    return k;
}

std::string keyBase64(const WgKey& k) {
    char buf[sodium_base64_ENCODED_LEN(wgKeySize, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(buf, sizeof buf, k.data(), wgKeySize, sodium_base64_VARIANT_ORIGINAL);
    std::string s(buf);
    sodium_memzero(buf, sizeof buf);
    return s;
}

WgKey wgGeneratePrivateKey() {
    WgKey k;
    wgRandomBytes(k.data(), wgKeySize);
    k.data()[0] &= 248;
    k.data()[31] = (k.data()[31] & 127) | 64;
    return k;
}

WgKey wgPublicKey(const WgKey& privateKey) {
    ensureSodium();
    WgKey pub;
    crypto_scalarmult_base(pub.data(), privateKey.data());
    return pub;
}

bool wgDH(WgKey& out, const WgKey& priv, const WgKey& pub) {
    ensureSodium();
    // libsodium refuses (and reports) an all-zero result, which only low-order points give.
    if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
        out.clear();
        return false;
    }
    return true;
}

void wgRandomBytes(void* buf, size_t n) {
    ensureSodium();
    randombytes_buf(buf, n);
}

bool wgEqual(const void* a, const void* b, size_t n) {
    return sodium_memcmp(a, b, n) == 0;
}

void wgWipe(void* p, size_t n) {
    sodium_memzero(p, n);
}

void wgBlake2s(uint8_t* out, size_t outLen, std::span<const uint8_t> in,
               std::span<const uint8_t> key) {
    static const uint8_t empty = 0;
    blake2s(out, in.empty() ? &empty : in.data(), key.empty() ? nullptr : key.data(), outLen,
            in.size(), key.size());
}

void wgHash2(uint8_t out[wgHashSize], std::span<const uint8_t> a, std::span<const uint8_t> b) {
    blake2s_state st;
    blake2s_init(&st, wgHashSize);
    blake2s_update(&st, a.data(), a.size());
    blake2s_update(&st, b.data(), b.size());
    blake2s_final(&st, out, wgHashSize);
    sodium_memzero(&st, sizeof st);
}

void wgHmac(uint8_t out[wgHashSize], std::span<const uint8_t> key, std::span<const uint8_t> in) {
    constexpr size_t block = 64;
    uint8_t k[block] = {};
    if (key.size() > block) {
        wgBlake2s(k, wgHashSize, key);
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[block];
    uint8_t inner[wgHashSize];
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    wgHash2(inner, {pad, block}, in);
    for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    wgHash2(out, {pad, block}, {inner, wgHashSize});
    sodium_memzero(k, sizeof k);
    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner, sizeof inner);
}

void wgKdf(const uint8_t key[wgHashSize], std::span<const uint8_t> input, uint8_t t1[wgHashSize],
           uint8_t t2[wgHashSize], uint8_t t3[wgHashSize]) {
    uint8_t t0[wgHashSize];
    uint8_t buf[wgHashSize + 1];
    uint8_t t[wgHashSize];
    wgHmac(t0, {key, wgHashSize}, input);
    buf[0] = 1;
    wgHmac(t, {t0, wgHashSize}, {buf, 1});
    std::memcpy(t1, t, wgHashSize);
    if (t2 != nullptr) {
        std::memcpy(buf, t, wgHashSize);
        buf[wgHashSize] = 2;
        wgHmac(t, {t0, wgHashSize}, {buf, wgHashSize + 1});
        std::memcpy(t2, t, wgHashSize);
        if (t3 != nullptr) {
            std::memcpy(buf, t, wgHashSize);
            buf[wgHashSize] = 3;
            wgHmac(t, {t0, wgHashSize}, {buf, wgHashSize + 1});
            std::memcpy(t3, t, wgHashSize);
        }
    }
    sodium_memzero(t0, sizeof t0);
    sodium_memzero(buf, sizeof buf);
    sodium_memzero(t, sizeof t);
}

void wgAeadSeal(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> in,
                std::span<const uint8_t> ad) {
    uint8_t nonce[12];
    nonceOf(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, in.data(), in.size(), ad.data(),
                                              ad.size(), nullptr, nonce, key.data());
}

bool wgAeadOpen(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> in,
                std::span<const uint8_t> ad) {
    if (in.size() < wgAeadTagSize) return false;
    uint8_t nonce[12];
    nonceOf(nonce, counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in.data(), in.size(),
                                                     ad.data(), ad.size(), nonce, key.data()) == 0;
}

void wgXAeadSeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                 std::span<const uint8_t> in, std::span<const uint8_t> ad) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, in.data(), in.size(), ad.data(),
                                               ad.size(), nullptr, nonce, key);
}

bool wgXAeadOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                 std::span<const uint8_t> in, std::span<const uint8_t> ad) {
    if (in.size() < wgAeadTagSize) return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in.data(), in.size(),
                                                      ad.data(), ad.size(), nonce, key) == 0;
}

}  // namespace quellmark
