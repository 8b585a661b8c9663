#include "distribution/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "distribution/settings.h"

namespace qor::dist::signature_test {
namespace {

// Known encodings of points of small order (orders 1, 2, 4 and 8).
constexpr const char* kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
};

// The order of the prime-order group, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

struct KeyPair {
  Bytes32 pk{};
  std::uint8_t sk[64]{};
  std::uint8_t scalar[32]{};  // the secret scalar a, reduced
};

KeyPair make_key(std::uint8_t fill) {
  EXPECT_GE(sodium_init(), 0);
  std::uint8_t seed[32];
  std::memset(seed, fill, sizeof seed);
  KeyPair k;
  crypto_sign_seed_keypair(k.pk.data(), k.sk, seed);
  std::uint8_t h[64];
  crypto_hash_sha512(h, seed, 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::uint8_t wide[64] = {};
  std::memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(k.scalar, wide);
  return k;
}

Bytes64 sign(const KeyPair& k, std::string_view msg) {
  Bytes64 sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), k.sk);
  return sig;
}

// h = SHA-512(R || A || M) mod L.
void challenge(std::uint8_t out[32], const std::uint8_t* r, const std::uint8_t* a, std::string_view msg) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a, 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::uint8_t wide[64];
  crypto_hash_sha512_final(&st, wide);
  crypto_core_ed25519_scalar_reduce(out, wide);
}

Bytes32 hex32(const char* text) { return *decode_hex32(text); }

TEST(Hex, DecodesExactLengthsInEitherCase) {
  const std::string lower(64, 'a');
  const std::string upper(128, 'F');
  ASSERT_TRUE(decode_hex32(lower));
  EXPECT_EQ((*decode_hex32(lower))[0], 0xaa);
  ASSERT_TRUE(decode_hex64(upper));
  EXPECT_EQ((*decode_hex64(upper))[63], 0xff);
  const auto d = decode_hex32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[1], 1);
  EXPECT_EQ((*d)[31], 0x1f);
  for (const std::string& bad : {std::string(127, 'a'), std::string(129, 'a'), std::string(126, 'a') + "g0",
                                 std::string(126, 'a') + " 0", std::string()}) {
    EXPECT_EQ(decode_hex64(bad).error(), "invalid_hex") << bad.size();
  }
  EXPECT_EQ(decode_hex32(std::string(63, '0')).error(), "invalid_hex");
  EXPECT_EQ(decode_hex32(std::string(62, '0') + "0x").error(), "invalid_hex");
}

TEST(Ed25519, AcceptsGoodSignatureAndRefusesAChangedByte) {
  const KeyPair k = make_key(7);
  const std::string msg = "{\"release\":\"1.0.0\"}";
  Bytes64 sig = sign(k, msg);
  EXPECT_TRUE(verify_ed25519_strict(k.pk, sig, msg));

  std::string changed = msg;
  changed[3] ^= 1;
  EXPECT_FALSE(verify_ed25519_strict(k.pk, sig, changed));
  EXPECT_FALSE(verify_ed25519_strict(k.pk, sig, msg + " "));
  Bytes64 flipped = sig;
  flipped[40] ^= 0x10;
  EXPECT_FALSE(verify_ed25519_strict(k.pk, flipped, msg));
  EXPECT_FALSE(verify_ed25519_strict(make_key(8).pk, sig, msg));
}

TEST(Ed25519, RefusesNonCanonicalScalar) {
  const KeyPair k = make_key(9);
  const std::string msg = "payload";
  Bytes64 sig = sign(k, msg);
  // S + L satisfies the equation as well; only a canonical S may pass.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_ed25519_strict(k.pk, sig, msg));
}

TEST(Ed25519, HandMadeSignatureProvesTheArithmetic) {
  // R = r*B, S = r + h*a: a signature made by hand verifies, so the vectors
  // below fail only for the reason they were built for.
  const KeyPair k = make_key(11);
  const std::string msg = "hand made";
  std::uint8_t r[32];
  crypto_core_ed25519_scalar_random(r);
  std::uint8_t big_r[32];
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r, r), 0);
  std::uint8_t h[32], ha[32], s[32];
  challenge(h, big_r, k.pk.data(), msg);
  crypto_core_ed25519_scalar_mul(ha, h, k.scalar);
  crypto_core_ed25519_scalar_add(s, r, ha);
  Bytes64 sig{};
  std::memcpy(sig.data(), big_r, 32);
  std::memcpy(sig.data() + 32, s, 32);
  EXPECT_TRUE(verify_ed25519_strict(k.pk, sig, msg));
}

TEST(Ed25519, RefusesSmallOrderR) {
  // With R the identity and S = h*a the equation S*B = R + h*A holds; a
  // verifier that let a small-order R through would accept it.
  const KeyPair k = make_key(12);
  const std::string msg = "small R";
  const Bytes32 identity = hex32(kSmallOrderPoints[0]);
  std::uint8_t h[32], s[32];
  challenge(h, identity.data(), k.pk.data(), msg);
  crypto_core_ed25519_scalar_mul(s, h, k.scalar);
  Bytes64 sig{};
  std::memcpy(sig.data(), identity.data(), 32);
  std::memcpy(sig.data() + 32, s, 32);
  EXPECT_FALSE(verify_ed25519_strict(k.pk, sig, msg));
}

TEST(Ed25519, RefusesSmallOrderPublicKey) {
  // With A the identity, R = r*B and S = r verify every message under a
  // verifier that let a small-order key through.
  const std::string msg = "any message";
  std::uint8_t r[32];
  crypto_core_ed25519_scalar_random(r);
  Bytes64 sig{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r), 0);
  std::memcpy(sig.data() + 32, r, 32);
  EXPECT_FALSE(verify_ed25519_strict(hex32(kSmallOrderPoints[0]), sig, msg));
  for (const char* p : kSmallOrderPoints) {
    EXPECT_FALSE(verify_ed25519_strict(hex32(p), sig, msg)) << p;
  }
}

TEST(TrustKey, PointCheck) {
  EXPECT_TRUE(is_valid_trust_key(make_key(1).pk));
  for (const char* p : kSmallOrderPoints) EXPECT_FALSE(is_valid_trust_key(hex32(p))) << p;
  // y = 2 is not the y coordinate of any curve point.
  EXPECT_FALSE(is_valid_trust_key(hex32("0200000000000000000000000000000000000000000000000000000000000000")));
  // A non-canonical y (p + 1, i.e. the identity written above the field size).
  EXPECT_FALSE(is_valid_trust_key(hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
}

TEST(TrustKey, TestBuildCarriesTheSeededKey) {
  ASSERT_TRUE(is_test_build());
  const auto seed = decode_hex32("5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70");
  ASSERT_TRUE(seed);
  Bytes32 pk{};
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed->data());
  EXPECT_EQ(pk, built_in_trust_key());
  EXPECT_TRUE(is_valid_trust_key(built_in_trust_key()));
}

}  // namespace
}  // namespace qor::dist
