// Known-answer tests of the protocol's hash, MAC, key derivation, key agreement and AEAD
// framing. Expected values come from RFCs or from an independent implementation (Python's
// hashlib/hmac and the cryptography package), not from this code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wireguard/crypto.h"

namespace quellmark {
namespace {

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::span<const uint8_t> str(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

WgKey keyOf(const std::string& h) {
    auto k = parseKeyHex(h);
    EXPECT_TRUE(k.has_value()) << h;
    return k.value_or(WgKey());
}

TEST(WgCrypto, Blake2sVectors) {
    uint8_t out[32];
    // RFC 7693, appendix B: BLAKE2s-256("abc").
    wgBlake2s(out, 32, str("abc"));
    EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Keyed, 16-byte output (the form of mac1, mac2 and cookies).
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    wgBlake2s(out, 16, str("abc"), key);
    EXPECT_EQ(hex(out, 16), "61ba5f165c194692e09d12520cc4c74a");
    // The protocol's initial chaining key and hash.
    uint8_t c[32], h[32];
    wgBlake2s(c, 32, str("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
    EXPECT_EQ(hex(c, 32), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    wgHash2(h, {c, 32}, str("WireGuard v1 zx2c4 Jason@zx2c4.com"));
    EXPECT_EQ(hex(h, 32), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WgCrypto, HmacAndKdfMatchIndependentImplementation) {
    std::vector<uint8_t> key(32), longKey(100);
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    for (int i = 0; i < 100; ++i) longKey[i] = uint8_t(i);
    uint8_t out[32];
    wgHmac(out, key, str("quellmark kdf input"));
    EXPECT_EQ(hex(out, 32), "fd77083edbcdfc4a818c9321ad6736632c0d6ea5b62654d557e2556e786a8841");
    wgHmac(out, longKey, str("x"));  // a key longer than the block is hashed first
    EXPECT_EQ(hex(out, 32), "7c5a4a1c1150b1eadcba56974986fd860c4aca9cd69fa0c65c9f67dadad9883a");

    const char* t1hex = "6dafa3cff027b4121d4a0cb6298fbdae7ac2e08b97463f3b0cc995a1399694e6";
    const char* t2hex = "3d50f34a2cc70dc347ea44d05c8ff10f5737e7a0f4eeed76a4a5f0d2de98a9fa";
    const char* t3hex = "18c2a49dd22d3cf52273c3d9469f978bba9c83532e193aee13f728e4219abe0c";
    uint8_t t1[32], t2[32], t3[32];
    wgKdf(key.data(), str("quellmark kdf input"), t1, t2, t3);
    EXPECT_EQ(hex(t1, 32), t1hex);
    EXPECT_EQ(hex(t2, 32), t2hex);
    EXPECT_EQ(hex(t3, 32), t3hex);
    // KDF1 and KDF2 are prefixes of KDF3; the output may overwrite the key in place.
    std::vector<uint8_t> inplace = key;
    wgKdf(inplace.data(), str("quellmark kdf input"), inplace.data());
    EXPECT_EQ(hex(inplace.data(), 32), t1hex);
}

TEST(WgCrypto, X25519Rfc7748) {
    WgKey alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    WgKey bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(keyHex(wgPublicKey(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(keyHex(wgPublicKey(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    WgKey s1, s2;
    ASSERT_TRUE(wgDH(s1, alice, wgPublicKey(bob)));
    ASSERT_TRUE(wgDH(s2, bob, wgPublicKey(alice)));
    EXPECT_EQ(keyHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);
    // A low-order public key gives the zero point and is refused.
    EXPECT_FALSE(wgDH(s1, alice, WgKey()));
    EXPECT_TRUE(s1.isZero());
}

TEST(WgCrypto, TransportAeadUsesCounterNonce) {
    std::vector<uint8_t> raw(32);
    for (int i = 0; i < 32; ++i) raw[i] = uint8_t(i);
    WgKey key(raw.data());
    std::string msg = "hello wireguard";
    std::vector<uint8_t> buf(msg.begin(), msg.end());
    buf.resize(msg.size() + 16);
    wgAeadSeal(buf.data(), key, 0x0102030405060708ULL, {buf.data(), msg.size()}, str("ad"));
    // ChaCha20-Poly1305 with nonce 00000000 || le64(counter), computed independently.
    EXPECT_EQ(hex(buf.data(), buf.size()),
              "982cc188c4199d7116ce4db9120a0530cb9a4e8b1b80adc5c1079c2bfbe8ee");
    std::vector<uint8_t> out(msg.size());
    EXPECT_FALSE(wgAeadOpen(out.data(), key, 0x0102030405060709ULL, buf, str("ad")));
    EXPECT_FALSE(wgAeadOpen(out.data(), key, 0x0102030405060708ULL, buf, str("AD")));
    ASSERT_TRUE(wgAeadOpen(buf.data(), key, 0x0102030405060708ULL, buf, str("ad")));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg.size()), msg);
}

TEST(WgCrypto, XAeadRoundTripAndTamper) {
    uint8_t key[32], nonce[24], in[16], box[32], out[16];
    wgRandomBytes(key, sizeof key);
    wgRandomBytes(nonce, sizeof nonce);
    wgRandomBytes(in, sizeof in);
    wgXAeadSeal(box, key, nonce, {in, 16}, str("mac1"));
    ASSERT_TRUE(wgXAeadOpen(out, key, nonce, {box, 32}, str("mac1")));
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
    box[3] ^= 1;
    EXPECT_FALSE(wgXAeadOpen(out, key, nonce, {box, 32}, str("mac1")));
}

TEST(WgCrypto, KeyTextForms) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
    } cases[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", true, true},
        {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", true, true},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2", true, false},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2g", true, false},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=", false, true},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", false, false},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC!=", false, false},
    };
    for (const auto& c : cases) {
        auto k = c.hex ? parseKeyHex(c.text) : parseKeyBase64(c.text);
        EXPECT_EQ(k.has_value(), c.ok) << c.text;
        if (k && c.ok) {
            EXPECT_EQ(keyHex(*k),
                      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
            EXPECT_EQ(keyBase64(*k), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
        }
    }
}

TEST(WgCrypto, GeneratedKeysAreClampedAndDistinct) {
    WgKey a = wgGeneratePrivateKey(), b = wgGeneratePrivateKey();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.data()[0] & 7, 0);
    EXPECT_EQ(a.data()[31] & 0xc0, 0x40);
    a.clear();
    EXPECT_TRUE(a.isZero());
}

}  // namespace
}  // namespace quellmark
