// Cryptographic building blocks of the WireGuard protocol.
//
// Primitives come from libsodium (X25519, ChaCha20-Poly1305 IETF, XChaCha20-Poly1305, random
// bytes, constant-time compare, wiping) and libb2 (BLAKE2s); HMAC-BLAKE2s and the key derivation
// functions KDF1/2/3 are built on them as the protocol defines them. Key material lives in WgKey,
// which wipes itself when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellmark {

constexpr size_t wgKeySize = 32;
constexpr size_t wgHashSize = 32;
constexpr size_t wgAeadTagSize = 16;

// 32 bytes of key material (private, public, preshared, chaining or session key). Wiped with
// sodium_memzero when dropped or overwritten. Comparison runs in constant time.
class WgKey {
  public:
    WgKey() = default;  // all zero
    explicit WgKey(const uint8_t bytes[wgKeySize]);
    WgKey(const WgKey& o);
    WgKey& operator=(const WgKey& o);
    ~WgKey();

    uint8_t* data() { return b_.data(); }
    const uint8_t* data() const { return b_.data(); }
    static constexpr size_t size() { return wgKeySize; }
    bool isZero() const;
    void clear();

    friend bool operator==(const WgKey& a, const WgKey& b);
    friend bool operator!=(const WgKey& a, const WgKey& b) { return !(a == b); }

  private:
    std::array<uint8_t, wgKeySize> b_{};
};

// Keys in the UAPI's lower-case hex (64 digits) and in the configuration's base64 (44 chars).
std::optional<WgKey> parseKeyHex(std::string_view hex);
std::string keyHex(const WgKey& k);
std::optional<WgKey> parseKeyBase64(std::string_view b64);
std::string keyBase64(const WgKey& k);

// A new clamped X25519 private key from the system's random source.
WgKey wgGeneratePrivateKey();
// The X25519 public key of a private key.
WgKey wgPublicKey(const WgKey& privateKey);
// X25519(priv, pub). False when the result is the all-zero point (a low-order public key).
bool wgDH(WgKey& out, const WgKey& priv, const WgKey& pub);

void wgRandomBytes(void* buf, size_t n);
// Constant-time equality of n bytes.
bool wgEqual(const void* a, const void* b, size_t n);
// Wipes n bytes (never optimised away).
void wgWipe(void* p, size_t n);

// BLAKE2s of `in` with an output of outLen (1..32) bytes, keyed when key is not empty.
void wgBlake2s(uint8_t* out, size_t outLen, std::span<const uint8_t> in,
               std::span<const uint8_t> key = {});
// BLAKE2s-256 over the concatenation a || b.
void wgHash2(uint8_t out[wgHashSize], std::span<const uint8_t> a, std::span<const uint8_t> b);
// HMAC with BLAKE2s-256 (block size 64 bytes), as in RFC 2104.
void wgHmac(uint8_t out[wgHashSize], std::span<const uint8_t> key, std::span<const uint8_t> in);
// KDF_n(key, input): t0 = HMAC(key, input); t1 = HMAC(t0, 0x1); t_i = HMAC(t0, t_{i-1} || i).
// Writes t1 (and t2, t3 when the pointers are not null).
void wgKdf(const uint8_t key[wgHashSize], std::span<const uint8_t> input, uint8_t t1[wgHashSize],
           uint8_t t2[wgHashSize] = nullptr, uint8_t t3[wgHashSize] = nullptr);

// ChaCha20-Poly1305 (IETF) with WireGuard's nonce: 4 zero bytes, then the 64-bit little-endian
// counter. out receives in.size() + 16 bytes; out may equal in (in place).
void wgAeadSeal(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> in,
                std::span<const uint8_t> ad);
// Opens in (ciphertext plus 16-byte tag) into out (in.size() - 16 bytes; out may equal in).
// False when authentication fails.
bool wgAeadOpen(uint8_t* out, const WgKey& key, uint64_t counter, std::span<const uint8_t> in,
                std::span<const uint8_t> ad);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void wgXAeadSeal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                 std::span<const uint8_t> in, std::span<const uint8_t> ad);
bool wgXAeadOpen(uint8_t* out, const uint8_t key[32], const uint8_t nonce[24],
                 std::span<const uint8_t> in, std::span<const uint8_t> ad);

}  // namespace quellmark
